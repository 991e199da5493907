// IClient's requests against a scripted RTSP server on loopback: what goes on
// the wire, and what each answer turns into.
#include <map>

#include "client/ClientImpl.h"
#include "support/ClientTestKit.h"
#include "support/DebugCapture.h"

using namespace tarpon_test;
using Request = FakeRtspServer::Request;

namespace {

struct ControlTest : ::testing::Test {
    // Answers by method; a method without one gets DefaultAnswer.
    AnswersByMethod answers{[this](const Request& r) { return DefaultAnswer(r); }};
    FakeRtspServer server{[this](const Request& r) { return answers(r); }};
    CallbackPool callbacks;
    RunningManager manager;
    ComPtr<IClient> client;
    ComPtr<IMediaSession> session;
    ComPtr<IMediaSubsession> track;

    std::string DefaultAnswer(const Request& r) {
        if (r.method == "DESCRIBE") {
            return FakeRtspServer::Reply(
                r, 200, "OK", "Content-Type: application/sdp\r\nContent-Base: " + server.Url() + "/\r\n", AudioSdp());
        }
        if (r.method == "SETUP") {
            std::string transport = r.Header("Transport");
            if (transport.find("TCP") == std::string::npos) transport += ";server_port=6970-6971";
            return FakeRtspServer::Reply(r, 200, "OK", "Transport: " + transport + "\r\nSession: 4711\r\n");
        }
        return FakeRtspServer::Reply(r, 200, "OK", "Session: 4711\r\n");
    }
    void SetAnswer(const std::string& method, AnswersByMethod::Answer f) { answers.Set(method, std::move(f)); }

    void MakeClient(const char* name = "tarpon-test", LONG tunnel = 0) {
        Text text(name);
        ASSERT_EQ(manager->CreateClient(name ? (BSTR)text : nullptr, tunnel, client.Receive()), S_OK);
    }
    // Describe, build the session and take its one track.
    void Open() {
        if (!client) MakeClient();
        session = DescribeSession(manager.Get(), client.Get(), server.Url());
        ASSERT_TRUE(session);
        track = Tracks(session.Get()).at(0);
    }
    std::vector<Request> Sent(const std::string& method) {
        std::vector<Request> r;
        for (const Request& q : server.Requests()) {
            if (q.method == method) r.push_back(q);
        }
        return r;
    }
    std::string GetParameter(const char* name, HRESULT expected) {
        BSTR value = reinterpret_cast<BSTR>(0x1);
        Text bname(name);
        EXPECT_EQ(client->GetMediaSessionParameter(session.Get(), name ? (BSTR)bname : nullptr, &value), expected)
            << (name ? name : "(null)");
        if (value == reinterpret_cast<BSTR>(0x1)) return "<unchanged>";
        std::string s = Narrow(value);
        SysFreeString(value);
        return s;
    }
};

}  // namespace

TEST_F(ControlTest, DescribeReturnsTheBodyUnchangedAndNamesTheApplication) {
    const std::string body = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=Lines\r\nt=0 0\r\na=x-note:one\na=x-note:two\r\n";
    SetAnswer("DESCRIBE", [&](const Request& r) {
        return FakeRtspServer::Reply(r, 200, "OK", "Content-Type: application/sdp\r\n", body);
    });
    MakeClient();
    Text url(server.Url().c_str());
    BSTR sdp = nullptr;
    ASSERT_EQ(client->Describe(url, &sdp), S_OK);
    EXPECT_EQ(Narrow(sdp), body);
    SysFreeString(sdp);
    const auto describes = Sent("DESCRIBE");
    ASSERT_EQ(describes.size(), 1u);
    EXPECT_EQ(describes[0].url, server.Url());
    EXPECT_TRUE(std::regex_match(
        describes[0].Header("User-Agent"), std::regex("tarpon-test \\(LIVE555 Streaming Media v[0-9.]+\\)")))
        << describes[0].Header("User-Agent");

    // Without a name the banner stands alone.
    ComPtr<IClient> anonymous;
    ASSERT_EQ(manager->CreateClient(nullptr, 1, anonymous.Receive()), S_OK);
    ASSERT_EQ(anonymous->Describe(url, &sdp), S_OK);
    SysFreeString(sdp);
    EXPECT_TRUE(
        std::regex_match(Sent("DESCRIBE").back().Header("User-Agent"), std::regex("LIVE555 Streaming Media v[0-9.]+")));
}

