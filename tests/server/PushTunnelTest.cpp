// Pushes and requests through an HTTP tunnel (RTSP over HTTP), written by
// hand: no peer of ours tunnels a push (ffmpeg's RTSP muxer has no HTTP
// transport).  A pusher records over interleaved RTP in the tunnel's POST
// half, base64 as tunnelling clients write it (one encoding per write, so
// padding in the middle of the text); the host receives every picture with
// its time, a viewer of the republished stream every picture, and the pusher
// the receiver reports on the GET half.  The
// server's request bounds hold in the tunnel: a request that never ends is
// closed by the bound, one too large is answered 413 on the GET half, and
// pipelined requests are answered one by one.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/ClientTestKit.h"
#include "support/HostObjects.h"
#include "support/Media.h"
#include "support/PushKit.h"
#include "support/RtpPacket.h"
#include "support/ServerTestKit.h"

using namespace tarpon_test;
using tarpon::ComPtr;

namespace {

std::string Base64(const std::string& bytes) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = (unsigned(uint8_t(bytes[i])) << 16) | (unsigned(uint8_t(bytes[i + 1])) << 8) |
                           unsigned(uint8_t(bytes[i + 2]));
        for (int k = 18; k >= 0; k -= 6) out += kAlphabet[(v >> k) & 63];
    }
    if (i < bytes.size()) {
        unsigned v = unsigned(uint8_t(bytes[i])) << 16;
        if (i + 1 < bytes.size()) v |= unsigned(uint8_t(bytes[i + 1])) << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

int Status(const std::string& answer) {
    return answer.size() > 12 && answer.compare(0, 9, "RTSP/1.0 ") == 0 ? std::atoi(answer.c_str() + 9) : 0;
}

// Appends what s brings within 100 ms to buffer; false once s closed.
bool ReadMore(int s, std::string& buffer) {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) return true;
    char bytes[16384];
    const ssize_t n = recv(s, bytes, sizeof bytes, 0);
    if (n <= 0) return false;
    buffer.append(bytes, size_t(n));
    return true;
}

// Takes the interleaved frames at the start of buffer off, counting the
// RTCP receiver reports among them into *reports.
void TakeFrames(std::string& buffer, int* reports) {
    while (buffer.size() >= 4 && buffer[0] == '$') {
        const size_t length = (size_t(uint8_t(buffer[2])) << 8) | uint8_t(buffer[3]);
        if (buffer.size() < 4 + length) return;
        if (reports != nullptr && length >= 2 && uint8_t(buffer[5]) == 201) ++*reports;
        buffer.erase(0, 4 + length);
    }
}

// Reads from s until an answer (head and Content-Length body) is whole,
// 5 s at most, interleaved frames ahead of it taken off (receiver reports
// counted into *reports); what follows it stays in buffer.
std::string ReadAnswer(int s, std::string& buffer, int* reports = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        TakeFrames(buffer, reports);
        const size_t end = buffer.find("\r\n\r\n");
        if (end != std::string::npos) {
            size_t length = 0;
            const size_t at = buffer.find("Content-Length: ");
            if (at != std::string::npos && at < end) length = std::strtoul(buffer.c_str() + at + 16, nullptr, 10);
            if (buffer.size() >= end + 4 + length) {
                const std::string answer = buffer.substr(0, end + 4 + length);
                buffer.erase(0, end + 4 + length);
                return answer;
            }
        }
        if (!ReadMore(s, buffer)) break;
    }
    return std::string();
}

