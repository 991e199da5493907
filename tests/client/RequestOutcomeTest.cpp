// IClientStatus: what each kind of failed request comes to, against
// scripted servers that refuse, reset, stay silent or answer late, and
// requests bounded by the client's timeout.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

#include "support/ClientTestKit.h"

using namespace tarpon_test;
using Request = FakeRtspServer::Request;
using Clock = std::chrono::steady_clock;

namespace {

struct OutcomeTest : ::testing::Test {
    // Answers by method; a method without one gets DefaultAnswer.
    AnswersByMethod answers{[this](const Request& r) { return DefaultAnswer(r); }};
    FakeRtspServer server{[this](const Request& r) { return answers(r); }};
    RunningManager manager;
    ComPtr<IClient> client;
    ComPtr<IClientStatus> status;
    ComPtr<IMediaSession> session;
    ComPtr<IMediaSubsession> track;

    void SetUp() override {
        Text name("tarpon-test");
        ASSERT_EQ(manager->CreateClient(name, 0, client.Receive()), S_OK);
        ASSERT_EQ(client->QueryInterface(IClientStatus::iid, status.ReceiveVoid()), S_OK);
    }
    std::string DefaultAnswer(const Request& r) {
        if (r.method == "DESCRIBE") {
            return FakeRtspServer::Reply(r, 200, "OK", "Content-Type: application/sdp\r\n", AudioSdp());
        }
        if (r.method == "SETUP") {
            return FakeRtspServer::Reply(r, 200, "OK",
                "Transport: " + r.Header("Transport") +
                    ";server_port=6970-6971\r\n"
                    "Session: 4711\r\n");
        }
        return FakeRtspServer::Reply(r, 200, "OK", "Session: 4711\r\n");
    }
    void SetAnswer(const std::string& method, AnswersByMethod::Answer f) { answers.Set(method, std::move(f)); }
    HRESULT Describe(const std::string& url) {
        Text text(url.c_str());
        BSTR sdp = reinterpret_cast<BSTR>(0x1);
        const HRESULT hr = client->Describe(text, &sdp);
        if (hr == S_OK) {
            if (!session) session = MakeSession(manager.Get(), Narrow(sdp));
            SysFreeString(sdp);
        } else {
            EXPECT_EQ(sdp, reinterpret_cast<BSTR>(0x1));
        }
        return hr;
    }
    void Open() {
        ASSERT_EQ(Describe(server.Url()), S_OK);
        ASSERT_TRUE(session);
        track = Tracks(session.Get()).at(0);
        ASSERT_EQ(client->SetupMediaSubsession(track.Get(), 0), S_OK);
    }
};

}  // namespace

TEST_F(OutcomeTest, BeforeAnyRequestNothingIsReported) {
    const Outcome o = LastResult(client.Get());
    EXPECT_EQ(o.outcome, S_OK);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.reason, "(null)");
    ULONG timeout = 7;
    EXPECT_EQ(status->get_RequestTimeout(&timeout), S_OK);
    EXPECT_EQ(timeout, 0u);
    EXPECT_EQ(status->GetLastResult(nullptr, nullptr, nullptr), S_OK);
}