TEST_F(ControlTest, DescribeRefusedIsSFalseAndLeavesTheOutput) {
    SetAnswer("DESCRIBE", [](const Request& r) { return FakeRtspServer::Reply(r, 404, "Not Found"); });
    MakeClient();
    DebugCapture capture;
    Text url(server.Url("missing").c_str());
    BSTR sdp = reinterpret_cast<BSTR>(0x1);
    EXPECT_EQ(client->Describe(url, &sdp), S_FALSE);
    EXPECT_EQ(sdp, reinterpret_cast<BSTR>(0x1));
    EXPECT_EQ(capture.Lines().size(), 0u);
    EXPECT_STREQ(manager.Impl()->EnvironmentForTesting()->getResultMsg(), "404 Not Found");
}

TEST_F(ControlTest, SetupPlayAndReceiveOverUdp) {
    Open();
    ASSERT_EQ(client->SetupMediaSubsession(track.Get(), 0), S_OK);
    const auto setups = Sent("SETUP");
    ASSERT_EQ(setups.size(), 1u);
    const uint16_t port = ClientPort(track.Get());
    EXPECT_NE(setups[0].Header("Transport").find("client_port=" + std::to_string(port) + "-"), std::string::npos)
        << setups[0].Header("Transport");
    EXPECT_EQ(setups[0].url, server.Url() + "/track1");

    FrameRecorder& callback = callbacks.New();
    ASSERT_EQ(track->StartPlaying(&callback), S_OK);
    ASSERT_EQ(client->PlayMediaSession(session.Get()), S_OK);
    ASSERT_EQ(Sent("PLAY").size(), 1u);
    EXPECT_EQ(Sent("PLAY")[0].Header("Session"), "4711");
    EXPECT_NE(Sent("PLAY")[0].Header("Range").find("npt=0"), std::string::npos);

    UdpSender sender;
    for (uint16_t i = 0; i < 100 && callback.Frames().size() < 3; ++i) {
        sender.Send(port, RtpPacket(97, uint16_t(i + 1), 800u * i, true, std::vector<BYTE>(320, BYTE(i))));
        callback.WaitForFrames(3, std::chrono::milliseconds(20));
    }
    EXPECT_GE(callback.Frames().size(), 3u);

    EXPECT_EQ(client->TeardownMediaSession(session.Get()), S_OK);
    EXPECT_EQ(track->StopPlaying(), S_OK);
    for (int i = 0; i < 100 && Sent("TEARDOWN").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(Sent("TEARDOWN").size(), 1u);
}

TEST_F(ControlTest, SetupPlayAndReceiveInterleavedOverTcp) {
    Open();
    ASSERT_EQ(client->SetupMediaSubsession(track.Get(), 1), S_OK);
    const std::string transport = Sent("SETUP").at(0).Header("Transport");
    EXPECT_NE(transport.find("RTP/AVP/TCP"), std::string::npos) << transport;
    EXPECT_NE(transport.find("interleaved=0-1"), std::string::npos) << transport;

    FrameRecorder& callback = callbacks.New();
    ASSERT_EQ(client->PlayMediaSession(session.Get()), S_OK);
    ASSERT_EQ(track->StartPlaying(&callback), S_OK);
    for (uint16_t i = 0; i < 100 && callback.Frames().size() < 3; ++i) {
        server.SendInterleaved(0, RtpPacket(97, uint16_t(i + 1), 800u * i, true, std::vector<BYTE>(200, BYTE(i))));
        callback.WaitForFrames(3, std::chrono::milliseconds(20));
    }
    const auto frames = callback.Frames();
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(frames[0].data, std::vector<BYTE>(200, BYTE(frames[0].data[0])));
    EXPECT_EQ(track->StopPlaying(), S_OK);
}

TEST_F(ControlTest, RefusedSetupAndPlayAreEFailWithTheirLines) {
    Open();
    SetAnswer("SETUP", [](const Request& r) { return FakeRtspServer::Reply(r, 461, "Unsupported Transport"); });
    SetAnswer("PLAY", [](const Request& r) { return FakeRtspServer::Reply(r, 455, "Method Not Valid in This State"); });
    DebugCapture capture;
    EXPECT_EQ(client->SetupMediaSubsession(track.Get(), 0), E_FAIL);
    auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(
        lines[0], "CClient::SetupMediaSubsession error: failed to setup for audio L16, 461 Unsupported Transport\n");
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(ErrorLinePattern("ClientImpl", 0x80004005))));

    capture.Clear();
    EXPECT_EQ(client->PlayMediaSession(session.Get()), E_FAIL);
    // The track was never set up, so the library's 4-byte packets that open
    // a path through NATs have no destination: the datagram routine reports
    // each one.  They are not the PLAY's lines.
    lines.clear();
    for (const std::string& line : capture.Lines()) {
        if (line.rfind("writeSocket(", 0) != 0) lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "CClient::PlayMediaSession error: failed to play Tarpon test\n");
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(ErrorLinePattern("ClientImpl", 0x80004005))));
}