// The two halves of an RTSP-over-HTTP tunnel to 127.0.0.1:port.
class Tunnel {
public:
    Tunnel(uint16_t port, const std::string& path, const std::string& cookie) : mPath(path) {
        mGet = ConnectTcp(port);
        mPost = ConnectTcp(port);
        if (mGet < 0 || mPost < 0) return;
        SendRaw(mGet, "GET /" + path + " HTTP/1.0\r\nx-sessioncookie: " + cookie +
                          "\r\nAccept: application/x-rtsp-tunnelled\r\n\r\n");
        std::string head = ReadHttpHead();
        if (head.find(" 200 ") == std::string::npos) return;
        SendRaw(mPost, "POST /" + path + " HTTP/1.0\r\nx-sessioncookie: " + cookie +
                           "\r\nContent-Type: application/x-rtsp-tunnelled\r\nContent-Length: 32767\r\n\r\n");
        mOpen = true;
    }
    ~Tunnel() { Close(); }
    void Close() {
        if (mGet >= 0) close(mGet);
        if (mPost >= 0) close(mPost);
        mGet = mPost = -1;
    }
    bool Open() const { return mOpen; }
    int Get() const { return mGet; }
    std::string Url(const std::string& suffix = "") const { return "rtsp://127.0.0.1/" + mPath + suffix; }

    // Writes text base64-encoded into the POST half, as one write.
    void Post(const std::string& text) { SendRaw(mPost, Base64(text)); }
    void PostRaw(const std::string& text) { SendRaw(mPost, text); }
    std::string Text(const std::string& method, const std::string& url, const std::string& headers = "",
        const std::string& body = "") {
        std::string text = method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(mCSeq++) + "\r\n" + headers;
        if (!mSession.empty()) text += "Session: " + mSession + "\r\n";
        if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        return text + "\r\n" + body;
    }
    std::string Request(const std::string& method, const std::string& url, const std::string& headers = "",
        const std::string& body = "") {
        Post(Text(method, url, headers, body));
        return Answer();
    }
    std::string Answer() { return ReadAnswer(mGet, mBuffer, &mReports); }
    // Whether an RTCP receiver report has come on the GET half, waiting
    // up to timeout for one.
    bool WaitForReport(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (mReports == 0 && std::chrono::steady_clock::now() < deadline && ReadMore(mGet, mBuffer)) {
            TakeFrames(mBuffer, &mReports);
        }
        return mReports > 0;
    }
    void KeepSession(const std::string& answer) {
        const size_t at = answer.find("Session: ");
        if (at != std::string::npos) mSession = answer.substr(at + 9, answer.find_first_of(";\r", at) - at - 9);
    }
    void Frame(uint8_t channel, const std::vector<BYTE>& packet) {
        std::string frame{'$', char(channel), char(packet.size() >> 8), char(packet.size() & 0xFF)};
        frame.append(packet.begin(), packet.end());
        Post(frame);
    }

private:
    static void SendRaw(int s, const std::string& text) { (void)!send(s, text.data(), text.size(), MSG_NOSIGNAL); }
    std::string ReadHttpHead() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (mBuffer.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline &&
               ReadMore(mGet, mBuffer)) {
        }
        const size_t end = mBuffer.find("\r\n\r\n");
        if (end == std::string::npos) return std::string();
        const std::string head = mBuffer.substr(0, end + 4);
        mBuffer.erase(0, end + 4);
        return head;
    }

    std::string mPath;
    int mGet = -1, mPost = -1;
    bool mOpen = false;
    int mCSeq = 1;
    std::string mSession, mBuffer;
    int mReports = 0;
};

// The RTP packets of one H.264 access unit: single NAL unit packets, FU-A
// for units over 1400 bytes, the marker on the last.
std::vector<std::vector<BYTE>> Packetise(const std::vector<Bytes>& units, uint16_t& sequence, uint32_t timestamp) {
    constexpr size_t kMax = 1400;
    std::vector<std::vector<BYTE>> packets;
    for (size_t u = 0; u < units.size(); ++u) {
        const Bytes& unit = units[u];
        const bool last = u + 1 == units.size();
        if (unit.size() <= kMax) {
            packets.push_back(RtpPacket(96, sequence++, timestamp, last, unit));
            continue;
        }
        for (size_t at = 1; at < unit.size(); at += kMax) {
            const size_t take = std::min(kMax, unit.size() - at);
            const bool end = at + take == unit.size();
            Bytes payload{
                BYTE((unit[0] & 0xE0) | 28), BYTE((at == 1 ? 0x80 : 0) | (end ? 0x40 : 0) | (unit[0] & 0x1F))};
            payload.insert(payload.end(), unit.begin() + long(at), unit.begin() + long(at + take));
            packets.push_back(RtpPacket(96, sequence++, timestamp, last && end, payload));
        }
    }
    return packets;
}

