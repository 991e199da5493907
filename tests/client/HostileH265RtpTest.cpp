// Hostile H.265 packets (RFC 7798 aggregation and fragmentation units) into
// the client's guarded H.265 source, over UDP and interleaved: each is
// dropped with one line, every unit the host receives is a NAL unit, and the
// track goes on with the packets that follow.
#include <cstdio>
#include <cstdlib>

#include "receiving/GuardedH265RTPSource.h"
#include "support/ClientTestKit.h"
#include "support/DebugCapture.h"

using namespace tarpon_test;
using Request = FakeRtspServer::Request;

namespace {

std::string H265Sdp(bool donFields) {
    return std::string(
               "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=Hostile\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
               "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H265/90000\r\n") +
           (donFields ? "a=fmtp:96 sprop-max-don-diff=1\r\n" : "") + "a=control:track1\r\n";
}

// One case: packets sent in a row with one timestamp, what the host gets of
// them, and how many lines say that the guard dropped something.
struct Case {
    const char* name;
    std::vector<std::vector<BYTE>> packets;
    std::vector<std::vector<BYTE>> delivered;
    int lines;
};

// H.265 payload headers (type << 1, then layer 0 and temporal id 1): 0x60 an
// AP, 0x62 an FU (its header: start, end, type); 0x02 a TRAIL_R unit.
std::vector<Case> Cases() {
    return {
        {"ApSizeCut", {{0x60, 0x01, 0x00}}, {}, 1},
        {"ApWithoutUnits", {{0x60, 0x01}}, {}, 1},
        {"ApZeroSize", {{0x60, 0x01, 0x00, 0x00}}, {}, 1},
        {"ApZeroSizeThenCut", {{0x60, 0x01, 0x00, 0x00, 0x00}}, {}, 1},
        {"ApUnitLongerThanPacket", {{0x60, 0x01, 0x00, 0x09, 0x02, 0x01}}, {}, 1},
        {"ApWholeUnitThenCutSize", {{0x60, 0x01, 0x00, 0x02, 0x02, 0x01, 0x00}}, {}, 1},
        {"SoundAp", {{0x60, 0x01, 0x00, 0x03, 0x02, 0x01, 0xAA, 0x00, 0x03, 0x02, 0x01, 0xBB}},
            {{0x02, 0x01, 0xAA}, {0x02, 0x01, 0xBB}}, 0},
        {"FuStartAndEnd", {{0x62, 0x01, 0xC1, 0xAA}}, {}, 1},
        {"FuOfAnAp", {{0x62, 0x01, 0xB0, 0x00, 0x02, 0x02, 0x01}, {0x62, 0x01, 0x70, 0xAA}}, {}, 2},
        {"FuContinuationWithoutStart", {{0x62, 0x01, 0x01, 0xAA}, {0x62, 0x01, 0x41, 0xBB}}, {}, 2},
        {"FuLeftUnfinished", {{0x62, 0x01, 0x81, 0xAA}, {0x02, 0x01, 0xCC}}, {{0x02, 0x01, 0xCC}}, 1},
        {"FuRestartedBeforeItsEnd", {{0x62, 0x01, 0x81, 0xAA}, {0x62, 0x01, 0x81, 0xBB}, {0x62, 0x01, 0x41, 0xCC}},
            {{0x02, 0x01, 0xBB, 0xCC}}, 1},
        {"SoundFu", {{0x62, 0x01, 0x81, 0xAA}, {0x62, 0x01, 0x01, 0xBB}, {0x62, 0x01, 0x41, 0xCC}},
            {{0x02, 0x01, 0xAA, 0xBB, 0xCC}}, 0},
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

int GuardLines(const DebugCapture& capture) {
    int lines = 0;
    for (const std::string& line : capture.Lines()) {
        if (line.find("CGuardedH265RTPSource: dropped") == 0) ++lines;
    }
    return lines;
}

// Sends every case, each followed by a single NAL unit of its own that the
// host must receive next (so a case's packets are all used up or dropped
// before it), and checks what arrived in between.  send(sequence, timestamp,
// payload) puts one RTP packet on the way.
void RunCases(FrameRecorder& callback, const std::function<void(uint16_t, uint32_t, const std::vector<BYTE>&)>& send) {
    uint16_t sequence = 100;
    uint32_t timestamp = 9000;
    size_t seen = 0;
    int index = 0;
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        DebugCapture capture;
        for (const auto& payload : c.packets) send(sequence++, timestamp, payload);
        timestamp += 3000;
        const std::vector<BYTE> sound{0x02, 0x01, 0xF0, BYTE(index++)};
        send(sequence++, timestamp, sound);
        timestamp += 3000;
        callback.WaitForFrames(seen + c.delivered.size() + 1, std::chrono::seconds(5));
        const auto frames = callback.Frames();
        FailIfStuck(frames.size() > seen + c.delivered.size(), c.name);
        std::vector<std::vector<BYTE>> got;
        for (size_t i = seen; i < frames.size(); ++i) got.push_back(frames[i].data);
        std::vector<std::vector<BYTE>> expected = c.delivered;
        expected.push_back(sound);
        EXPECT_EQ(got, expected);
        EXPECT_EQ(GuardLines(capture), c.lines) << testing::PrintToString(capture.Lines());
        seen = frames.size();
    }
}

}  // namespace

TEST(GuardedH265Aggregation, SoundAndUnsoundPayloads) {
    struct Check {
        std::vector<unsigned char> payload;
        bool donFields;
        bool sound;
    } const checks[] = {
        {{0x02, 0x01, 0xAA}, false, true},                                      // a single NAL unit
        {{0x62, 0x01, 0x81, 0xAA}, false, true},                                // FU: checked elsewhere
        {{0x60, 0x01, 0x00, 0x02, 0x02, 0x01, 0x00, 0x01, 0x04}, false, true},  // AP, two units
        {{0x60, 0x01}, false, false},
        {{0x60, 0x01, 0x00}, false, false},
        {{0x60, 0x01, 0x00, 0x00}, false, false},
        {{0x60, 0x01, 0x00, 0x03, 0x02, 0x01}, false, false},
        // With DON fields: DONL after the payload header, DOND before each later size.
        {{0x60, 0x01, 0x00, 0x07, 0x00, 0x02, 0x02, 0x01, 0x00, 0x00, 0x01, 0x04}, true, true},
        {{0x60, 0x01, 0x00, 0x07}, true, false},
        {{0x60, 0x01, 0x00, 0x07, 0x00, 0x02, 0x02, 0x01, 0x00}, true, false},
        {{0x60, 0x01, 0x00, 0x07, 0x00, 0x02, 0x02, 0x01, 0x00, 0x00}, true, false},
        // The same bytes read without DON fields: the DONL is a size too large.
        {{0x60, 0x01, 0x00, 0x07, 0x00, 0x02, 0x02, 0x01, 0x00, 0x00, 0x01, 0x04}, false, false},
    };
    for (const Check& c : checks) {
        unsigned bad = 0;
        EXPECT_EQ(tarpon::CGuardedH265RTPSource::AggregationIsSound(
                      c.payload.data(), unsigned(c.payload.size()), c.donFields, &bad),
            c.sound)
            << testing::PrintToString(c.payload) << (c.donFields ? " with DON fields" : "");
    }
}

TEST(HostileH265Rtp, EachHostilePacketIsDroppedWithOneLineOverUdp) {
    CallbackPool callbacks;
    RunningManager manager;
    ComPtr<IMediaSession> session = MakeSession(manager.Get(), H265Sdp(false));
    ASSERT_TRUE(session);
    ComPtr<IMediaSubsession> track = Tracks(session.Get()).at(0);
    const uint16_t port = ClientPort(track.Get());
    FrameRecorder& callback = callbacks.New();
    ASSERT_EQ(track->StartPlaying(&callback), S_OK);
    UdpSender sender;
    RunCases(callback, [&](uint16_t sequence, uint32_t timestamp, const std::vector<BYTE>& payload) {
        sender.Send(port, RtpPacket(96, sequence, timestamp, true, payload));
    });
    EXPECT_EQ(track->StopPlaying(), S_OK);
}

TEST(HostileH265Rtp, AnApWithDonFieldsAndACutDondIsDroppedAndTheNextIsSplit) {
    CallbackPool callbacks;
    RunningManager manager;
    ComPtr<IMediaSession> session = MakeSession(manager.Get(), H265Sdp(true));
    ComPtr<IMediaSubsession> track = Tracks(session.Get()).at(0);
    const uint16_t port = ClientPort(track.Get());
    FrameRecorder& callback = callbacks.New();
    ASSERT_EQ(track->StartPlaying(&callback), S_OK);
    DebugCapture capture;
    UdpSender sender;
    sender.Send(port, RtpPacket(96, 1, 1000, true, {0x60, 0x01, 0x00, 0x07, 0x00, 0x02, 0x02, 0x01, 0x00}));
    const std::vector<BYTE> sound{
        0x60, 0x01, 0x00, 0x08, 0x00, 0x03, 0x02, 0x01, 0xAA, 0x00, 0x00, 0x03, 0x02, 0x01, 0xBB};
    uint16_t sequence = 2;
    for (int i = 0; i < 100 && callback.Frames().size() < 2; ++i) {
        sender.Send(port, RtpPacket(96, sequence++, 4000u + 3000u * i, true, sound));
        callback.WaitForFrames(2, std::chrono::milliseconds(50));
    }
    FailIfStuck(callback.Frames().size() >= 2, "AP with DON fields");
    EXPECT_EQ(callback.Frames().at(0).data, (std::vector<BYTE>{0x02, 0x01, 0xAA}));
    EXPECT_EQ(callback.Frames().at(1).data, (std::vector<BYTE>{0x02, 0x01, 0xBB}));
    EXPECT_EQ(GuardLines(capture), 1) << testing::PrintToString(capture.Lines());
    EXPECT_EQ(track->StopPlaying(), S_OK);
}

TEST(HostileH265Rtp, EachHostilePacketIsDroppedWithOneLineInterleaved) {
    FakeRtspServer server{[&server](const Request& r) {
        if (r.method == "DESCRIBE") {
            return FakeRtspServer::Reply(r, 200, "OK",
                "Content-Type: application/sdp\r\nContent-Base: " + server.Url() + "/\r\n", H265Sdp(false));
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
    RunCases(callback, [&](uint16_t sequence, uint32_t timestamp, const std::vector<BYTE>& payload) {
        server.SendInterleaved(0, RtpPacket(96, sequence, timestamp, true, payload));
    });
    // The loop thread still serves the host's requests.
    EXPECT_EQ(client->TeardownMediaSession(session.Get()), S_OK);
    EXPECT_EQ(track->StopPlaying(), S_OK);
}