TEST_F(ControlTest, SetParameterSendsNameAndValue) {
    Open();
    ASSERT_EQ(client->SetupMediaSubsession(track.Get(), 0), S_OK);
    DebugCapture capture;
    Text name("volume"), value("11");
    EXPECT_EQ(client->SetMediaSessionParameter(session.Get(), name, value), S_OK);
    EXPECT_EQ(Sent("SET_PARAMETER").at(0).body, "volume: 11\r\n");
    SetAnswer(
        "SET_PARAMETER", [](const Request& r) { return FakeRtspServer::Reply(r, 451, "Parameter Not Understood"); });
    EXPECT_EQ(client->SetMediaSessionParameter(session.Get(), name, value), S_FALSE);
    EXPECT_EQ(client->SetMediaSessionParameter(session.Get(), nullptr, nullptr), S_FALSE);
    EXPECT_EQ(Sent("SET_PARAMETER").at(2).body, ": \r\n");
    EXPECT_EQ(capture.Lines().size(), 0u);
}

TEST_F(ControlTest, GetParameterValuesFromTheAnswerBody) {
    Open();
    ASSERT_EQ(client->SetupMediaSubsession(track.Get(), 0), S_OK);
    struct Case {
        const char* name;
        const char* body;      // of a 200 answer; null for a 404
        const char* sentBody;  // what the request carries
        HRESULT result;
        const char* value;
    } const cases[] = {
        {"position", "position: 12.5\r\n", "position\r\n", S_OK, "12.5"},
        {"position", "POSITION:\t  7\r\n", "position\r\n", S_OK, "7"},
        {"position", "position42\n", "position\r\n", S_OK, "42"},
        {"position", "speed: 2\r\n", "position\r\n", S_OK, ""},  // not our parameter
        {"position", ": position\r\n", "position\r\n", S_OK, ""},
        {"position", "position: position\r\n", "position\r\n", S_OK, "position"},
        {nullptr, "a: b\r\nc: d\r\n", "", S_OK, "a: b\r\nc: d"},  // no name: the whole body
        {nullptr, ": 5\r\n", "", S_OK, ": 5"},
        // An empty name is still a name: its ':' and blanks go.
        {"", ":\t 5\r\n", "\r\n", S_OK, "5"},
        {"", "a: b\r\n", "\r\n", S_OK, "a: b"},
        {"position", nullptr, "position\r\n", S_FALSE, "404 Not Found"},
    };
    DebugCapture capture;
    for (const Case& c : cases) {
        SetAnswer("GET_PARAMETER", [&](const Request& r) {
            return c.body ? FakeRtspServer::Reply(r, 200, "OK", "Content-Type: text/parameters\r\n", c.body)
                          : FakeRtspServer::Reply(r, 404, "Not Found");
        });
        EXPECT_EQ(GetParameter(c.name, c.result), c.value) << (c.body ? c.body : "404");
        EXPECT_EQ(Sent("GET_PARAMETER").back().body, c.sentBody);
    }
    EXPECT_EQ(capture.Lines().size(), 0u);
}