constexpr char kSdp[] =
    "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=tunnel\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\n"
    "a=control:streamid=0\r\n";

class PushTunnel : public ::testing::Test {
protected:
    void Start(ULONG options) {
        mPort = FreePort();
        ASSERT_EQ(mManager->CreateServer(mPort, nullptr, 65, mServer.Receive()), S_OK);
        // A free port can be taken by another test before the server binds it.
        VARIANT_BOOL tunnelled = VARIANT_FALSE;
        for (int attempt = 0; attempt < 20 && tunnelled != VARIANT_TRUE; ++attempt) {
            mHttpPort = FreePort();
            ASSERT_EQ(mServer->SetupRTSPOverHTTP(mHttpPort, &tunnelled), S_OK);
        }
        ASSERT_EQ(tunnelled, VARIANT_TRUE);
        ASSERT_EQ(mServer->QueryInterface(IServerPush::iid, mPush.ReceiveVoid()), S_OK);
        ASSERT_EQ(mPush->put_PushOptions(options), S_OK);
        ASSERT_EQ(mPush->SetPushCallback(&mRecorder), S_OK);
    }
    void TearDown() override {
        mRecorder.StopAll();
        if (mPush) mPush->SetPushCallback(nullptr);
    }
    // ANNOUNCE, SETUP of the one track on channels 0-1, RECORD.
    void StartRecording(Tunnel& tunnel) {
        ASSERT_EQ(Status(tunnel.Request("ANNOUNCE", tunnel.Url(), "Content-Type: application/sdp\r\n", kSdp)), 200);
        const std::string setup = tunnel.Request(
            "SETUP", tunnel.Url("/streamid=0"), "Transport: RTP/AVP/TCP;unicast;interleaved=0-1;mode=record\r\n");
        ASSERT_EQ(Status(setup), 200) << setup;
        EXPECT_NE(setup.find("interleaved=0-1;mode=record"), std::string::npos) << setup;
        tunnel.KeepSession(setup);
        ASSERT_EQ(Status(tunnel.Request("RECORD", tunnel.Url(), "Range: npt=0.000-\r\n")), 200);
    }

    RunningManager mManager;
    ComPtr<IServer> mServer;
    ComPtr<IServerPush> mPush;
    PushRecorder mRecorder;
    uint16_t mPort = 0, mHttpPort = 0;
};

// The picture numbers of the SEI units in the interleaved RTP of a viewer's
// connection, read until count of them came or the time is up.
std::vector<int> ViewerPictures(int s, std::string buffer, int count, std::chrono::milliseconds time) {
    std::vector<int> numbers;
    const auto deadline = std::chrono::steady_clock::now() + time;
    while (int(numbers.size()) < count && std::chrono::steady_clock::now() < deadline) {
        while (buffer.size() >= 4 && buffer[0] == '$') {
            const size_t length = (size_t(uint8_t(buffer[2])) << 8) | uint8_t(buffer[3]);
            if (buffer.size() < 4 + length) break;
            if (buffer[1] == 0 && length > 12) {
                const Bytes payload(buffer.begin() + 4 + 12, buffer.begin() + long(4 + length));
                const int number = PictureNumber(payload);
                if (number >= 0) numbers.push_back(number);
            }
            buffer.erase(0, 4 + length);
        }
        if (!buffer.empty() && buffer[0] != '$') break;  // not interleaved media
        if (!ReadMore(s, buffer)) break;
    }
    return numbers;
}