TEST_F(OutcomeTest, EachKindOfDescribeFailureHasItsOwnCode) {
    SetAnswer("DESCRIBE", [](const Request& r) {
        if (r.url.find("/missing") != std::string::npos) return FakeRtspServer::Reply(r, 404, "Stream Not Found");
        if (r.url.find("/locked") != std::string::npos) {
            return FakeRtspServer::Reply(
                r, 401, "Unauthorized", "WWW-Authenticate: Digest realm=\"t\", nonce=\"n\"\r\n");
        }
        if (r.url.find("/reset") != std::string::npos) return std::string(FakeRtspServer::kClose);
        return FakeRtspServer::Reply(r, 200, "OK", "Content-Type: application/sdp\r\n", AudioSdp());
    });
    const std::string refused = "rtsp://127.0.0.1:" + std::to_string(FreePort()) + "/x";
    struct Case {
        std::string url;
        HRESULT result;
        HRESULT outcome;
        LONG status;
        const char* reason;  // null: any non-empty text
    } const cases[] = {
        {server.Url("missing"), S_FALSE, TARPON_E_RTSP_STATUS, 404, "Stream Not Found"},
        {server.Url("locked"), S_FALSE, TARPON_E_RTSP_STATUS, 401, "Unauthorized"},
        {server.Url("reset"), S_FALSE, TARPON_E_CONNECTION_RESET, 0, nullptr},
        {refused, S_FALSE, TARPON_E_CONNECTION_REFUSED, 0, nullptr},
        {"rtsp://no-such-host.invalid/x", S_FALSE, TARPON_E_HOST_NOT_FOUND, 0, nullptr},
        {"http://127.0.0.1:" + std::to_string(server.Port()) + "/x", S_FALSE, TARPON_E_NOT_RTSP, 0, nullptr},
        {"just some words", S_FALSE, TARPON_E_MALFORMED_URL, 0, nullptr},
        {"rtsp://:554/x", S_FALSE, TARPON_E_MALFORMED_URL, 0, nullptr},
        {"", S_FALSE, TARPON_E_MALFORMED_URL, 0, nullptr},
        {server.Url("fine"), S_OK, S_OK, 200, "(null)"},
    };
    for (const Case& c : cases) {
        // A fresh client each time: a failed connection is not reused.
        Text name("tarpon-test");
        ASSERT_EQ(manager->CreateClient(name, 0, client.Receive()), S_OK);
        EXPECT_EQ(Describe(c.url), c.result) << c.url;
        const Outcome o = LastResult(client.Get());
        EXPECT_EQ(o.outcome, c.outcome) << c.url << std::hex << " got 0x" << unsigned(o.outcome) << " " << o.reason;
        EXPECT_EQ(o.status, c.status) << c.url;
        if (c.reason != nullptr) {
            EXPECT_EQ(o.reason, c.reason) << c.url;
        } else {
            EXPECT_FALSE(o.reason.empty() || o.reason == "(null)") << c.url;
        }
    }
}

TEST_F(OutcomeTest, ControlRequestsReportTheServersStatus) {
    Open();
    SetAnswer("PLAY", [](const Request& r) { return FakeRtspServer::Reply(r, 455, "Method Not Valid in This State"); });
    SetAnswer(
        "SET_PARAMETER", [](const Request& r) { return FakeRtspServer::Reply(r, 451, "Parameter Not Understood"); });
    SetAnswer("GET_PARAMETER", [](const Request& r) { return FakeRtspServer::Reply(r, 200, "OK", "", "a: 1\r\n"); });
    SetAnswer("TEARDOWN", [](const Request& r) { return FakeRtspServer::Reply(r, 454, "Session Not Found"); });

    EXPECT_EQ(client->PlayMediaSession(session.Get()), E_FAIL);
    Outcome o = LastResult(client.Get());
    EXPECT_EQ(o.outcome, TARPON_E_RTSP_STATUS);
    EXPECT_EQ(o.status, 455);
    EXPECT_EQ(o.reason, "Method Not Valid in This State");

    Text name("a"), value("2");
    EXPECT_EQ(client->SetMediaSessionParameter(session.Get(), name, value), S_FALSE);
    o = LastResult(client.Get());
    EXPECT_EQ(o.status, 451);
    EXPECT_EQ(o.reason, "Parameter Not Understood");

    BSTR got = nullptr;
    EXPECT_EQ(client->GetMediaSessionParameter(session.Get(), name, &got), S_OK);
    SysFreeString(got);
    o = LastResult(client.Get());
    EXPECT_EQ(o.outcome, S_OK);
    EXPECT_EQ(o.status, 200);
    EXPECT_EQ(o.reason, "(null)");

    EXPECT_EQ(status->TeardownMediaSessionAndWait(session.Get()), S_FALSE);
    o = LastResult(client.Get());
    EXPECT_EQ(o.status, 454);
    EXPECT_EQ(o.reason, "Session Not Found");
    SetAnswer("TEARDOWN", [](const Request& r) { return FakeRtspServer::Reply(r, 200, "OK"); });
    EXPECT_EQ(status->TeardownMediaSessionAndWait(session.Get()), S_OK);

    // A refused SETUP, and a SETUP whose connection the server drops.
    SetAnswer("SETUP", [](const Request& r) { return FakeRtspServer::Reply(r, 461, "Unsupported Transport"); });
    EXPECT_EQ(client->SetupMediaSubsession(track.Get(), 1), E_FAIL);
    o = LastResult(client.Get());
    EXPECT_EQ(o.status, 461);
    EXPECT_EQ(o.reason, "Unsupported Transport");
    SetAnswer("SETUP", [](const Request&) { return std::string(FakeRtspServer::kClose); });
    EXPECT_EQ(client->SetupMediaSubsession(track.Get(), 1), E_FAIL);
    EXPECT_EQ(LastResult(client.Get()).outcome, TARPON_E_CONNECTION_RESET);
}