TEST_F(ControlTest, GetParameterSurvivesAnAuthenticationChallenge) {
    // The request goes out again with credentials after a 401; its body must
    // be the real one both times.
    SetAnswer("GET_PARAMETER", [](const Request& r) {
        if (r.Header("Authorization").empty()) {
            return FakeRtspServer::Reply(
                r, 401, "Unauthorized", "WWW-Authenticate: Digest realm=\"t\", nonce=\"abc\"\r\n");
        }
        return FakeRtspServer::Reply(r, 200, "OK", "", "position: 3\r\n");
    });
    MakeClient();
    const std::string url = "rtsp://user:secret@127.0.0.1:" + std::to_string(server.Port()) + "/stream";
    Text bstrUrl(url.c_str());
    BSTR sdp = nullptr;
    ASSERT_EQ(client->Describe(bstrUrl, &sdp), S_OK);
    session = MakeSession(manager.Get(), Narrow(sdp));
    SysFreeString(sdp);
    track = Tracks(session.Get()).at(0);
    ASSERT_EQ(client->SetupMediaSubsession(track.Get(), 0), S_OK);
    EXPECT_EQ(GetParameter("position", S_OK), "3");
    const auto sent = Sent("GET_PARAMETER");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].body, "position\r\n");
    EXPECT_EQ(sent[1].body, "position\r\n");
    EXPECT_NE(sent[1].Header("Authorization").find("Digest username=\"user\""), std::string::npos);
}

TEST_F(ControlTest, TeardownAfterTheConnectionWasLostIsStillSOk) {
    Open();
    ASSERT_EQ(client->SetupMediaSubsession(track.Get(), 0), S_OK);
    server.CloseConnections();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(client->TeardownMediaSession(session.Get()), S_OK);
}

TEST_F(ControlTest, ATunnellingClientOpensAnHttpTunnelToThePortInItsName) {
    SetAnswer("GET", [](const Request&) { return std::string(FakeRtspServer::kClose); });
    const std::string name = server.Url("tunnel");
    MakeClient(name.c_str(), 1);
    Text url(server.Url().c_str());
    BSTR sdp = reinterpret_cast<BSTR>(0x1);
    EXPECT_EQ(client->Describe(url, &sdp), S_FALSE);  // the fake server refuses the tunnel
    const auto requests = server.Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].Header("Accept"), "application/x-rtsp-tunnelled");
    EXPECT_TRUE(Sent("DESCRIBE").empty());

    // Without a '/' after the port the same text means no tunnel.
    const std::string plain = "rtsp://127.0.0.1:" + std::to_string(server.Port());
    MakeClient(plain.c_str(), 1);
    EXPECT_EQ(client->Describe(url, &sdp), S_OK);
    SysFreeString(sdp);
    EXPECT_EQ(Sent("DESCRIBE").size(), 1u);
}

TEST_F(ControlTest, RequestsBeforeSetupFailWithoutAWord) {
    // The library sends no session request before a SETUP has given it a
    // session; the reason comes back as the value.
    Open();
    DebugCapture capture;
    EXPECT_EQ(GetParameter("position", S_FALSE), "No RTSP session is currently in progress\n");
    EXPECT_EQ(GetParameter(nullptr, S_FALSE), "No RTSP session is currently in progress\n");
    Text name("a"), value("b");
    EXPECT_EQ(client->SetMediaSessionParameter(session.Get(), name, value), S_FALSE);
    EXPECT_TRUE(Sent("GET_PARAMETER").empty());
    EXPECT_EQ(capture.Lines().size(), 0u);
}

