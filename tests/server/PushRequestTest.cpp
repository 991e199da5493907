// The requests of pushed streams, written by hand: what ANNOUNCE, SETUP with
// mode=record, RECORD and TEARDOWN are answered, names that collide, and
// hostile input (descriptions that do not parse or are too big, a thousand
// tracks, RECORD without SETUP, a pusher that sends nothing, RTP from another
// address, interleaved frames on channels never set up).  The request text
// readers are checked on their own first.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>

#include "server/PushRequest.h"
#include "support/ClientTestKit.h"
#include "support/HostObjects.h"
#include "support/PushKit.h"
#include "support/RtpPacket.h"
#include "support/ServerTestKit.h"

using namespace tarpon_test;
using tarpon::ComPtr;

namespace {

std::string Sdp(unsigned tracks, const std::string& codec = "H264/90000") {
    std::string sdp = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=push\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n";
    for (unsigned i = 0; i < tracks; ++i) {
        sdp += "m=video 0 RTP/AVP 96\r\na=rtpmap:96 " + codec + "\r\na=control:streamid=" + std::to_string(i) + "\r\n";
    }
    return sdp;
}

int Status(const std::string& answer) {
    std::smatch m;
    return std::regex_search(answer, m, std::regex("^RTSP/1\\.0 (\\d{3})")) ? std::stoi(m[1]) : 0;
}

std::string Field(const std::string& answer, const std::string& name) {
    std::smatch m;
    return std::regex_search(answer, m, std::regex(name + "=([0-9]+)")) ? m[1].str() : "";
}

TEST(PushRequestText, TransportsOfARecordSetup) {
    struct Case {
        const char* value;
        bool parses, tcp, record;
        unsigned first, second;
    } cases[] = {
        {"RTP/AVP/UDP;unicast;client_port=5000-5001;mode=record", true, false, true, 5000, 5001},
        {"RTP/AVP;unicast;client_port=6000-6001;mode=\"RECORD\"", true, false, true, 6000, 6001},
        {"RTP/AVP/TCP;unicast;interleaved=2-3;mode=record", true, true, true, 2, 3},
        {"RTP/AVP/TCP;unicast;interleaved=4", true, true, false, 4, 5},
        {"RTP/AVP;unicast;client_port=0-0;mode=record", false, false, false, 0, 0},
        {"RTP/AVP;unicast;client_port=70000;mode=record", false, false, false, 0, 0},
        {"RTP/AVP/TCP;interleaved=300-301", false, false, false, 0, 0},
        {"RAW/RAW/UDP;unicast;client_port=5000", false, false, false, 0, 0},
        {"", false, false, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        tarpon::PushTransport transport;
        ASSERT_EQ(tarpon::ParsePushTransport(c.value, &transport), c.parses);
        if (!c.parses) continue;
        EXPECT_EQ(transport.tcp, c.tcp);
        EXPECT_EQ(transport.record, c.record);
        EXPECT_EQ(c.tcp ? transport.rtpChannel : transport.rtpPort, c.first);
        EXPECT_EQ(c.tcp ? transport.rtcpChannel : transport.rtcpPort, c.second);
    }
}

TEST(PushRequestText, DescriptionsCleanedOrRefused) {
    std::string cleaned;
    unsigned tracks = 0;
    const std::string hostile =
        "v=0\r\nc=IN IP4 239.1.2.3/16\r\nm=video 5004 RTP/AVP 96\r\n"
        "a=source-filter: incl IN IP4 239.1.2.3 10.0.0.1\r\nm=audio 9 RTP/AVP 0\r\n";
    ASSERT_EQ(tarpon::CleanPushSdp(hostile, false, &cleaned, &tracks), tarpon::SdpCheck::Ok);
    EXPECT_EQ(tracks, 2u);
    EXPECT_EQ(cleaned, "v=0\r\nc=IN IP4 0.0.0.0\r\nm=video 0 RTP/AVP 96\r\nm=audio 0 RTP/AVP 0\r\n");
    // A pusher over IPv6 is heard on IPv6 sockets, whatever its description says.
    ASSERT_EQ(tarpon::CleanPushSdp(hostile, true, &cleaned, &tracks), tarpon::SdpCheck::Ok);
    EXPECT_EQ(cleaned.substr(0, 18), "v=0\r\nc=IN IP6 ::\r\n");
    EXPECT_EQ(tarpon::CleanPushSdp("not a description", false, &cleaned, &tracks), tarpon::SdpCheck::Malformed);
    EXPECT_EQ(tarpon::CleanPushSdp("v=0\r\n", false, &cleaned, &tracks), tarpon::SdpCheck::Malformed);
    EXPECT_EQ(tarpon::CleanPushSdp("v=0\r\nm=video 0 RAW/RAW/UDP 33\r\n", false, &cleaned, &tracks),
        tarpon::SdpCheck::NotRtp);
    EXPECT_EQ(tarpon::CleanPushSdp(Sdp(1000), false, &cleaned, &tracks), tarpon::SdpCheck::TooManyTracks);
    std::string path;
    ASSERT_TRUE(tarpon::RequestPath("ANNOUNCE rtsp://host:554/live/cam1/?x=1 RTSP/1.0\r\n", &path));
    EXPECT_EQ(path, "live/cam1");
}

// A server accepting pushes, with a host that records them, and raw
// connections to it.
class PushRequests : public ::testing::Test {
protected:
    void Start(ULONG options, ULONG reclamation = 65) {
        mPort = FreePort();
        ASSERT_EQ(mManager->CreateServer(mPort, nullptr, reclamation, mServer.Receive()), S_OK);
        ASSERT_EQ(mServer->QueryInterface(IServerPush::iid, mPush.ReceiveVoid()), S_OK);
        ASSERT_EQ(mPush->put_PushOptions(options), S_OK);
        ASSERT_EQ(mPush->SetPushCallback(&mRecorder), S_OK);
    }
    void TearDown() override {
        mRecorder.StopAll();
        if (mPush) mPush->SetPushCallback(nullptr);
    }
    std::string Announce(RtspConnection& c, const std::string& body, const std::string& type = "application/sdp") {
        return c.Request("ANNOUNCE", c.Url(), "Content-Type: " + type + "\r\n", body);
    }
    std::string SetupTcp(RtspConnection& c, unsigned track, unsigned channel) {
        return c.Request("SETUP", c.Url("/streamid=" + std::to_string(track)),
            "Transport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(channel) + "-" +
                std::to_string(channel + 1) + ";mode=record\r\n");
    }
    ULONG Pushes() {
        ULONG count = 0;
        EXPECT_EQ(mPush->get_PushCount(&count), S_OK);
        return count;
    }

    RunningManager mManager;
    ComPtr<IServer> mServer;
    ComPtr<IServerPush> mPush;
    PushRecorder mRecorder;
    uint16_t mPort = 0;
};

TEST_F(PushRequests, HostileAnnouncesAreAnsweredAndLeaveNothing) {
    Start(TARPON_PUSH_ACCEPT);
    const std::string huge = Sdp(1) + "a=x-filler:" + std::string(17000, 'x') + "\r\n";
    struct Case {
        const char* what;
        std::string body, type;
        int status;
    } cases[] = {
        {"not a description", "hello", "application/sdp", 400},
        {"no media", "v=0\r\ns=x\r\n", "application/sdp", 400},
        {"over the bound", huge, "application/sdp", 413},
        {"more tracks than the bound", Sdp(33), "application/sdp", 406},
        {"a thousand tracks, over the bound too", Sdp(1000), "application/sdp", 413},
        {"not RTP", "v=0\r\nm=video 0 RAW/RAW/UDP 33\r\n", "application/sdp", 406},
        {"a payload format nobody can receive", Sdp(1, "X-NOTHING/90000"), "application/sdp", 406},
        {"another content type", Sdp(1), "text/plain", 415},
        {"no body", "", "application/sdp", 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RtspConnection connection(mPort, "cam-" + std::to_string(&c - cases));
        ASSERT_TRUE(connection.Connected());
        EXPECT_EQ(Status(Announce(connection, c.body, c.type)), c.status);
    }
    // Nothing accepted stays once its connection is gone.
    EXPECT_TRUE(WaitUntil([&] { return Pushes() == 0; }, 5000));
    EXPECT_TRUE(mRecorder.Announces().empty());
}

TEST_F(PushRequests, RequestsOutOfOrder) {
    Start(TARPON_PUSH_ACCEPT);
    RtspConnection connection(mPort, "cam1");
    // RECORD naming no session, or a session never set up.
    EXPECT_EQ(Status(connection.Request("RECORD", connection.Url())), 455);
    connection.SetSession("DEADBEEF");
    EXPECT_EQ(Status(connection.Request("RECORD", connection.Url())), 454);
    connection.SetSession("");
    // A record SETUP without an announce.
    EXPECT_EQ(Status(SetupTcp(connection, 0, 0)), 455);
    ASSERT_EQ(Status(Announce(connection, Sdp(2))), 200);
    // The OPTIONS answer names the push methods.
    EXPECT_NE(connection.Request("OPTIONS", connection.Url()).find("ANNOUNCE, RECORD"), std::string::npos);
    const std::string setup = SetupTcp(connection, 1, 2);
    ASSERT_EQ(Status(setup), 200) << setup;
    EXPECT_NE(setup.find("interleaved=2-3;mode=record"), std::string::npos);
    connection.KeepSession(setup);
    EXPECT_EQ(Status(SetupTcp(connection, 7, 4)), 404);
    EXPECT_EQ(Status(connection.Request("PLAY", connection.Url())), 455);
    EXPECT_EQ(Status(connection.Request("GET_PARAMETER", connection.Url())), 200);
    EXPECT_EQ(Status(connection.Request("RECORD", connection.Url(), "Range: npt=0.000-\r\n")), 200);
    // SETUP once recording.
    EXPECT_EQ(Status(SetupTcp(connection, 0, 0)), 455);
    EXPECT_EQ(Pushes(), 1u);
    EXPECT_EQ(Status(connection.Request("TEARDOWN", connection.Url())), 200);
    EXPECT_TRUE(WaitUntil([&] { return Pushes() == 0; }, 2000));
    EXPECT_EQ(mRecorder.Ends(), std::vector<LONG>{TARPON_PUSH_END_TEARDOWN});
}

TEST_F(PushRequests, NamesThatCollide) {
    Start(TARPON_PUSH_ACCEPT);
    // A stream of the host's.
    ComPtr<IServerMediaSession> stream;
    ComPtr<IServerMediaSubsession> track;
    ASSERT_EQ(mManager->CreateServerMediaSession(Text("live"), Text(""), Text(""), stream.Receive()), S_OK);
    ASSERT_EQ(mManager->CreateServerVideoSubsession(0, 64, 64, 90000, Text("H264"), 0, 100, track.Receive()), S_OK);
    ASSERT_EQ(stream->AddSubsession(track.Get()), S_OK);
    ASSERT_EQ(mServer->AddServerMediaSession(stream.Get()), S_OK);
    RtspConnection onHost(mPort, "live");
    EXPECT_EQ(Status(Announce(onHost, Sdp(1))), 403);
    // A name pushed already.
    RtspConnection first(mPort, "cam1"), second(mPort, "cam1");
    ASSERT_EQ(Status(Announce(first, Sdp(1))), 200);
    EXPECT_EQ(Status(Announce(second, Sdp(1))), 455);
    // Unless the host lets a push take the name.
    ASSERT_EQ(mPush->put_PushOptions(TARPON_PUSH_ACCEPT | TARPON_PUSH_REPLACE), S_OK);
    EXPECT_EQ(Status(Announce(second, Sdp(1))), 200);
    EXPECT_EQ(mRecorder.Ends(), std::vector<LONG>{TARPON_PUSH_END_REPLACED});
    EXPECT_EQ(Pushes(), 1u);
    // The host refuses.
    mRecorder.answer = E_ACCESSDENIED;
    RtspConnection refused(mPort, "cam2");
    EXPECT_EQ(Status(Announce(refused, Sdp(1))), 403);
    mRecorder.answer = E_FAIL;
    EXPECT_EQ(Status(Announce(refused, Sdp(1))), 406);
    EXPECT_EQ(Pushes(), 1u);
}

TEST_F(PushRequests, SilentPusherTimesOut) {
    Start(TARPON_PUSH_ACCEPT, 2);
    RtspConnection connection(mPort, "cam1");
    ASSERT_EQ(Status(Announce(connection, Sdp(1))), 200);
    const std::string setup = SetupTcp(connection, 0, 0);
    ASSERT_EQ(Status(setup), 200);
    connection.KeepSession(setup);
    EXPECT_NE(setup.find(";timeout=2"), std::string::npos);
    ASSERT_EQ(Status(connection.Request("RECORD", connection.Url())), 200);
    EXPECT_TRUE(WaitUntil([&] { return !mRecorder.Ends().empty(); }, 8000));
    EXPECT_EQ(mRecorder.Ends(), std::vector<LONG>{TARPON_PUSH_END_TIMEOUT});
    EXPECT_EQ(Pushes(), 0u);
}

// Sends an H.264 single-NAL RTP packet (an SEI numbered as the push tests'
// pictures) from a UDP socket bound to source on port.
void SendNumberedRtp(uint32_t source, uint16_t port, uint16_t sequence, int number) {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    sockaddr_in from = Loopback(0);
    from.sin_addr.s_addr = htonl(source);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    char text[32];
    std::snprintf(text, sizeof text, "tarpon-picture=%06d", number);
    const BYTE uuid[16] = {
        0x54, 0x61, 0x72, 0x70, 0x6F, 0x6E, 0x2D, 0x70, 0x75, 0x73, 0x68, 0x2D, 0x74, 0x65, 0x73, 0x74};
    Bytes payload{0x06, 0x05, BYTE(16 + std::strlen(text))};
    payload.insert(payload.end(), uuid, uuid + 16);
    payload.insert(payload.end(), text, text + std::strlen(text));
    payload.push_back(0x80);
    Bytes packet{
        0x80, 0xE0, BYTE(sequence >> 8), BYTE(sequence), 0, 0, BYTE(sequence >> 8), BYTE(sequence), 1, 2, 3, 4};
    packet.insert(packet.end(), payload.begin(), payload.end());
    sockaddr_in to = Loopback(port);
    sendto(s, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    close(s);
}

TEST_F(PushRequests, RtpFromAnotherAddressIsDropped) {
    Start(TARPON_PUSH_ACCEPT);
    RtspConnection connection(mPort, "cam1");
    ASSERT_EQ(Status(Announce(connection, Sdp(1))), 200);
    const std::string setup = connection.Request(
        "SETUP", connection.Url("/streamid=0"), "Transport: RTP/AVP;unicast;client_port=40000-40001;mode=record\r\n");
    ASSERT_EQ(Status(setup), 200) << setup;
    connection.KeepSession(setup);
    const std::string serverPort = Field(setup, "server_port");
    ASSERT_FALSE(serverPort.empty()) << setup;
    ASSERT_EQ(Status(connection.Request("RECORD", connection.Url())), 200);
    const uint16_t port = uint16_t(std::stoi(serverPort));
    uint16_t sequence = 1;
    for (int i = 0; i < 5; ++i) SendNumberedRtp(0x7F000002, port, sequence++, 100 + i);  // 127.0.0.2
    for (int i = 0; i < 5; ++i) SendNumberedRtp(0x7F000001, port, sequence++, i);        // the pusher's
    FrameRecorder* track = mRecorder.Track("video/H264");
    ASSERT_NE(track, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return track->Frames().size() >= 4; }, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (const auto& frame : track->Frames()) EXPECT_LT(PictureNumber(frame.data), 100);
}

TEST_F(PushRequests, InterleavedFramesOnChannelsNeverSetUp) {
    Start(TARPON_PUSH_ACCEPT);
    RtspConnection connection(mPort, "cam1");
    // Before any SETUP, then after one, on channels nobody set up.
    const std::string frame = std::string("$\x09\x00\x04", 4) + "abcd";
    (void)!send(connection.Socket(), frame.data(), frame.size(), MSG_NOSIGNAL);
    ASSERT_EQ(Status(Announce(connection, Sdp(1))), 200);
    const std::string setup = SetupTcp(connection, 0, 0);
    ASSERT_EQ(Status(setup), 200);
    connection.KeepSession(setup);
    ASSERT_EQ(Status(connection.Request("RECORD", connection.Url())), 200);
    std::string junk;
    for (int channel = 2; channel < 40; ++channel)
        junk += std::string("$") + char(channel) + std::string("\x00\x08", 2) + "12345678";
    (void)!send(connection.Socket(), junk.data(), junk.size(), MSG_NOSIGNAL);
    // The connection still answers, and the push ends cleanly.
    EXPECT_EQ(Status(connection.Request("GET_PARAMETER", connection.Url())), 200);
    EXPECT_EQ(Status(connection.Request("TEARDOWN", connection.Url())), 200);
    EXPECT_EQ(mRecorder.Ends(), std::vector<LONG>{TARPON_PUSH_END_TEARDOWN});
}

TEST_F(PushRequests, RefusedWhileNotAccepting) {
    Start(0);
    RtspConnection connection(mPort, "cam1");
    EXPECT_EQ(Status(Announce(connection, Sdp(1))), 405);
    EXPECT_EQ(connection.Request("OPTIONS", connection.Url()).find("ANNOUNCE"), std::string::npos);
    EXPECT_EQ(mPush->put_PushOptions(0x100), E_INVALIDARG);
}

}  // namespace