TEST_F(OutcomeTest, ASilentServerTimesOutWithinTheSetTime) {
    Open();
    // Every request below is met with silence.
    for (const char* method : {"DESCRIBE", "SETUP", "PLAY", "SET_PARAMETER", "GET_PARAMETER", "TEARDOWN"}) {
        SetAnswer(method, [](const Request&) { return std::string(); });
    }
    const ULONG timeoutMs = 800;
    ASSERT_EQ(status->put_RequestTimeout(timeoutMs), S_OK);
    ULONG readBack = 0;
    EXPECT_EQ(status->get_RequestTimeout(&readBack), S_OK);
    EXPECT_EQ(readBack, timeoutMs);

    Text name("a"), value("b");
    BSTR got = reinterpret_cast<BSTR>(0x1);
    const std::vector<std::pair<const char*, std::function<HRESULT()>>> requests = {
        {"DESCRIBE", [&] { return Describe(server.Url()); }},
        {"SETUP", [&] { return client->SetupMediaSubsession(track.Get(), 0); }},
        {"PLAY", [&] { return client->PlayMediaSession(session.Get()); }},
        {"SET_PARAMETER", [&] { return client->SetMediaSessionParameter(session.Get(), name, value); }},
        {"GET_PARAMETER", [&] { return client->GetMediaSessionParameter(session.Get(), name, &got); }},
        {"TEARDOWN", [&] { return status->TeardownMediaSessionAndWait(session.Get()); }},
    };
    for (const auto& request : requests) {
        const auto started = Clock::now();
        EXPECT_EQ(request.second(), TARPON_E_TIMEOUT) << request.first;
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        EXPECT_GE(seconds, timeoutMs / 1000.0 - 0.5) << request.first;
        EXPECT_LE(seconds, timeoutMs / 1000.0 + 0.5) << request.first;
        const Outcome o = LastResult(client.Get());
        EXPECT_EQ(o.outcome, TARPON_E_TIMEOUT) << request.first;
        EXPECT_EQ(o.status, 0) << request.first;
        EXPECT_EQ(o.reason, "No answer within the request timeout") << request.first;
    }
    EXPECT_EQ(got, reinterpret_cast<BSTR>(0x1));
}