TEST_F(ControlTest, ARequestFromACallbackWhileAnotherWaitsIsBusy) {
    Open();
    ASSERT_EQ(client->SetupMediaSubsession(track.Get(), 0), S_OK);
    // The answer to GET_PARAMETER comes only after a frame was delivered, so
    // the frame's Receive runs while the client waits for it.
    std::atomic<bool> frameSeen{false};
    std::atomic<bool> waiting{false};
    SetAnswer("GET_PARAMETER", [&](const Request& r) {
        waiting = true;
        for (int i = 0; i < 1000 && !frameSeen; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return FakeRtspServer::Reply(r, 200, "OK", "", "position: 9\r\n");
    });
    FrameRecorder& callback = callbacks.New();
    IClient* raw = client.Get();
    IMediaSession* rawSession = session.Get();
    std::atomic<HRESULT> nested{S_OK};
    BSTR nestedValue = reinterpret_cast<BSTR>(0x1);
    callback.onReceive = [&] {
        if (frameSeen) return;
        Text name("position");
        nested = raw->GetMediaSessionParameter(rawSession, name, &nestedValue);
        frameSeen = true;
    };
    ASSERT_EQ(track->StartPlaying(&callback), S_OK);
    const uint16_t port = ClientPort(track.Get());
    std::atomic<bool> sending{true};
    // Frames go out only once the request is on its way, so that the first
    // one is delivered while the client waits.
    std::thread sender([&] {
        UdpSender udp;
        for (int i = 0; i < 1000 && sending && !waiting; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        for (uint16_t i = 0; i < 500 && sending && !frameSeen; ++i) {
            udp.Send(port, RtpPacket(97, uint16_t(i + 1), 800u * i, true, std::vector<BYTE>(100, 1)));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    DebugCapture capture;
    EXPECT_EQ(GetParameter("position", S_OK), "9");
    sending = false;
    sender.join();
    EXPECT_TRUE(frameSeen);
    EXPECT_EQ(nested.load(), tarpon::kClientBusy);
    EXPECT_EQ(nestedValue, reinterpret_cast<BSTR>(0x1));
    EXPECT_EQ(capture.Count(ErrorLinePattern("ClientImpl", 0x800700AA)), 1u);
    EXPECT_EQ(track->StopPlaying(), S_OK);
}

TEST_F(ControlTest, ThroughAnHttpTunnelEveryTrackStreamsInterleaved) {
    server.AcceptTunnels();
    const std::string name = server.Url("via-tunnel");
    MakeClient(name.c_str(), 1);
    Open();
    // Asked for UDP, set up over TCP all the same.
    ASSERT_EQ(client->SetupMediaSubsession(track.Get(), 0), S_OK);
    const auto setups = Sent("SETUP");
    ASSERT_EQ(setups.size(), 1u);
    EXPECT_NE(setups[0].Header("Transport").find("RTP/AVP/TCP"), std::string::npos) << setups[0].Header("Transport");
    const auto requests = server.Requests();
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[0].Header("x-sessioncookie"), requests[1].Header("x-sessioncookie"));
    EXPECT_EQ(requests[0].url, "/stream");  // the stream URL's path, not the name's

    FrameRecorder& callback = callbacks.New();
    ASSERT_EQ(client->PlayMediaSession(session.Get()), S_OK);
    ASSERT_EQ(track->StartPlaying(&callback), S_OK);
    for (uint16_t i = 0; i < 100 && callback.Frames().size() < 3; ++i) {
        server.SendInterleaved(0, RtpPacket(97, uint16_t(i + 1), 800u * i, true, std::vector<BYTE>(120, BYTE(i))));
        callback.WaitForFrames(3, std::chrono::milliseconds(20));
    }
    EXPECT_GE(callback.Frames().size(), 3u);
    EXPECT_EQ(client->TeardownMediaSession(session.Get()), S_OK);
    EXPECT_EQ(track->StopPlaying(), S_OK);
}
