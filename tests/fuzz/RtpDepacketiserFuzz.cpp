// libFuzzer target: RTP payloads into the client's depacketisers, for every
// payload format the client receives (H.264, AAC mpeg4-generic, MP4V-ES,
// L16), through a real initiated track over loopback UDP.
//
// Input: one byte choosing the format, then packets, each a flags byte (bit
// 0: the RTP marker) and a 16-bit big-endian length, then its payload.  The
// RTP headers are ours (sequence numbers in order, timestamps rising), so
// what is fuzzed is the payload format.  After the packets a sound frame is
// sent, again and again: every packet must have been used up or dropped,
// so that sound frame arrives.  If it never does the loop thread is stuck
// (or delivery is lost), and the target aborts with that finding; libFuzzer's
// -timeout catches a stuck marshalled call as well.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "FuzzSupport.h"
#include "receiving/MediaSubsessionImpl.h"
#include "tests/support/HostObjects.h"
#include "tests/support/RtpPacket.h"

namespace {

using namespace tarpon_test;

struct Format {
    const char* media;
    uint8_t payloadType;
    uint32_t tick;
    std::vector<uint8_t> sound;  // one whole frame that ends delivery
};

const Format kFormats[] = {
    {"m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\n", 96, 3000,
        {0x41, 0x9A, 0x5A, 0xA5, 0x5A}},
    {"m=audio 0 RTP/AVP 97\r\na=rtpmap:97 mpeg4-generic/44100/2\r\n"
     "a=fmtp:97 streamtype=5;profile-level-id=15;mode=AAC-hbr;config=1210;sizelength=13;indexlength=3;"
     "indexdeltalength=3\r\n",
        97, 1024, {0x00, 0x10, 0x00, 0x28, 0x5A, 0xA5, 0x5A, 0xA5, 0x5A}},
    {"m=video 0 RTP/AVP 98\r\na=rtpmap:98 MP4V-ES/90000\r\na=fmtp:98 profile-level-id=1\r\n", 98, 3000,
        {0x00, 0x00, 0x01, 0xB6, 0x5A, 0xA5, 0x5A}},
    {"m=audio 0 RTP/AVP 99\r\na=rtpmap:99 L16/8000/1\r\n", 99, 160, {0x5A, 0xA5, 0x5A, 0xA5}},
};
// What the track delivers of the sound frame of each format: AAC delivers
// the access unit without its AU header section.
const std::vector<uint8_t> kDelivered[] = {
    kFormats[0].sound,
    {0x5A, 0xA5, 0x5A, 0xA5, 0x5A},
    kFormats[2].sound,
    kFormats[3].sound,
};

// Counts the delivered frames that end with the expected bytes.  Called on
// the loop thread.
// Lives on the fuzzing thread's stack.
class Watcher : public HostObject<IMediaSubsessionCB> {
public:
    explicit Watcher(const std::vector<uint8_t>& tail) : mTail(tail), mBuffer(1 << 16) {}
    HRESULT GetBuffer(ULONG* size, BYTE** buffer) override {
        *size = ULONG(mBuffer.size());
        *buffer = mBuffer.data();
        return S_OK;
    }
    HRESULT Receive(BYTE* buffer, ULONG frameSize, ULONG, hyper, hyper) override {
        if (frameSize >= mTail.size() &&
            std::memcmp(buffer + frameSize - mTail.size(), mTail.data(), mTail.size()) == 0)
            ++mSeen;
        return S_OK;
    }
    int Seen() const { return mSeen; }

private:
    std::vector<uint8_t> mTail;
    std::vector<uint8_t> mBuffer;  // written by the loop thread only
    std::atomic<int> mSeen{0};
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    TarponSetDebugSink([](void*, const char*) {}, nullptr);
    Manager();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t which = data[0] % 4;
    const Format& format = kFormats[which];
    const std::string sdp = std::string("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=fuzz\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n") +
                            format.media + "a=control:track1\r\n";
    IMediaSession* session = nullptr;
    if (Manager()->CreateMediaSession(Text(sdp), &session) != S_OK) std::abort();
    IEnumMediaSubsessions* tracks = nullptr;
    IMediaSubsession* track = nullptr;
    ULONG fetched = 0;
    session->EnumMediaSubsessions(&tracks);
    tracks->Next(1, &track, &fetched);
    tracks->Release();
    if (track == nullptr) std::abort();
    // Written by initiation, before the track was handed out.
    const uint16_t port = tarpon::ImplementationOf<tarpon::CMediaSubsession>(track)->LibraryTrack()->clientPortNum();
    Watcher watcher(kDelivered[which]);
    track->StartPlaying(&watcher);

    const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = Loopback(port);
    uint16_t sequence = 1;
    uint32_t timestamp = 1000;
    auto send = [&](const uint8_t* payload, size_t length, bool marker) {
        const std::vector<uint8_t> packet =
            RtpPacket(format.payloadType, sequence++, timestamp, marker, std::vector<BYTE>(payload, payload + length));
        timestamp += format.tick;
        (void)!sendto(udp, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    };
    size_t at = 1;
    for (int packets = 0; at + 3 <= size && packets < 64; ++packets) {
        const bool marker = (data[at] & 1) != 0;
        const size_t length = std::min<size_t>((size_t(data[at + 1]) << 8) | data[at + 2], size - at - 3);
        send(data + at + 3, length, marker);
        at += 3 + length;
    }
    for (int i = 0; i < 100 && watcher.Seen() < 2; ++i) {
        send(format.sound.data(), format.sound.size(), true);
        std::this_thread::sleep_for(std::chrono::milliseconds(i < 10 ? 1 : 20));
    }
    if (watcher.Seen() < 2) {
        std::fprintf(stderr,
            "RtpDepacketiserFuzz: format %zu delivered no sound frame after the input; "
            "a packet was neither used up nor dropped\n",
            which);
        std::abort();
    }
    close(udp);
    track->StopPlaying();
    track->Release();
    session->Release();
    if (watcher.Refs() != 1) std::abort();  // the sink let the callback go
    return 0;
}