TEST_F(OutcomeTest, ALateAnswerIsDroppedAndTheNextRequestGetsItsOwn) {
    Open();
    std::atomic<int> calls{0};
    // The first GET_PARAMETER is answered only after the client gave up, just
    // before the second one arrives; the second gets its own answer.
    std::string held;
    std::mutex heldLock;
    SetAnswer("GET_PARAMETER", [&](const Request& r) {
        if (calls++ == 0) {
            std::lock_guard<std::mutex> lock(heldLock);
            held = FakeRtspServer::Reply(r, 200, "OK", "", "p: stale\r\n");
            return std::string();
        }
        std::lock_guard<std::mutex> lock(heldLock);
        return held + FakeRtspServer::Reply(r, 200, "OK", "", "p: fresh\r\n");
    });
    ASSERT_EQ(status->put_RequestTimeout(300), S_OK);
    Text name("p");
    BSTR value = nullptr;
    EXPECT_EQ(client->GetMediaSessionParameter(session.Get(), name, &value), TARPON_E_TIMEOUT);
    ASSERT_EQ(status->put_RequestTimeout(0), S_OK);
    EXPECT_EQ(client->GetMediaSessionParameter(session.Get(), name, &value), S_OK);
    EXPECT_EQ(Narrow(value), "fresh");
    SysFreeString(value);
    // The server thread runs answers under their lock: once this returns it
    // no longer touches the locals above.
    SetAnswer("GET_PARAMETER", [](const Request& r) { return FakeRtspServer::Reply(r, 200, "OK"); });
}

TEST_F(OutcomeTest, AStopFromAnotherThreadEndsAWaitingRequest) {
    Open();
    SetAnswer("GET_PARAMETER", [](const Request&) { return std::string(); });
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        manager->Stop();
    });
    Text name("p");
    BSTR value = reinterpret_cast<BSTR>(0x1);
    const auto started = Clock::now();
    EXPECT_EQ(client->GetMediaSessionParameter(session.Get(), name, &value), TARPON_E_CANCELLED);
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(2));
    stopper.join();
    EXPECT_EQ(value, reinterpret_cast<BSTR>(0x1));
    ASSERT_EQ(manager->Run(), S_OK);
    EXPECT_EQ(LastResult(client.Get()).outcome, TARPON_E_CANCELLED);
    EXPECT_EQ(LastResult(client.Get()).reason, "The manager was stopped");
}

