// A host that answers a push later (OnAnnounce returns TARPON_S_PUSH_DEFERRED,
// IServerPushDecision::DecidePush answers from another thread): the ANNOUNCE
// waits for the answer and the requests pipelined behind it wait too; a
// refusal ends the push unheard, no answer at all gives 503, and a pusher
// that leaves meanwhile ends the push as a closed connection.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/ClientTestKit.h"
#include "support/HostObjects.h"
#include "support/ServerTestKit.h"

using namespace tarpon_test;
using tarpon::ComPtr;

namespace {

constexpr char kSdp[] =
    "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=x\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:streamid=0\r\n";

int Status(const std::string& answer) {
    return answer.size() > 12 && answer.compare(0, 9, "RTSP/1.0 ") == 0 ? std::atoi(answer.c_str() + 9) : 0;
}

// Defers every announce (or answers answer inside the call, from the loop
// thread, when early is set) and keeps the sessions.
class DeferringHost : public HostObject<IServerPushCB> {
public:
    ComPtr<IServerPushDecision> decision;
    bool early = false;
    HRESULT answer = S_OK;

    HRESULT OnAnnounce(BSTR, BSTR, BSTR, IMediaSession* session) override {
        std::lock_guard<std::mutex> hold(mLock);
        mSessions.push_back(ComPtr<IMediaSession>(session));
        if (early) decision->DecidePush(session, answer);
        return TARPON_S_PUSH_DEFERRED;
    }
    HRESULT OnPushEnded(BSTR, LONG reason) override {
        std::lock_guard<std::mutex> hold(mLock);
        mEnds.push_back(reason);
        return S_OK;
    }
    ComPtr<IMediaSession> Session(size_t i) {
        std::lock_guard<std::mutex> hold(mLock);
        return i < mSessions.size() ? mSessions[i] : ComPtr<IMediaSession>();
    }
    std::vector<LONG> Ends() {
        std::lock_guard<std::mutex> hold(mLock);
        return mEnds;
    }
    void Clear() {
        std::lock_guard<std::mutex> hold(mLock);
        mSessions.clear();
    }

private:
    std::mutex mLock;  // guards the two below
    std::vector<ComPtr<IMediaSession>> mSessions;
    std::vector<LONG> mEnds;
};

class PushDecisions : public ::testing::Test {
protected:
    void SetUp() override {
        mPort = FreePort();
        ASSERT_EQ(mManager->CreateServer(mPort, nullptr, 65, mServer.Receive()), S_OK);
        ASSERT_EQ(mServer->QueryInterface(IServerPush::iid, mPush.ReceiveVoid()), S_OK);
        ASSERT_EQ(mServer->QueryInterface(IServerPushDecision::iid, mHost.decision.ReceiveVoid()), S_OK);
        ASSERT_EQ(mPush->put_PushOptions(TARPON_PUSH_ACCEPT), S_OK);
        ASSERT_EQ(mPush->SetPushCallback(&mHost), S_OK);
    }
    void TearDown() override {
        if (mPush) mPush->SetPushCallback(nullptr);
        mHost.Clear();
        mHost.decision = ComPtr<IServerPushDecision>();
    }
    static std::string Text(const std::string& method, const std::string& url, int cseq, const std::string& headers,
        const std::string& body = "") {
        std::string text = method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" + headers;
        if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        return text + "\r\n" + body;
    }
    std::string Announce(RtspConnection& c, int cseq) {
        return Text("ANNOUNCE", c.Url(), cseq, "Content-Type: application/sdp\r\n", kSdp);
    }
    ULONG Pushes() {
        ULONG count = 0;
        EXPECT_EQ(mPush->get_PushCount(&count), S_OK);
        return count;
    }

