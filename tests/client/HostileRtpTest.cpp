// Hostile RTP packets into the client's depacketisers, over UDP and
// interleaved: each packet is used up or dropped, and the track goes on
// delivering the sound packets that follow.
#include <cstdio>
#include <cstdlib>

#include "receiving/GuardedH264RTPSource.h"
#include "support/ClientTestKit.h"
#include "support/DebugCapture.h"

using namespace tarpon_test;
using Request = FakeRtspServer::Request;

namespace {

std::string TrackSdp(const std::string& media) {
    return "v=0\r\n"
           "o=- 1 1 IN IP4 127.0.0.1\r\n"
           "s=Hostile\r\n"
           "c=IN IP4 0.0.0.0\r\n"
           "t=0 0\r\n" +
           media + "a=control:track1\r\n";
}

const char kH264[] = "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\n";

struct Format {
    const char* name;
    std::string media;
    uint8_t payloadType;
    std::vector<std::vector<BYTE>> hostile;
    std::vector<BYTE> sound;  // one whole frame
};

std::vector<Format> Formats() {
    return {
        {"H264", kH264, 96,
            {
                {0x78, 0x00},                                // STAP-A, size field cut after one byte
                {0x78},                                      // STAP-A without units
                {0x78, 0x00, 0x00},                          // a unit of size 0
                {0x78, 0x00, 0x00, 0x00},                    // size 0, then a cut size field
                {0x78, 0x00, 0x05, 0x41, 0x01},              // a unit longer than the packet
                {0x78, 0x00, 0x02, 0x41, 0x01, 0x00},        // a whole unit, then a cut size field
                {0x79, 0x00, 0x01, 0x00},                    // STAP-B with a cut size field
                {0x7A, 0x00, 0x01, 0x00, 0x00, 0x00},        // MTAP16 with a cut unit header
                {0x7B, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00},  // MTAP24 likewise
                {0x7C},                                      // FU-A without its header
                {0x7C, 0x05},                                // FU-A, middle fragment without data
            },
            {0x41, 0x9A, 0x01, 0x02, 0x03}},
        {"AAC",
            "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 mpeg4-generic/44100/2\r\n"
            "a=fmtp:97 streamtype=5;profile-level-id=15;mode=AAC-hbr;config=1210;sizelength=13;indexlength=3;"
            "indexdeltalength=3\r\n",
            97,
            {
                {},                                          // nothing after the RTP header
                {0x00},                                      // half an AU-headers-length
                {0xFF, 0xFF, 0x00},                          // AU headers longer than the packet
                {0x00, 0x10, 0x00, 0x00},                    // one AU of size 0
                {0x00, 0x10, 0xFF, 0xF8, 0x01},              // one AU longer than the packet
                {0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x07},  // two AUs of size 0
                {0x00, 0x0F, 0x00, 0x00},                    // AU-headers-length shorter than one header
            },
            {0x00, 0x10, 0x00, 0x20, 0x11, 0x22, 0x33, 0x44}},
        {"MP4V-ES", "m=video 0 RTP/AVP 98\r\na=rtpmap:98 MP4V-ES/90000\r\na=fmtp:98 profile-level-id=1\r\n", 98,
            {{}, {0x00}, {0x00, 0x00, 0x01}}, {0x00, 0x00, 0x01, 0xB6, 0x10, 0x20}},
        {"L16", "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 L16/8000/1\r\n", 97, {{}, {0x01}, {0x01, 0x02, 0x03}},
            std::vector<BYTE>(160, 0x11)},
    };
}

// A loop thread caught in a depacketiser never comes back, and neither would
// the test's clean-up: end the program with the finding.
void FailIfStuck(bool delivered, const std::string& what) {
    if (delivered) return;
    std::fprintf(stderr, "%s: no frame after the hostile packets; the loop thread is stuck\n", what.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

}  // namespace

TEST(GuardedH264Aggregation, SoundAndUnsoundPayloads) {
    struct Case {
        std::vector<unsigned char> payload;
        bool sound;
    } const cases[] = {
        {{0x65, 0x88}, true},                                            // a single NAL unit
        {{0x7C, 0x85, 0x01}, true},                                      // FU-A: the library's own checks
        {{0x78, 0x00, 0x01, 0x09, 0x00, 0x02, 0x41, 0x9A}, true},        // STAP-A, two units
        {{0x7A, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x41}, true},  // MTAP16, one unit
        {{0x78}, false}, {{0x78, 0x00}, false}, {{0x78, 0x00, 0x00}, false}, {{0x78, 0x00, 0x02, 0x41}, false},
        {{0x78, 0x00, 0x01, 0x09, 0x00}, false},
        {{0x7A, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00}, false},  // unit header without its unit
    };
    for (const Case& c : cases) {
        unsigned bad = 0;
        EXPECT_EQ(tarpon::CGuardedH264RTPSource::AggregationIsSound(c.payload.data(), unsigned(c.payload.size()), &bad),
            c.sound)
            << testing::PrintToString(c.payload);
    }
}

TEST(HostileRtp, EveryFormatGoesOnAfterHostilePacketsOverUdp) {
    for (const Format& format : Formats()) {
        SCOPED_TRACE(format.name);
        CallbackPool callbacks;
        RunningManager manager;
        ComPtr<IMediaSession> session = MakeSession(manager.Get(), TrackSdp(format.media));
        ASSERT_TRUE(session);
        ComPtr<IMediaSubsession> track = Tracks(session.Get()).at(0);
        const uint16_t port = ClientPort(track.Get());
        FrameRecorder& callback = callbacks.New();
        ASSERT_EQ(track->StartPlaying(&callback), S_OK);

        UdpSender sender;
        uint16_t sequence = 100;
        uint32_t timestamp = 9000;
        for (const auto& payload : format.hostile) {
            sender.Send(port, RtpPacket(format.payloadType, sequence++, timestamp, true, payload));
            timestamp += 3000;
        }
        for (int i = 0; i < 100 && callback.Frames().empty(); ++i) {
            sender.Send(port, RtpPacket(format.payloadType, sequence++, timestamp, true, format.sound));
            timestamp += 3000;
            callback.WaitForFrames(1, std::chrono::milliseconds(50));
        }
        FailIfStuck(!callback.Frames().empty(), format.name);
        EXPECT_EQ(track->StopPlaying(), S_OK);
    }
}

TEST(HostileRtp, AStapAWithAZeroSizeIsDroppedWithOneLine) {
    CallbackPool callbacks;
    RunningManager manager;
    ComPtr<IMediaSession> session = MakeSession(manager.Get(), TrackSdp(kH264));
    ComPtr<IMediaSubsession> track = Tracks(session.Get()).at(0);
    const uint16_t port = ClientPort(track.Get());
    FrameRecorder& callback = callbacks.New();
    ASSERT_EQ(track->StartPlaying(&callback), S_OK);
    DebugCapture capture;
    UdpSender sender;
    sender.Send(port, RtpPacket(96, 7, 1000, true, {0x78, 0x00}));
    uint16_t sequence = 8;
    for (int i = 0; i < 100 && callback.Frames().empty(); ++i) {
        sender.Send(port, RtpPacket(96, sequence++, 1000u + 3000u * i, true, {0x41, 0x9A, 0x05}));
        callback.WaitForFrames(1, std::chrono::milliseconds(50));
    }
    FailIfStuck(!callback.Frames().empty(), "STAP-A 78 00");
    EXPECT_EQ(callback.Frames().at(0).data, (std::vector<BYTE>{0x41, 0x9A, 0x05}));
    int dropped = 0;
    for (const std::string& line : capture.Lines()) {
        if (line.find("CGuardedH264RTPSource: dropped RTP packet 7:") == 0) ++dropped;
    }
    EXPECT_EQ(dropped, 1) << testing::PrintToString(capture.Lines());
    EXPECT_EQ(track->StopPlaying(), S_OK);
}

TEST(HostileRtp, AStapAWithAZeroSizeInterleavedLeavesTheClientWorking) {
    FakeRtspServer server{[&server](const Request& r) {
        if (r.method == "DESCRIBE") {
            return FakeRtspServer::Reply(r, 200, "OK",
                "Content-Type: application/sdp\r\nContent-Base: " + server.Url() + "/\r\n", TrackSdp(kH264));
        }
        if (r.method == "SETUP") {
            return FakeRtspServer::Reply(r, 200, "OK", "Transport: " + r.Header("Transport") + "\r\nSession: 77\r\n");
        }
        return FakeRtspServer::Reply(r, 200, "OK", "Session: 77\r\n");
    }};
    CallbackPool callbacks;
    RunningManager manager;
    ComPtr<IClient> client;
    Text name("tarpon-test");
    ASSERT_EQ(manager->CreateClient(name, 0, client.Receive()), S_OK);
    Text url(server.Url().c_str());
    BSTR sdp = nullptr;
    ASSERT_EQ(client->Describe(url, &sdp), S_OK);
    ComPtr<IMediaSession> session = MakeSession(manager.Get(), Narrow(sdp));
    SysFreeString(sdp);
    ComPtr<IMediaSubsession> track = Tracks(session.Get()).at(0);
    ASSERT_EQ(client->SetupMediaSubsession(track.Get(), 1), S_OK);
    FrameRecorder& callback = callbacks.New();
    ASSERT_EQ(track->StartPlaying(&callback), S_OK);
    ASSERT_EQ(client->PlayMediaSession(session.Get()), S_OK);

    server.SendInterleaved(0, RtpPacket(96, 1, 1000, true, {0x78, 0x00}));
    for (uint16_t i = 0; i < 100 && callback.Frames().empty(); ++i) {
        server.SendInterleaved(0, RtpPacket(96, uint16_t(i + 2), 4000u + 3000u * i, true, {0x41, 0x9A, 0x07}));
        callback.WaitForFrames(1, std::chrono::milliseconds(50));
    }
    FailIfStuck(!callback.Frames().empty(), "interleaved STAP-A 78 00");
    // The loop thread still serves the host's requests.
    EXPECT_EQ(client->TeardownMediaSession(session.Get()), S_OK);
    EXPECT_EQ(track->StopPlaying(), S_OK);
}