// Every way a DESCRIBE can end gets a reason text that matches its outcome
// (never a note left over from an earlier step): the URL's own faults, a
// connection refused or reset, an answer larger than the client's buffer, a
// redirect loop (stopped after a few, with the status of the redirects), a
// status line that is no RTSP status line, a line that is no status line at
// all (said at once, not at the timeout), an error answer and a 2xx one.
TEST_F(OutcomeTest, EveryOutcomeHasItsOwnReasonText) {
    SetAnswer("DESCRIBE", [this](const Request& r) {
        if (r.url.find("/large") != std::string::npos) {
            return FakeRtspServer::Reply(r, 200, "OK",
                "Content-Type: application/sdp\r\nX-Pad: " + std::string(30000, 'p') + "\r\n", AudioSdp());
        }
        if (r.url.find("/loop") != std::string::npos) {
            return FakeRtspServer::Reply(r, 301, "Moved Permanently", "Location: " + server.Url("loop") + "\r\n");
        }
        if (r.url.find("/found") != std::string::npos) {
            return FakeRtspServer::Reply(r, 302, "Found", "Location: " + server.Url("found") + "\r\n");
        }
        if (r.url.find("/garbage") != std::string::npos) return std::string("garbage\r\n\r\n");
        if (r.url.find("/http") != std::string::npos) return std::string("HTTP/1.1 200 OK\r\nCSeq: 2\r\n\r\n");
        if (r.url.find("/missing") != std::string::npos) return FakeRtspServer::Reply(r, 404, "Stream Not Found");
        if (r.url.find("/reset") != std::string::npos) return std::string(FakeRtspServer::kClose);
        if (r.url.find("/silent") != std::string::npos) return std::string();
        return FakeRtspServer::Reply(r, 200, "OK", "Content-Type: application/sdp\r\n", AudioSdp());
    });
    const std::string refused = "rtsp://127.0.0.1:" + std::to_string(FreePort()) + "/x";
    struct Case {
        std::string url;
        HRESULT outcome;
        LONG status;
        std::string reason;  // the whole text, or its start when it ends in '*'
    } const cases[] = {
        {"just some words", TARPON_E_MALFORMED_URL, 0, "The URL is not of the form rtsp://host[:port]/path"},
        {"", TARPON_E_MALFORMED_URL, 0, "The URL is not of the form rtsp://host[:port]/path"},
        {"http://127.0.0.1:" + std::to_string(server.Port()) + "/x", TARPON_E_NOT_RTSP, 0,
            "The URL is not an rtsp:// URL"},
        {"rtsp://no-such-host.invalid/x", TARPON_E_HOST_NOT_FOUND, 0,
            "Failed to find network address for \"no-such-host.invalid\""},
        {refused, TARPON_E_CONNECTION_REFUSED, 0, "*Connection refused"},
        {server.Url("reset"), TARPON_E_CONNECTION_RESET, 0, "The connection was closed before the answer came"},
        {server.Url("large"), TARPON_E_ANSWER_TOO_LARGE, 0, "The server's answer is larger than 20000 bytes"},
        {server.Url("loop"), TARPON_E_RTSP_STATUS, 301, "Redirected too many times (5)"},
        {server.Url("found"), TARPON_E_RTSP_STATUS, 302, "Redirected too many times (5)"},
        {server.Url("http"), TARPON_E_NOT_RTSP_ANSWER, 0, "The server's answer is not an RTSP answer*"},
        {server.Url("garbage"), TARPON_E_NOT_RTSP_ANSWER, 0,
            "The server's answer is not an RTSP answer (it begins \"garbage\")"},
        {server.Url("silent"), TARPON_E_TIMEOUT, 0, "No answer within the request timeout"},
        {server.Url("missing"), TARPON_E_RTSP_STATUS, 404, "Stream Not Found"},
        {server.Url("fine"), S_OK, 200, "(null)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        Text name("tarpon-test");
        ASSERT_EQ(manager->CreateClient(name, 0, client.Receive()), S_OK);
        ComPtr<IClientStatus> limits;
        ASSERT_EQ(client->QueryInterface(IClientStatus::iid, limits.ReceiveVoid()), S_OK);
        ASSERT_EQ(limits->put_RequestTimeout(2000), S_OK);
        const HRESULT hr = Describe(c.url);
        // Timed-out and cancelled requests return their code; the others S_FALSE.
        EXPECT_EQ(hr, c.outcome == S_OK ? S_OK : c.outcome == TARPON_E_TIMEOUT ? TARPON_E_TIMEOUT : S_FALSE);
        const Outcome o = LastResult(client.Get());
        EXPECT_EQ(o.outcome, c.outcome) << std::hex << "0x" << unsigned(o.outcome) << " " << o.reason;
        EXPECT_EQ(o.status, c.status);
        if (!c.reason.empty() && c.reason.back() == '*') {
            EXPECT_EQ(o.reason.rfind(c.reason.substr(0, c.reason.size() - 1), 0), 0u) << o.reason;
        } else if (!c.reason.empty() && c.reason[0] == '*') {
            EXPECT_NE(o.reason.find(c.reason.substr(1)), std::string::npos) << o.reason;
        } else {
            EXPECT_EQ(o.reason, c.reason);
        }
    }
    // The redirect loop stopped: a handful of DESCRIBEs, not thousands.
    size_t loops = 0;
    size_t founds = 0;
    for (const Request& r : server.Requests()) {
        loops += r.url.find("/loop") != std::string::npos;
        founds += r.url.find("/found") != std::string::npos;
    }
    EXPECT_LE(loops, 6u);
    EXPECT_LE(founds, 6u);
}