TEST_F(PushTunnel, RecordedPicturesReachTheHostAndAViewer) {
    Start(TARPON_PUSH_ACCEPT | TARPON_PUSH_REPUBLISH);
    TempDir dir;
    constexpr int kPictures = 50;
    const std::string clip = MakeNumberedH264(dir, kPictures);
    ASSERT_FALSE(clip.empty()) << "ffmpeg could not make the clip";
    const std::vector<std::vector<Bytes>> pictures = GroupAccessUnits(SplitAnnexB(ReadFile(clip)));
    ASSERT_EQ(pictures.size(), size_t(kPictures));

    Tunnel tunnel(mHttpPort, "cam1", "tunnel-push-1");
    ASSERT_TRUE(tunnel.Open());
    StartRecording(tunnel);
    FrameRecorder* host = mRecorder.Track("video/H264");
    ASSERT_NE(host, nullptr);

    // A viewer of the republished stream, playing before the first picture.
    RtspConnection viewer(mPort, "cam1");
    const std::vector<std::string> tracks = viewer.Tracks(viewer.Url());
    ASSERT_EQ(tracks.size(), 1u);
    const std::string setup = viewer.Request("SETUP", tracks[0], "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
    ASSERT_EQ(Status(setup), 200) << setup;
    viewer.KeepSession(setup);
    ASSERT_EQ(Status(viewer.Request("PLAY", viewer.Url(), "Range: npt=0.000-\r\n")), 200);

    // Each packet as a write of its own, as tunnelling clients write.
    uint16_t sequence = 1000;
    for (int i = 0; i < kPictures; ++i) {
        for (const auto& packet : Packetise(pictures[size_t(i)], sequence, uint32_t(i) * 3600)) tunnel.Frame(0, packet);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A frame on a channel never set up changes nothing.
    tunnel.Frame(7, RtpPacket(96, 1, 0, true, Bytes(20, 0x41)));
    // The last picture is whole once the next one starts.
    for (const auto& packet : Packetise(pictures[0], sequence, uint32_t(kPictures) * 3600)) tunnel.Frame(0, packet);

    const std::vector<int> seen = ViewerPictures(viewer.Socket(), "", kPictures, std::chrono::seconds(10));
    ASSERT_TRUE(WaitUntil(
        [&] {
            int numbered = 0;
            for (const auto& frame : host->Frames()) numbered += PictureNumber(frame.data) >= 0 ? 1 : 0;
            return numbered >= kPictures;
        },
        10000));
    std::vector<int> numbers;
    std::vector<hyper> times;
    for (const FrameRecorder::Frame& frame : host->Frames()) {
        const int number = PictureNumber(frame.data);
        if (number < 0) continue;
        numbers.push_back(number);
        times.push_back(frame.start);
    }
    ASSERT_GE(numbers.size(), size_t(kPictures));
    for (int i = 0; i < kPictures; ++i) EXPECT_EQ(numbers[size_t(i)], i);
    for (int i = 1; i < kPictures; ++i) {
        // 90 kHz timestamps 3600 apart: 40 ms to within a tick.
        EXPECT_NEAR(double(times[size_t(i)] - times[size_t(i - 1)]), 400000.0, 200.0) << "picture " << i;
    }
    ASSERT_GE(seen.size(), size_t(kPictures));
    for (int i = 0; i < kPictures; ++i) EXPECT_EQ(seen[size_t(i)], i);

    // The library's receiver reports reach the pusher on the GET half, as
    // they would on a plain connection (the first within about 5 s).
    EXPECT_TRUE(tunnel.WaitForReport(std::chrono::seconds(10)));
    // The push's requests still come through, and it ends cleanly.
    EXPECT_EQ(Status(tunnel.Request("GET_PARAMETER", tunnel.Url())), 200);
    EXPECT_EQ(Status(tunnel.Request("TEARDOWN", tunnel.Url())), 200);
    EXPECT_TRUE(WaitUntil([&] { return !mRecorder.Ends().empty(); }, 3000));
    EXPECT_EQ(mRecorder.Ends(), std::vector<LONG>{TARPON_PUSH_END_TEARDOWN});
}

TEST_F(PushTunnel, ClosingTheTunnelEndsThePush) {
    Start(TARPON_PUSH_ACCEPT);
    {
        Tunnel tunnel(mHttpPort, "cam1", "tunnel-push-2");
        ASSERT_TRUE(tunnel.Open());
        StartRecording(tunnel);
    }
    EXPECT_TRUE(WaitUntil([&] { return !mRecorder.Ends().empty(); }, 5000));
    EXPECT_EQ(mRecorder.Ends(), std::vector<LONG>{TARPON_PUSH_END_CONNECTION});
}

class TunnelRequestLimits : public PushTunnel {
protected:
    void Start() {
        PushTunnel::Start(TARPON_PUSH_ACCEPT);
        ComPtr<IServerRequestLimits> limits;
        ASSERT_EQ(mServer->QueryInterface(IServerRequestLimits::iid, limits.ReceiveVoid()), S_OK);
        ASSERT_EQ(limits->put_RequestTimeout(1000), S_OK);
    }
};

TEST_F(TunnelRequestLimits, ARequestThatNeverEndsIsClosedByTheBound) {
    Start();
    // Half a request, and half a request with a base64 quantum cut short.
    const std::string half = "OPTIONS rtsp://127.0.0.1/cam1 RTSP/1.0\r\nCSeq: 1\r\n";
    Tunnel cut(mHttpPort, "cam1", "tunnel-limit-1"), quantum(mHttpPort, "cam1", "tunnel-limit-2");
    ASSERT_TRUE(cut.Open());
    ASSERT_TRUE(quantum.Open());
    cut.Post(half);
    const std::string encoded = Base64(half + "\r\n");
    quantum.PostRaw(encoded.substr(0, encoded.size() - 2));
    // Both halves of each tunnel are closed after the bound (1 s, swept
    // every 250 ms), and not before it.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(ClosedByServer(cut.Get(), std::chrono::milliseconds(4000)));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(700));
    EXPECT_TRUE(ClosedByServer(quantum.Get(), std::chrono::milliseconds(4000)));
    // A tunnel whose requests end is served.
    Tunnel good(mHttpPort, "cam1", "tunnel-limit-3");
    ASSERT_TRUE(good.Open());
    EXPECT_EQ(Status(good.Request("OPTIONS", good.Url())), 200);
}

TEST_F(TunnelRequestLimits, AnOversizeRequestIsAnswered413AndPipelinedOnesOneByOne) {
    Start();
    Tunnel big(mHttpPort, "cam1", "tunnel-limit-4");
    ASSERT_TRUE(big.Open());
    // Headers far beyond the buffer, sent in pieces.
    big.Post("OPTIONS " + big.Url() + " RTSP/1.0\r\nCSeq: 9\r\n");
    for (int i = 0; i < 20; ++i) big.Post("X-Filler-" + std::to_string(i) + ": " + std::string(1500, 'x') + "\r\n");
    const std::string answer = big.Answer();
    EXPECT_EQ(Status(answer), 413) << answer;
    EXPECT_NE(answer.find("CSeq: 9"), std::string::npos) << answer;
    EXPECT_TRUE(ClosedByServer(big.Get(), std::chrono::milliseconds(3000)));

    // 500 OPTIONS (39 KB of base64, twice the buffer) in one write of the POST half, each answered in order.
    Tunnel burst(mHttpPort, "cam1", "tunnel-limit-5");
    ASSERT_TRUE(burst.Open());
    std::string many;
    constexpr int kRequests = 500;
    for (int i = 0; i < kRequests; ++i) many += burst.Text("OPTIONS", burst.Url());
    burst.Post(many);
    for (int i = 0; i < kRequests; ++i) {
        const std::string one = burst.Answer();
        ASSERT_EQ(Status(one), 200) << "request " << i << ": " << one;
        ASSERT_NE(one.find("CSeq: " + std::to_string(i + 1) + "\r\n"), std::string::npos) << one;
    }
}

}  // namespace
