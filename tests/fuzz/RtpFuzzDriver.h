// The driver of the RTP depacketiser fuzz targets: one received track made
// from an SDP media section, fed the input's packets over loopback UDP, then
// a sound frame again and again until it has arrived twice.  Every packet
// must have been used up or dropped, so that sound frame arrives; if it never
// does the loop thread is stuck (or delivery is lost), and the target aborts
// with that finding.
//
// Input (after the bytes the target reads itself): packets, each a flags
// byte (bit 0: the RTP marker) and a 16-bit big-endian length, then its
// payload.  The RTP headers are ours (sequence numbers in order, timestamps
// rising), so what is fuzzed is the payload format.  Header-only; used on
// the fuzzing thread.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "FuzzSupport.h"
#include "receiving/MediaSubsessionImpl.h"
#include "tests/support/HostObjects.h"
#include "tests/support/RtpPacket.h"

namespace tarpon_test {

struct RtpFuzzFormat {
    const char* media;  // the SDP lines of the track, from its m= line on
    uint8_t payloadType;
    uint32_t tick;
    std::vector<uint8_t> sound;      // one whole frame that ends delivery
    std::vector<uint8_t> delivered;  // what the track delivers of it
};

// Counts the delivered frames that end with the expected bytes.  Called on
// the loop thread; lives on the fuzzing thread's stack.
class RtpFuzzWatcher : public HostObject<IMediaSubsessionCB> {
public:
    explicit RtpFuzzWatcher(const std::vector<uint8_t>& tail) : mTail(tail), mBuffer(1 << 16) {}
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

// Runs one input (data, size: the packets) against a track of format;
// `which` names the format in the finding.
inline void RunRtpFuzzInput(const RtpFuzzFormat& format, size_t which, const uint8_t* data, size_t size) {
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
    RtpFuzzWatcher watcher(format.delivered);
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
    size_t at = 0;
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
            "RTP fuzz target: format %zu delivered no sound frame after the input; "
            "a packet was neither used up nor dropped\n",
            which);
        std::abort();
    }
    close(udp);
    track->StopPlaying();
    track->Release();
    session->Release();
    if (watcher.Refs() != 1) std::abort();  // the sink let the callback go
}

}  // namespace tarpon_test