    RunningManager mManager;
    ComPtr<IServer> mServer;
    ComPtr<IServerPush> mPush;
    DeferringHost mHost;
    uint16_t mPort = 0;
};

TEST_F(PushDecisions, APusherThatLeavesWhileTheHostDecides) {
    RtspConnection c(mPort, "cam1");
    ASSERT_TRUE(c.Connected());
    const std::string text = Announce(c, 1);
    ASSERT_EQ(send(c.Socket(), text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size()));
    ASSERT_TRUE(WaitUntil([&] { return static_cast<bool>(mHost.Session(0)); }, 3000));
    EXPECT_EQ(c.Drain(std::chrono::milliseconds(300)), 0u);  // nothing answered yet
    EXPECT_EQ(Pushes(), 1u);
    c.Close();
    EXPECT_TRUE(WaitUntil([&] { return mHost.Ends().size() == 1; }, 3000));
    EXPECT_EQ(mHost.Ends(), std::vector<LONG>{TARPON_PUSH_END_CONNECTION});
    // From another thread, as a host's decision comes: too late.
    std::thread([&] { EXPECT_EQ(mHost.decision->DecidePush(mHost.Session(0).Get(), S_OK), S_FALSE); }).join();
}

TEST_F(PushDecisions, PipelinedSetupIsAnsweredAfterTheAcceptedAnnounce) {
    RtspConnection c(mPort, "cam1");
    ASSERT_TRUE(c.Connected());
    const std::string both = Announce(c, 1) + Text("SETUP", c.Url("/streamid=0"), 2,
                                                  "Transport: RTP/AVP/TCP;unicast;interleaved=0-1;mode=record\r\n");
    ASSERT_EQ(send(c.Socket(), both.data(), both.size(), MSG_NOSIGNAL), ssize_t(both.size()));
    ASSERT_TRUE(WaitUntil([&] { return static_cast<bool>(mHost.Session(0)); }, 3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(mHost.decision->DecidePush(mHost.Session(0).Get(), S_OK), S_OK);
    // Both answers, in order, read raw.
    std::string answers;
    ASSERT_TRUE(WaitUntil(
        [&] {
            char bytes[4096];
            const ssize_t n = recv(c.Socket(), bytes, sizeof bytes, MSG_DONTWAIT);
            if (n > 0) answers.append(bytes, size_t(n));
            return answers.find("Transport:") != std::string::npos &&
                   answers.find("\r\n\r\n", answers.find("Transport:")) != std::string::npos;
        },
        3000))
        << answers;
    const size_t second = answers.find("RTSP/1.0", 1);
    ASSERT_NE(second, std::string::npos) << answers;
    EXPECT_EQ(Status(answers), 200) << answers;
    EXPECT_NE(answers.find("CSeq: 1\r\n"), std::string::npos);
    EXPECT_EQ(Status(answers.substr(second)), 200) << answers;
    EXPECT_NE(answers.find("CSeq: 2\r\n", second), std::string::npos) << answers;
    EXPECT_NE(answers.find("interleaved=0-1;mode=record", second), std::string::npos) << answers;
}

TEST_F(PushDecisions, RefusalsEarlyAndLate) {
    struct Case {
        const char* what;
        bool early;
        HRESULT answer;
        int status;
    } cases[] = {
        {"refused later", false, E_ACCESSDENIED, 403},
        {"refused later, another failure", false, E_FAIL, 406},
        {"refused from inside OnAnnounce", true, E_ACCESSDENIED, 403},
        {"accepted from inside OnAnnounce", true, S_OK, 200},
    };
    size_t sessions = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        mHost.early = k.early;
        mHost.answer = k.answer;
        RtspConnection c(mPort, "cam-" + std::to_string(&k - cases));
        ASSERT_TRUE(c.Connected());
        const std::string text = Announce(c, 1);
        ASSERT_EQ(send(c.Socket(), text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size()));
        ASSERT_TRUE(WaitUntil([&] { return static_cast<bool>(mHost.Session(sessions)); }, 3000));
        if (!k.early) {
            EXPECT_EQ(mHost.decision->DecidePush(mHost.Session(sessions).Get(), k.answer), S_OK);
        }
        const std::string answer = c.Send("");
        EXPECT_EQ(Status(answer), k.status) << answer;
        EXPECT_EQ(mHost.decision->DecidePush(mHost.Session(sessions).Get(), S_OK), S_FALSE);
        EXPECT_EQ(Pushes(), k.status == 200 ? 1u : 0u);
        ++sessions;
    }
    // A refused push is not told as ended; the accepted one is, as it goes.
    EXPECT_TRUE(WaitUntil([&] { return mHost.Ends().size() == 1; }, 3000));
    EXPECT_EQ(mHost.Ends(), std::vector<LONG>{TARPON_PUSH_END_CONNECTION});
    EXPECT_EQ(mHost.decision->DecidePush(nullptr, S_OK), E_POINTER);
}

TEST_F(PushDecisions, NoAnswerGives503) {
    RtspConnection c(mPort, "cam1");
    ASSERT_TRUE(c.Connected());
    const std::string text = Announce(c, 1);
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(send(c.Socket(), text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size()));
    std::string answer;
    ASSERT_TRUE(WaitUntil(
        [&] {
            char bytes[4096];
            const ssize_t n = recv(c.Socket(), bytes, sizeof bytes, MSG_DONTWAIT);
            if (n > 0) answer.append(bytes, size_t(n));
            return answer.find("\r\n\r\n") != std::string::npos;
        },
        int(TARPON_PUSH_DECISION_MS) + 3000));
    EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(TARPON_PUSH_DECISION_MS - 100));
    EXPECT_EQ(Status(answer), 503) << answer;
    EXPECT_EQ(mHost.Ends(), std::vector<LONG>{TARPON_PUSH_END_TIMEOUT});
    EXPECT_EQ(Pushes(), 0u);
    EXPECT_EQ(mHost.decision->DecidePush(mHost.Session(0).Get(), S_OK), S_FALSE);
}

}  // namespace
