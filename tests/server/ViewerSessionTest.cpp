// Viewer sessions on a server: every SETUP checked against the user table,
// join and leave notifications with the viewer's digest user name and
// address, the keep-alive answers, the stream-mode lines, and a viewer that
// stops reading its interleaved connection.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/ioctl.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>

#include <DigestAuthentication.hh>

#include "support/DebugCapture.h"
#include "support/HostObjects.h"
#include "support/ServerTestKit.h"

using namespace tarpon_test;

namespace {

// The host's viewer callback: records what it hears.
class ViewerLog : public HostObject<IServerMediaSessionCB, IServerMediaSessionViewerCB> {
public:
    struct Event {
        std::string kind;
        std::string user;
        ULONG address;
        std::string addressText = std::string();  // the viewer events only
        ULONG sessionId = 0;                      // the viewer events only
    };
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IServerMediaSessionAddressCB::iid) ++mAddressQueries;
        if (riid == IServerMediaSessionViewerCB::iid) ++mViewerQueries;
        if (riid == IServerMediaSessionViewerCB::iid && !mAnswersViewers) {
            if (ppv != nullptr) *ppv = nullptr;
            return E_NOINTERFACE;
        }
        return HostObject::QueryInterface(riid, ppv);
    }
    HRESULT OnJoinSession(BSTR userName, ULONG clientAddress) override {
        return Record("join", userName, clientAddress);
    }
    HRESULT OnLeaveSession(BSTR userName, ULONG clientAddress) override {
        return Record("leave", userName, clientAddress);
    }
    HRESULT OnViewerJoined(ULONG sessionId, BSTR address, BSTR userName) override {
        return RecordViewer("viewer-join", sessionId, address, userName);
    }
    HRESULT OnViewerLeft(ULONG sessionId, BSTR address, BSTR userName) override {
        return RecordViewer("viewer-leave", sessionId, address, userName);
    }
    HRESULT OnSetParameter(BSTR, BSTR) override { return Record("set", nullptr, 0); }
    HRESULT OnGetParameter(BSTR, BSTR*) override { return Record("get", nullptr, 0); }

    std::vector<Event> Events() {
        std::lock_guard<std::mutex> g(mLock);
        return mEvents;
    }
    size_t Count(const std::string& kind) {
        size_t n = 0;
        for (const Event& e : Events()) n += e.kind == kind;
        return n;
    }
    // Whether the log answers for IServerMediaSessionViewerCB (set before use).
    bool mAnswersViewers = false;
    // How often the module asked for each optional callback.
    std::atomic<int> mAddressQueries{0};
    std::atomic<int> mViewerQueries{0};

private:
    HRESULT RecordViewer(const char* kind, ULONG sessionId, BSTR address, BSTR user) {
        std::lock_guard<std::mutex> g(mLock);
        mEvents.push_back({kind, user == nullptr ? "(null)" : Narrow(user), 0,
            address == nullptr ? "(null)" : Narrow(address), sessionId});
        return S_OK;
    }
    HRESULT Record(const char* kind, BSTR user, ULONG address) {
        std::lock_guard<std::mutex> g(mLock);
        mEvents.push_back({kind, user == nullptr ? "(null)" : Narrow(user), address});
        return E_FAIL;  // ignored by the server
    }
    std::mutex mLock;  // guards mEvents
    std::vector<Event> mEvents;
};

// A host that also hears refused logins (IServerMediaSessionLoginCB).
class LoginLog : public HostObject<IServerMediaSessionCB, IServerMediaSessionLoginCB> {
public:
    struct Refusal {
        std::string user;
        std::string address;
    };
    HRESULT OnJoinSession(BSTR, ULONG) override { return S_OK; }
    HRESULT OnLeaveSession(BSTR, ULONG) override { return S_OK; }
    HRESULT OnSetParameter(BSTR, BSTR) override { return E_NOTIMPL; }
    HRESULT OnGetParameter(BSTR, BSTR*) override { return E_NOTIMPL; }
    HRESULT OnLoginRefused(BSTR userName, BSTR address) override {
        std::lock_guard<std::mutex> g(mLock);
        mRefusals.push_back(
            {userName == nullptr ? "(null)" : Narrow(userName), address == nullptr ? "(null)" : Narrow(address)});
        return E_FAIL;  // ignored by the server
    }
    std::vector<Refusal> Refusals() {
        std::lock_guard<std::mutex> g(mLock);
        return mRefusals;
    }

private:
    std::mutex mLock;  // guards mRefusals
    std::vector<Refusal> mRefusals;
};

// A host that lets its stream go, or changes its callback, from inside its
// own join notification, or holds the notification open until released.
class ReentrantViewerLog : public ViewerLog {
public:
    IServerMediaSession* stream = nullptr;   // owns the host's last reference until the join
    std::atomic<ULONG> refsAfterRelease{0};  // this callback's count just after that Release
    std::atomic<bool> holdJoin{false};
    std::atomic<bool> joinRunning{false};
    std::atomic<bool> letJoinEnd{false};

    HRESULT OnJoinSession(BSTR userName, ULONG clientAddress) override {
        if (stream != nullptr) {
            stream->Release();
            stream = nullptr;
            refsAfterRelease = mRefs.load();
        }
        joinRunning = true;
        while (holdJoin && !letJoinEnd) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return ViewerLog::OnJoinSession(userName, clientAddress);
    }
};

std::string DigestHeader(const std::string& user, const std::string& password, const std::string& challenge,
    const std::string& method, const std::string& url) {
    std::smatch realm, nonce;
    std::regex_search(challenge, realm, std::regex("realm=\"([^\"]*)\""));
    std::regex_search(challenge, nonce, std::regex("nonce=\"([^\"]*)\""));
    Authenticator auth(user.c_str(), password.c_str());
    auth.setRealmAndNonce(realm[1].str().c_str(), nonce[1].str().c_str());
    const char* response = auth.computeDigestResponse(method.c_str(), url.c_str());
    std::string header = "Authorization: Digest username=\"" + user + "\", realm=\"" + realm[1].str() + "\", nonce=\"" +
                         nonce[1].str() + "\", uri=\"" + url + "\", response=\"" + response + "\"\r\n";
    auth.reclaimDigestResponse(response);
    return header;
}

std::string NamedOnly(const std::string& user) {
    return "Authorization: Digest username=\"" + user + "\", realm=\"r\", nonce=\"n\", uri=\"u\", response=\"x\"\r\n";
}

const char* kUdpTransport = "Transport: RTP/AVP;unicast;client_port=40000-40001\r\n";
const char* kTcpTransport = "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n";

ULONG Loopback() {
    const uint8_t bytes[4] = {127, 0, 0, 1};
    ULONG v;
    std::memcpy(&v, bytes, 4);
    return v;
}

class ViewerSessions : public ::testing::Test {
protected:
    // A server with stream "live" of one H.264 track, or two tracks.
    void Start(bool withUsers, bool twoTracks = false) {
        if (withUsers) {
            Text realm("Tarpon test"), user("viewer"), password("s3cret");
            ASSERT_EQ(mManager->CreateUserAuthenticationDatabase(realm, &mUsers), S_OK);
            ASSERT_EQ(mUsers->AddUserRecord(user, password), S_OK);
        }
        for (int attempt = 0; attempt < 5 && mServer == nullptr; ++attempt) {
            mPort = FreePort();
            mManager->CreateServer(mPort, mUsers, mReclamationSeconds, &mServer);
        }
        ASSERT_NE(mServer, nullptr);
        Text name("live"), info("viewer test"), description("viewer test");
        ASSERT_EQ(mManager->CreateServerMediaSession(name, info, description, &mSession), S_OK);
        ASSERT_EQ(mSession->SetCallback(&mLog), S_OK);
        Text format("H264");
        ASSERT_EQ(mManager->CreateServerVideoSubsession(0, 320, 240, 90000, format, 0, 500, &mVideo), S_OK);
        ASSERT_EQ(mSession->AddSubsession(mVideo), S_OK);
        if (twoTracks) {
            ASSERT_EQ(mManager->CreateServerAACSubsession(0, 2, 4, 2, 0, 64, &mAudio), S_OK);
            ASSERT_EQ(mSession->AddSubsession(mAudio), S_OK);
        }
        ASSERT_EQ(mServer->AddServerMediaSession(mSession), S_OK);
        static const std::vector<std::vector<Bytes>> clip = GroupAccessUnits(MakeH264Clip(mDir, 320, 240, 25));
        ASSERT_FALSE(clip.empty());
        mClip = clip;
        mFeeders.push_back(std::make_unique<Feeder>(mVideo, 40, [](size_t i) { return clip[i % clip.size()]; }));
    }
    void TearDown() override {
        mFeeders.clear();
        if (mServer != nullptr) mServer->Release();
        if (mSession != nullptr) mSession->Release();
        if (mVideo != nullptr) mVideo->Release();
        if (mAudio != nullptr) mAudio->Release();
        if (mUsers != nullptr) mUsers->Release();
    }
    // DESCRIBE (with credentials when the server asks) and the track URLs.
    std::vector<std::string> TrackUrls(RtspConnection& c, std::string* auth = nullptr) {
        std::string answer = c.Request("DESCRIBE", c.Url(), "Accept: application/sdp\r\n");
        if (answer.rfind("RTSP/1.0 401", 0) == 0 && auth != nullptr) {
            mChallenge = answer;
            *auth = DigestHeader("viewer", "s3cret", answer, "DESCRIBE", c.Url());
            answer = c.Request("DESCRIBE", c.Url(), "Accept: application/sdp\r\n" + *auth);
        }
        return RtspConnection::TrackUrls(answer, c.Url());
    }

    RunningManager mManager;
    TempDir mDir;
    ViewerLog mLog;
    unsigned short mPort = 0;
    ULONG mReclamationSeconds = 0;
    IUserAuthenticationDatabase* mUsers = nullptr;
    IServer* mServer = nullptr;
    IServerMediaSession* mSession = nullptr;
    IServerMediaSubsession* mVideo = nullptr;
    IServerMediaSubsession* mAudio = nullptr;
    std::vector<std::unique_ptr<Feeder>> mFeeders;
    std::string mChallenge;
    std::vector<std::vector<Bytes>> mClip;
};

}  // namespace

TEST_F(ViewerSessions, AConnectionIsAnnouncedAndANamedViewerJoinsAndLeavesWithItsAddress) {
    DebugCapture capture;
    Start(false);
    RtspConnection c(mPort);
    ASSERT_TRUE(c.Connected());
    const std::vector<std::string> tracks = TrackUrls(c);
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(capture.Count("RTSPClientSession: -?[0-9]+, TCP\n"), 1u);
    EXPECT_EQ(capture.Count("RTSPClientSession: -?[0-9]+, local: 127\\.0\\.0\\.1:" + std::to_string(mPort) + "\n"), 1u);
    EXPECT_EQ(capture.Count("RTSPClientSession: -?[0-9]+, peer: 127\\.0\\.0\\.1:[0-9]+\n"), 1u);

    const std::string setup = c.Request("SETUP", tracks[0], std::string(kUdpTransport) + NamedOnly("alice"));
    ASSERT_EQ(setup.rfind("RTSP/1.0 200", 0), 0u) << setup;
    c.KeepSession(setup);
    EXPECT_EQ(capture.Count("\\[LiveMedia\\] unicast stream mode on UDP\n"), 1u);
    ASSERT_TRUE(WaitUntil([&] { return mLog.Count("join") == 1; }, 2000));
    auto events = mLog.Events();
    EXPECT_EQ(events[0].user, "alice");
    EXPECT_EQ(events[0].address, Loopback());
    ASSERT_EQ(c.Request("PLAY", c.Url("/")).rfind("RTSP/1.0 200", 0), 0u);
    ASSERT_TRUE(WaitUntil(
        [&] {
            tagSOURCE_INFO info{};
            mVideo->get_SourceInfo(&info);
            return info.mNumClients == 1;
        },
        3000));

    // The viewer goes away without TEARDOWN: it is reported gone, once, and
    // its UDP stream stops.
    c.Close();
    ASSERT_TRUE(WaitUntil([&] { return mLog.Count("leave") == 1; }, 3000));
    events = mLog.Events();
    EXPECT_EQ(events.back().user, "alice");
    EXPECT_EQ(events.back().address, Loopback());
    EXPECT_TRUE(WaitUntil(
        [&] {
            tagSOURCE_INFO info{};
            mVideo->get_SourceInfo(&info);
            return info.mNumClients == 0;
        },
        3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(mLog.Count("leave"), 1u);
}

TEST_F(ViewerSessions, WhatTheHeaderSaysDecidesTheNotifications) {
    Start(false);
    struct Case {
        const char* name;
        std::string header;
        size_t joins;
        std::string user;
        size_t leaves;
    };
    const Case cases[] = {
        {"no header", "", 0, "", 0},
        {"lower-case header", "authorization: digest username=\"bob\"\r\n", 1, "bob", 1},
        // A viewer reported with an empty name is reported gone as well.
        {"UserName is not username", "Authorization: Digest UserName=\"carl\"\r\n", 1, "", 1},
        {"unquoted algorithm first", "Authorization: Digest algorithm=MD5, username=\"dora\"\r\n", 1, "", 1},
        {"empty username", "Authorization: Digest username=\"\"\r\n", 1, "", 1},
        {"no parameters", "Authorization: Digest \r\n", 1, "", 1},
        {"realm, username, nonce", "Authorization: Digest realm=\"r\", username=\"emil\", nonce=\"n\"\r\n", 1, "emil",
            1},
    };
    for (const Case& k : cases) {
        const size_t joinsBefore = mLog.Count("join"), leavesBefore = mLog.Count("leave");
        {
            RtspConnection c(mPort);
            const std::vector<std::string> tracks = TrackUrls(c);
            ASSERT_EQ(tracks.size(), 1u) << k.name;
            const std::string setup = c.Request("SETUP", tracks[0], kUdpTransport + k.header);
            EXPECT_EQ(setup.rfind("RTSP/1.0 200", 0), 0u) << k.name << ": " << setup;
            c.KeepSession(setup);
            EXPECT_EQ(c.Request("TEARDOWN", c.Url("/")).rfind("RTSP/1.0 200", 0), 0u) << k.name;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto events = mLog.Events();
        EXPECT_EQ(mLog.Count("join") - joinsBefore, k.joins) << k.name;
        EXPECT_EQ(mLog.Count("leave") - leavesBefore, k.leaves) << k.name;
        if (k.joins > 0) {
            for (auto it = events.rbegin(); it != events.rend(); ++it) {
                if (it->kind == "join") {
                    EXPECT_EQ(it->user, k.user) << k.name;
                    break;
                }
            }
        }
    }
    EXPECT_EQ(mLog.Count("get") + mLog.Count("set"), 0u);
}

TEST_F(ViewerSessions, EachTrackSetupJoinsAndTheSessionLeavesOnce) {
    DebugCapture capture;
    Start(false, true);
    RtspConnection c(mPort);
    const std::vector<std::string> tracks = TrackUrls(c);
    ASSERT_EQ(tracks.size(), 2u);
    std::string setup = c.Request("SETUP", tracks[0], std::string(kTcpTransport) + NamedOnly("fay"));
    ASSERT_EQ(setup.rfind("RTSP/1.0 200", 0), 0u) << setup;
    c.KeepSession(setup);
    setup = c.Request("SETUP", tracks[1], "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n" + NamedOnly("fay"));
    ASSERT_EQ(setup.rfind("RTSP/1.0 200", 0), 0u) << setup;
    EXPECT_EQ(capture.Count("\\[LiveMedia\\] unicast stream mode on TCP\n"), 2u);
    EXPECT_EQ(capture.Count("\\[LiveMedia\\] unicast stream mode on (UDP|RAW UDP)\n"), 0u);
    // A track the stream does not have: the library's error, and still a join.
    const std::string missing = c.Request("SETUP", c.Url("/track9"), std::string(kTcpTransport) + NamedOnly("fay"));
    EXPECT_EQ(missing.rfind("RTSP/1.0 404", 0), 0u) << missing;
    EXPECT_EQ(capture.Count("\\[LiveMedia\\] unicast stream mode on TCP\n"), 2u);
    ASSERT_TRUE(WaitUntil([&] { return mLog.Count("join") == 3; }, 2000));
    EXPECT_EQ(c.Request("TEARDOWN", c.Url("/")).rfind("RTSP/1.0 200", 0), 0u);
    ASSERT_TRUE(WaitUntil([&] { return mLog.Count("leave") == 1; }, 2000));
    c.Close();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(mLog.Count("leave"), 1u);
}

// A callback that answers for every viewer hears each viewer once, named or
// not, however many tracks it sets up, beside the per-SETUP joins of named
// viewers.
// The optional callbacks (one answered, one not) are asked for once, when the
// callback is set, and not again on the joins and leaves that follow.
TEST_F(ViewerSessions, OptionalCallbacksAreAskedForOnceWhenTheCallbackIsSet) {
    mLog.mAnswersViewers = true;
    Start(false);
    EXPECT_EQ(mLog.mAddressQueries, 1);
    EXPECT_EQ(mLog.mViewerQueries, 1);
    constexpr size_t kViewers = 3;
    for (size_t viewer = 1; viewer <= kViewers; ++viewer) {
        RtspConnection c(mPort);
        const std::vector<std::string> tracks = TrackUrls(c);
        ASSERT_EQ(tracks.size(), 1u);
        const std::string setup = c.Request("SETUP", tracks[0], std::string(kTcpTransport) + NamedOnly("gus"));
        ASSERT_EQ(setup.rfind("RTSP/1.0 200", 0), 0u) << setup;
        c.KeepSession(setup);
        EXPECT_EQ(c.Request("TEARDOWN", c.Url("/")).rfind("RTSP/1.0 200", 0), 0u);
        ASSERT_TRUE(
            WaitUntil([&] { return mLog.Count("viewer-leave") == viewer && mLog.Count("leave") == viewer; }, 2000));
    }
    // Each event reached its callbacks, the plain and the answered optional one.
    EXPECT_EQ(mLog.Count("join"), kViewers);
    EXPECT_EQ(mLog.Count("viewer-join"), kViewers);
    EXPECT_EQ(mLog.mAddressQueries, 1);
    EXPECT_EQ(mLog.mViewerQueries, 1);
}

TEST_F(ViewerSessions, ACallbackForEveryViewerHearsEachViewerOnce) {
    mLog.mAnswersViewers = true;
    Start(false, true);
    struct Case {
        const char* what;
        std::string header;
        const char* user;
        size_t joins;
    };
    for (const Case& k : {Case{"unnamed", "", "", 0}, Case{"named", NamedOnly("gus"), "gus", 2}}) {
        SCOPED_TRACE(k.what);
        const size_t joinsBefore = mLog.Count("join");
        const size_t viewersBefore = mLog.Count("viewer-join");
        RtspConnection c(mPort);
        const std::vector<std::string> tracks = TrackUrls(c);
        ASSERT_EQ(tracks.size(), 2u);
        std::string setup = c.Request("SETUP", tracks[0], std::string(kTcpTransport) + k.header);
        ASSERT_EQ(setup.rfind("RTSP/1.0 200", 0), 0u) << setup;
        c.KeepSession(setup);
        setup = c.Request("SETUP", tracks[1], "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n" + k.header);
        ASSERT_EQ(setup.rfind("RTSP/1.0 200", 0), 0u) << setup;
        EXPECT_EQ(c.Request("TEARDOWN", c.Url("/")).rfind("RTSP/1.0 200", 0), 0u);
        ASSERT_TRUE(WaitUntil([&] { return mLog.Count("viewer-leave") == viewersBefore + 1; }, 2000));
        c.Close();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(mLog.Count("viewer-join"), viewersBefore + 1);
        EXPECT_EQ(mLog.Count("viewer-leave"), viewersBefore + 1);
        EXPECT_EQ(mLog.Count("join"), joinsBefore + k.joins);
        std::vector<ViewerLog::Event> viewer;
        for (const auto& e : mLog.Events()) {
            if (e.kind.rfind("viewer-", 0) == 0) viewer.push_back(e);
        }
        ASSERT_GE(viewer.size(), 2u);
        const auto& joined = viewer[viewer.size() - 2];
        const auto& left = viewer.back();
        EXPECT_EQ(joined.kind, "viewer-join");
        EXPECT_EQ(joined.addressText, "127.0.0.1");
        EXPECT_EQ(joined.user, k.user);
        EXPECT_EQ(left.sessionId, joined.sessionId);
        EXPECT_EQ(left.addressText, "127.0.0.1");
        EXPECT_EQ(left.user, k.user);
        // The id is the one of the Session header, which gives it in hexadecimal.
        EXPECT_EQ(std::stoul(c.Session(), nullptr, 16), joined.sessionId) << c.Session();
    }
}

TEST_F(ViewerSessions, ASetupOfAStreamThatIsNotFiledReportsNothing) {
    Start(false);
    RtspConnection c(mPort);
    const std::string answer = c.Request("SETUP", "rtsp://127.0.0.1:" + std::to_string(mPort) + "/other/track1",
        std::string(kUdpTransport) + NamedOnly("gus"));
    EXPECT_EQ(answer.rfind("RTSP/1.0 404", 0), 0u) << answer;
    c.Close();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(mLog.Events().empty());

    // Within a session already bound to "live", a SETUP naming a stream that
    // is not filed is refused and names no stream the viewer watches.
    RtspConnection d(mPort);
    const std::vector<std::string> tracks = TrackUrls(d);
    ASSERT_EQ(tracks.size(), 1u);
    const std::string setup = d.Request("SETUP", tracks[0], std::string(kUdpTransport) + NamedOnly("hal"));
    ASSERT_EQ(setup.rfind("RTSP/1.0 200", 0), 0u) << setup;
    d.KeepSession(setup);
    ASSERT_TRUE(WaitUntil([&] { return mLog.Count("join") == 1; }, 2000));
    const std::string other = d.Request("SETUP", "rtsp://127.0.0.1:" + std::to_string(mPort) + "/other/track1",
        std::string(kUdpTransport) + NamedOnly("ida"));
    EXPECT_NE(other.rfind("RTSP/1.0 200", 0), 0u) << other;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(mLog.Count("join"), 1u);
    d.Close();
    ASSERT_TRUE(WaitUntil([&] { return mLog.Count("leave") == 1; }, 2000));
    EXPECT_EQ(mLog.Events().back().user, "hal");
}

TEST_F(ViewerSessions, ASilentViewerIsEndedAfterTheReclamationTimeAndLeaves) {
    mReclamationSeconds = 1;
    Start(false);
    RtspConnection quiet(mPort), lively(mPort);
    for (RtspConnection* c : {&quiet, &lively}) {
        const std::vector<std::string> tracks = TrackUrls(*c);
        ASSERT_EQ(tracks.size(), 1u);
        const std::string setup =
            c->Request("SETUP", tracks[0], std::string(kUdpTransport) + NamedOnly(c == &quiet ? "quiet" : "lively"));
        ASSERT_EQ(setup.rfind("RTSP/1.0 200", 0), 0u) << setup;
        c->KeepSession(setup);
    }
    // The connections stay open; only one viewer keeps sending signs of life.
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(2500)) {
        EXPECT_EQ(lively.Request("GET_PARAMETER", lively.Url()).rfind("RTSP/1.0 200", 0), 0u);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ASSERT_TRUE(WaitUntil([&] { return mLog.Count("leave") >= 1; }, 2000));
    const auto events = mLog.Events();
    EXPECT_EQ(mLog.Count("leave"), 1u);
    EXPECT_EQ(events.back().kind, "leave");
    EXPECT_EQ(events.back().user, "quiet");
    // The ended session's id is gone: a request naming it is refused.
    EXPECT_EQ(quiet.Request("GET_PARAMETER", quiet.Url()).rfind("RTSP/1.0 454", 0), 0u);
    lively.Close();
    ASSERT_TRUE(WaitUntil([&] { return mLog.Count("leave") == 2; }, 2000));
    quiet.Close();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(mLog.Count("leave"), 2u);
}

TEST_F(ViewerSessions, EachSetupNamesTheStreamingModeItSettledOn) {
    Start(false);
    struct Case {
        const char* transport;
        const char* line;
    };
    const Case cases[] = {
        {"Transport: RTP/AVP;unicast;client_port=40010-40011\r\n", "[LiveMedia] unicast stream mode on UDP\n"},
        {"Transport: RTP/AVP/UDP;unicast;client_port=40012-40013\r\n", "[LiveMedia] unicast stream mode on UDP\n"},
        {"Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n", "[LiveMedia] unicast stream mode on TCP\n"},
        {"Transport: RAW/RAW/UDP;unicast;client_port=40014\r\n", "[LiveMedia] unicast stream mode on RAW UDP\n"},
        {"Transport: MP2T/H2221/UDP;unicast;client_port=40016\r\n", "[LiveMedia] unicast stream mode on RAW UDP\n"},
    };
    for (const Case& k : cases) {
        RtspConnection c(mPort);
        const std::vector<std::string> tracks = TrackUrls(c);
        ASSERT_EQ(tracks.size(), 1u);
        DebugCapture capture;
        const std::string setup = c.Request("SETUP", tracks[0], k.transport);
        EXPECT_EQ(setup.rfind("RTSP/1.0 200", 0), 0u) << k.transport << setup;
        std::vector<std::string> modes;
        for (const std::string& line : capture.Lines()) {
            if (line.rfind("[LiveMedia]", 0) == 0) modes.push_back(line);
        }
        EXPECT_EQ(modes, std::vector<std::string>{k.line}) << k.transport;
    }
}

TEST_F(ViewerSessions, KeepAlivesGetTheFixedAnswerAndNoCallback) {
    Start(false);
    RtspConnection c(mPort);
    const std::vector<std::string> tracks = TrackUrls(c);
    ASSERT_EQ(tracks.size(), 1u);
    const std::string setup = c.Request("SETUP", tracks[0], kUdpTransport);
    c.KeepSession(setup);
    ASSERT_FALSE(c.Session().empty()) << setup;
    const std::string session = c.Session();
    for (const char* method : {"GET_PARAMETER", "SET_PARAMETER"}) {
        const std::string answer =
            c.Request(method, c.Url("/"), "Content-Type: text/parameters\r\n", "position\r\nvolume: 7\r\n");
        const std::regex expected("RTSP/1\\.0 200 OK\r\nCSeq: " + std::to_string(c.CSeq()) +
                                  "\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), "
                                  "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{2} [0-9]{4} "
                                  "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT\r\nSession: ([0-9A-F]{8})\r\n\r\n");
        std::smatch m;
        ASSERT_TRUE(std::regex_match(answer, m, expected)) << method << ":\n" << answer;
        EXPECT_EQ(std::strtoul(m[3].str().c_str(), nullptr, 16), std::strtoul(session.c_str(), nullptr, 16));
    }
    EXPECT_EQ(mLog.Count("get") + mLog.Count("set"), 0u);
}

TEST_F(ViewerSessions, ACallbackSetAgainBeforeTheEndHearsTheLeave) {
    Start(false);
    ASSERT_EQ(mSession->SetCallback(nullptr), S_OK);
    RtspConnection c(mPort);
    const std::vector<std::string> tracks = TrackUrls(c);
    const std::string setup = c.Request("SETUP", tracks[0], std::string(kUdpTransport) + NamedOnly("hal"));
    ASSERT_EQ(setup.rfind("RTSP/1.0 200", 0), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(mLog.Events().empty());
    ASSERT_EQ(mSession->SetCallback(&mLog), S_OK);
    c.Close();
    ASSERT_TRUE(WaitUntil([&] { return mLog.Count("leave") == 1; }, 3000));
    EXPECT_EQ(mLog.Count("join"), 0u);
    EXPECT_EQ(mLog.Events()[0].user, "hal");
}

// The stream and its callback are held for the notification: a host that
// drops its last reference to a served stream inside OnJoinSession destroys
// it only once the call is over (before, the stream went inside the host's
// Release and the notification then unlocked a mutex in freed memory).
TEST_F(ViewerSessions, AStreamReleasedFromItsOwnCallbackGoesAfterTheCall) {
    Start(false);
    ReentrantViewerLog host;
    ASSERT_EQ(mSession->SetCallback(&host), S_OK);
    EXPECT_EQ(host.Refs(), 2u);
    host.stream = mSession;
    mSession = nullptr;  // the host's reference now
    RtspConnection c(mPort);
    const std::vector<std::string> tracks = TrackUrls(c);
    ASSERT_EQ(tracks.size(), 1u);
    const std::string setup = c.Request("SETUP", tracks[0], std::string(kUdpTransport) + NamedOnly("ida"));
    ASSERT_EQ(setup.rfind("RTSP/1.0 200", 0), 0u) << setup;
    c.KeepSession(setup);
    ASSERT_TRUE(WaitUntil([&] { return host.Count("join") == 1; }, 2000));
    // Inside the call the stream still held the callback, and the call held
    // it once more; afterwards the stream is gone and holds nothing.
    EXPECT_EQ(host.refsAfterRelease.load(), 3u);
    EXPECT_TRUE(WaitUntil([&] { return host.Refs() == 1; }, 2000)) << host.Refs();
    // The stream ended with the host's release: after the call, its viewer's
    // session is gone (and leaves without a word to the released host).
    const std::string play = c.Request("PLAY", c.Url("/"));
    EXPECT_EQ(play.rfind("RTSP/1.0 454", 0), 0u) << play;
    c.Close();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(host.Count("leave"), 0u);
}

// SetCallback from another thread returns only once a running notification
// is over, so a host may free its old callback object as soon as it returns.
TEST_F(ViewerSessions, SetCallbackWaitsForARunningNotification) {
    Start(false);
    ReentrantViewerLog host;
    host.holdJoin = true;
    ASSERT_EQ(mSession->SetCallback(&host), S_OK);
    RtspConnection c(mPort);
    const std::vector<std::string> tracks = TrackUrls(c);
    ASSERT_EQ(tracks.size(), 1u);
    // The answer goes out once the notification is over.
    std::string setup;
    std::thread request([&] { setup = c.Request("SETUP", tracks[0], std::string(kUdpTransport) + NamedOnly("jo")); });
    const bool running = WaitUntil([&] { return host.joinRunning.load(); }, 2000);
    if (!running) host.letJoinEnd = true;
    ASSERT_TRUE(running) << (request.join(), setup);
    std::atomic<bool> returned{false};
    std::thread other([&] {
        EXPECT_EQ(mSession->SetCallback(nullptr), S_OK);
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(returned.load());
    host.letJoinEnd = true;
    other.join();
    request.join();
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(setup.rfind("RTSP/1.0 200", 0), 0u) << setup;
    EXPECT_EQ(host.Count("join"), 1u);
    EXPECT_EQ(host.Refs(), 1u);
}

TEST_F(ViewerSessions, EverySetupMustPassTheDigestCheck) {
    Start(true);
    RtspConnection c(mPort);
    std::string auth;
    const std::vector<std::string> tracks = TrackUrls(c, &auth);
    ASSERT_EQ(tracks.size(), 1u);

    // Bad credentials: the challenge and no join.
    const std::string bad = DigestHeader("viewer", "wrong", mChallenge, "SETUP", tracks[0]);
    std::string answer = c.Request("SETUP", tracks[0], kUdpTransport + bad);
    EXPECT_EQ(answer.rfind("RTSP/1.0 401", 0), 0u) << answer;
    EXPECT_NE(answer.find("WWW-Authenticate: Digest"), std::string::npos) << answer;

    // A refused request brings a fresh challenge; answer that one.
    answer =
        c.Request("SETUP", tracks[0], kUdpTransport + DigestHeader("viewer", "s3cret", answer, "SETUP", tracks[0]));
    ASSERT_EQ(answer.rfind("RTSP/1.0 200", 0), 0u) << answer;
    c.KeepSession(answer);
    ASSERT_TRUE(WaitUntil([&] { return mLog.Count("join") == 1; }, 2000));
    EXPECT_EQ(mLog.Events()[0].user, "viewer");

    // A SETUP within the session is checked as well.
    answer = c.Request("SETUP", tracks[0], kUdpTransport);
    EXPECT_EQ(answer.rfind("RTSP/1.0 401", 0), 0u) << answer;
    answer = c.Request("SETUP", tracks[0], kUdpTransport + bad);
    EXPECT_EQ(answer.rfind("RTSP/1.0 401", 0), 0u) << answer;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(mLog.Count("join"), 1u);
    c.Close();
    ASSERT_TRUE(WaitUntil([&] { return mLog.Count("leave") == 1; }, 3000));
}

// Each request about the stream that gave credentials and got 401 is told
// once, with the name as given and the address: a wrong password, an unknown
// user (whatever bytes its name holds), on DESCRIBE, SETUP and PLAY; not
// the first challenge, a good login, or a retry with a nonce of an earlier
// challenge.
TEST_F(ViewerSessions, RefusedLoginsAreToldWithTheNameGivenAndTheAddress) {
    Start(true);
    LoginLog logins;
    ASSERT_EQ(mSession->SetCallback(&logins), S_OK);
    RtspConnection c(mPort);
    const std::string describe = "Accept: application/sdp\r\n";
    std::string challenge = c.Request("DESCRIBE", c.Url(), describe);
    ASSERT_EQ(challenge.rfind("RTSP/1.0 401", 0), 0u) << challenge;
    const std::string first = challenge;
    struct Step {
        const char* what;
        std::string user, password;
        bool staleNonce;
        int status;
        bool told;
    };
    const std::string odd = "mal\x1b[2Jlory\t";
    const Step steps[] = {
        {"wrong password", "viewer", "wrong", false, 401, true},
        {"unknown user", odd, "s3cret", false, 401, true},
        {"good login with an old nonce", "viewer", "s3cret", true, 401, false},
        {"good login", "viewer", "s3cret", false, 200, false},
    };
    size_t told = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const std::string answer = c.Request("DESCRIBE", c.Url(),
            describe +
                DigestHeader(step.user, step.password, step.staleNonce ? first : challenge, "DESCRIBE", c.Url()));
        EXPECT_EQ(answer.rfind("RTSP/1.0 " + std::to_string(step.status), 0), 0u) << answer;
        if (step.status == 401) challenge = answer;
        if (step.told) {
            ++told;
            ASSERT_TRUE(WaitUntil([&] { return logins.Refusals().size() == told; }, 2000));
            const LoginLog::Refusal r = logins.Refusals().back();
            EXPECT_EQ(r.user, step.user);
            EXPECT_EQ(r.address, "127.0.0.1");
        }
    }
    // SETUP of a track, and PLAY of the session, with a wrong password.
    std::string answer =
        c.Request("DESCRIBE", c.Url(), describe + DigestHeader("viewer", "s3cret", challenge, "DESCRIBE", c.Url()));
    const std::vector<std::string> urls = RtspConnection::TrackUrls(answer, c.Url());
    ASSERT_EQ(urls.size(), 1u) << answer;
    answer = c.Request("SETUP", urls[0], kUdpTransport + DigestHeader("viewer", "bad", challenge, "SETUP", urls[0]));
    EXPECT_EQ(answer.rfind("RTSP/1.0 401", 0), 0u) << answer;
    ASSERT_TRUE(WaitUntil([&] { return logins.Refusals().size() == told + 1; }, 2000));
    challenge = answer;
    answer = c.Request("SETUP", urls[0], kUdpTransport + DigestHeader("viewer", "s3cret", challenge, "SETUP", urls[0]));
    ASSERT_EQ(answer.rfind("RTSP/1.0 200", 0), 0u) << answer;
    c.KeepSession(answer);
    answer = c.Request("PLAY", c.Url(), DigestHeader("viewer", "nope", challenge, "PLAY", c.Url()));
    EXPECT_EQ(answer.rfind("RTSP/1.0 401", 0), 0u) << answer;
    ASSERT_TRUE(WaitUntil([&] { return logins.Refusals().size() == told + 2; }, 2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(logins.Refusals().size(), told + 2);
    for (const LoginLog::Refusal& r : logins.Refusals()) EXPECT_EQ(r.user.find("s3cret"), std::string::npos);
    ASSERT_EQ(mSession->SetCallback(nullptr), S_OK);
}

TEST_F(ViewerSessions, FfmpegWithCredentialsJoinsPerTrackAndLeavesWhenItQuits) {
    Start(true);
    const std::string url = "rtsp://viewer:s3cret@127.0.0.1:" + std::to_string(mPort) + "/live";
    for (const char* transport : {"tcp", "udp"}) {
        const size_t joins = mLog.Count("join"), leaves = mLog.Count("leave");
        std::string err;
        const int status = RunProgram({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-rtsp_transport",
                                          transport, "-i", url, "-t", "1", "-c", "copy", "-f", "null", "-"},
            std::chrono::seconds(60), nullptr, &err);
        EXPECT_EQ(status, 0) << err;
        ASSERT_TRUE(WaitUntil([&] { return mLog.Count("leave") == leaves + 1; }, 5000)) << transport;
        EXPECT_EQ(mLog.Count("join"), joins + 1) << transport;
        for (const auto& e : mLog.Events()) {
            EXPECT_EQ(e.user, "viewer");
            EXPECT_EQ(e.address, Loopback());
        }
    }
}

TEST_F(ViewerSessions, AViewerThatStopsReadingIsHeldBackAndOthersKeepReceiving) {
    DebugCapture capture;
    Start(false);
    // The stalled viewer: interleaved over its connection, never read.
    RtspConnection stalled(mPort);
    const int small = 4096;
    setsockopt(stalled.Socket(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const std::vector<std::string> tracks = TrackUrls(stalled);
    std::string setup = stalled.Request("SETUP", tracks[0], std::string(kTcpTransport) + NamedOnly("stuck"));
    ASSERT_EQ(setup.rfind("RTSP/1.0 200", 0), 0u);
    stalled.KeepSession(setup);
    stalled.Request("PLAY", stalled.Url("/"));
    // Filler NAL units make the stream heavy enough to fill the connection.
    mFeeders.push_back(std::make_unique<Feeder>(mVideo, 20, [](size_t) {
        Bytes filler(16000, 0xFF);
        filler[0] = 0x0C;
        return std::vector<Bytes>{filler};
    }));

    // The stream reaches the stalled viewer until the connection is full;
    // from then on its packetiser is held back and the loop moves on.
    ASSERT_TRUE(WaitUntil(
        [&] {
            int pending = 0;
            ::ioctl(stalled.Socket(), FIONREAD, &pending);
            return pending > 0;
        },
        10000));
    std::this_thread::sleep_for(std::chrono::seconds(2));

    // Meanwhile another viewer receives the stream over TCP.
    const std::string out = mDir.File("other.h264");
    std::string err;
    EXPECT_EQ(RunProgram({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-rtsp_transport", "tcp", "-i",
                             "rtsp://127.0.0.1:" + std::to_string(mPort) + "/live", "-t", "4", "-c", "copy", "-f",
                             "h264", out},
                  std::chrono::seconds(60), nullptr, &err),
        0)
        << err;
    // Every picture of the looped clip arrived, in order, none missing.
    std::vector<Bytes> received;
    for (Bytes& unit : SplitAnnexB(ReadFile(out))) {
        if (!unit.empty() && (unit[0] & 0x1F) != 12) received.push_back(std::move(unit));
    }
    EXPECT_GE(received.size(), 50u);  // four seconds of 25 pictures
    std::vector<Bytes> loop;
    for (const auto& unit : mClip) loop.insert(loop.end(), unit.begin(), unit.end());
    bool inOrder = false;
    for (size_t k = 0; k < loop.size() && !inOrder && !received.empty(); ++k) {
        inOrder = true;
        for (size_t i = 0; i < received.size() && inOrder; ++i) inOrder = received[i] == loop[(k + i) % loop.size()];
    }
    EXPECT_TRUE(inOrder) << "the other viewer lost or reordered NAL units";

    // The server still answers at once.
    EXPECT_EQ(Describe(mPort, "live").status, 200);
    stalled.Close();
    ASSERT_TRUE(WaitUntil([&] { return mLog.Count("leave") == 1; }, 5000));
    EXPECT_EQ(mLog.Events().back().user, "stuck");
}

TEST_F(ViewerSessions, GStreamerWithCredentialsJoinsAndLeaves) {
    Start(true);
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(mPort) + "/live";
    for (const char* protocols : {"tcp", "udp"}) {
        const size_t joins = mLog.Count("join"), leaves = mLog.Count("leave");
        std::string log;
        ProgramOptions bothOutputs;
        bothOutputs.stderrToStdout = true;
        RunProgram({"/usr/bin/gst-launch-1.0", "rtspsrc", "location=" + url, "user-id=viewer", "user-pw=s3cret",
                       std::string("protocols=") + protocols, "!", "rtph264depay", "!", "fakesink", "num-buffers=25"},
            std::chrono::seconds(60), &log, nullptr, bothOutputs);
        // At the end of its buffers rtspsrc sends PAUSE and closes at once,
        // interrupting its own request, and gst-launch then reports a write
        // error whatever the server does; the buffers and the TEARDOWN count.
        EXPECT_NE(log.find("Got EOS from element \"pipeline0\""), std::string::npos) << log;
        EXPECT_EQ(log.find("Unauthorized"), std::string::npos) << log;
        ASSERT_TRUE(WaitUntil([&] { return mLog.Count("leave") == leaves + 1; }, 5000)) << protocols;
        EXPECT_EQ(mLog.Count("join"), joins + 1) << protocols;
        EXPECT_EQ(mLog.Events().back().user, "viewer");
        EXPECT_EQ(mLog.Events().back().address, Loopback());
    }
}

// Run under LeakSanitizer, these also show that a refused request leaves
// nothing behind (the library's own paths for them lost a string each).
TEST_F(ViewerSessions, AClientPortThatIsNoPortIsAnUnsupportedTransport) {
    Start(false);
    RtspConnection c(mPort);
    const std::vector<std::string> tracks = TrackUrls(c);
    ASSERT_EQ(tracks.size(), 1u);
    const char* refused[] = {
        "RAW/RAW/UDP;unicast;client_port=70000-70001",
        "MP2T/H2221/UDP;unicast;client_port=-5-6",
        "RAW/RAW/UDP;unicast;client_port=-1",
        "MP2T/H2221/UDP;unicast;client_port=65536",
        "RTP/AVP;unicast;client_port=4295011496-4295011497",
        "RTP/AVP;unicast;client_port=0-0",
        "RTP/AVP;unicast;client_port=0",
        "RTP/AVP;unicast;client_port=40000-",
        "RTP/AVP;unicast;client_port=x",
        "RTP/AVP;unicast;client_port=",
    };
    for (const char* transport : refused) {
        const std::string answer = c.Request("SETUP", tracks[0], std::string("Transport: ") + transport + "\r\n");
        EXPECT_TRUE(std::regex_match(answer, std::regex("RTSP/1\\.0 461 Unsupported Transport\r\nCSeq: " +
                                                        std::to_string(c.CSeq()) + "\r\nDate: [^\r]*\r\n\r\n")))
            << transport << ":\n"
            << answer;
    }
    // The library finds its Transport header inside another line as well
    // (a fuzzer's find: this one lost the mode string).
    const std::string hidden = c.Request("SETUP", tracks[0],
        "X-Note: a\r\x8aTransport: RAW/RAW/UDP;unicast;"
        "client_port=34999-70001\r\n");
    EXPECT_EQ(hidden.rfind("RTSP/1.0 461", 0), 0u) << hidden;
    for (const char* transport : {"RTP/AVP;unicast;client_port=40000-40001", "RAW/RAW/UDP;unicast;client_port=40002",
             "RTP/AVP;unicast;client_port=65534-65535"}) {
        const std::string answer = c.Request("SETUP", tracks[0], std::string("Transport: ") + transport + "\r\n");
        EXPECT_EQ(answer.rfind("RTSP/1.0 200", 0), 0u) << transport << ":\n" << answer;
        c.KeepSession(answer);
    }
    EXPECT_EQ(mLog.Count("join"), 0u);
}

TEST_F(ViewerSessions, APlayWithoutGoodCredentialsIsChallengedAndLeavesNothingBehind) {
    Start(true);
    RtspConnection c(mPort);
    std::string auth;
    const std::vector<std::string> tracks = TrackUrls(c, &auth);
    ASSERT_EQ(tracks.size(), 1u);
    std::string answer =
        c.Request("SETUP", tracks[0], kUdpTransport + DigestHeader("viewer", "s3cret", mChallenge, "SETUP", tracks[0]));
    ASSERT_EQ(answer.rfind("RTSP/1.0 200", 0), 0u) << answer;
    c.KeepSession(answer);
    for (int i = 0; i < 3; ++i) {
        answer = c.Request("PLAY", c.Url("/"));
        EXPECT_EQ(answer.rfind("RTSP/1.0 401", 0), 0u) << answer;
        EXPECT_NE(answer.find("WWW-Authenticate: Digest"), std::string::npos) << answer;
    }
    answer = c.Request("PLAY", c.Url("/"), DigestHeader("viewer", "wrong", answer, "PLAY", c.Url("/")));
    EXPECT_EQ(answer.rfind("RTSP/1.0 401", 0), 0u) << answer;
    answer = c.Request("PLAY", c.Url("/"), DigestHeader("viewer", "s3cret", answer, "PLAY", c.Url("/")));
    EXPECT_EQ(answer.rfind("RTSP/1.0 200", 0), 0u) << answer;
}

namespace {

// Forwards every TCP connection it accepts to the server and keeps what the
// player sent on each.  Its own thread; stops with the object.
class RecordingRelay {
public:
    explicit RecordingRelay(unsigned short target) : mTarget(target) {
        mListen = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        bind(mListen, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(mListen, 8);
        getsockname(mListen, reinterpret_cast<sockaddr*>(&a), &length);
        mPort = ntohs(a.sin_port);
        mThread = std::thread([this] { Run(); });
    }
    ~RecordingRelay() {
        mStop = true;
        mThread.join();
        close(mListen);
    }
    unsigned short Port() const { return mPort; }
    // What the player sent, all connections in order.
    std::string Sent() {
        std::lock_guard<std::mutex> g(mLock);
        return mSent;
    }
    // What the server answered, all connections in order.
    std::string Answered() {
        std::lock_guard<std::mutex> g(mLock);
        return mAnswered;
    }

private:
    void Run() {
        std::vector<std::pair<int, int>> pairs;  // player, server
        while (!mStop) {
            std::vector<pollfd> polls{{mListen, POLLIN, 0}};
            for (auto& p : pairs) {
                polls.push_back({p.first, POLLIN, 0});
                polls.push_back({p.second, POLLIN, 0});
            }
            if (poll(polls.data(), polls.size(), 50) <= 0) continue;
            if (polls[0].revents & POLLIN) {
                const int player = accept(mListen, nullptr, nullptr);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                a.sin_port = htons(mTarget);
                const int server = socket(AF_INET, SOCK_STREAM, 0);
                if (player >= 0 && connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                    pairs.emplace_back(player, server);
                } else {
                    if (player >= 0) close(player);
                    close(server);
                }
            }
            for (size_t i = 0; i < pairs.size() && 2 * i + 2 < polls.size() + 1; ++i) {
                for (int side = 0; side < 2; ++side) {
                    if ((polls[1 + 2 * i + side].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                    const int from = side == 0 ? pairs[i].first : pairs[i].second;
                    const int to = side == 0 ? pairs[i].second : pairs[i].first;
                    char buffer[65536];
                    const ssize_t n = recv(from, buffer, sizeof buffer, 0);
                    if (n <= 0) {
                        shutdown(to, SHUT_WR);
                        continue;
                    }
                    (void)!send(to, buffer, size_t(n), MSG_NOSIGNAL);
                    std::lock_guard<std::mutex> g(mLock);
                    (side == 0 ? mSent : mAnswered).append(buffer, size_t(n));
                }
            }
        }
        for (auto& p : pairs) {
            close(p.first);
            close(p.second);
        }
    }

    unsigned short mTarget;
    unsigned short mPort = 0;
    int mListen = -1;
    std::atomic<bool> mStop{false};
    std::mutex mLock;  // guards mSent and mAnswered
    std::string mSent;
    std::string mAnswered;
    std::thread mThread;
};

// The requests in what a player sent that come after its PLAY, with the
// methods GET_PARAMETER, SET_PARAMETER and OPTIONS (interleaved RTCP skipped).
std::vector<std::string> KeepAlivesAfterPlay(const std::string& sent) {
    std::vector<std::string> requests;
    bool playing = false;
    for (size_t at = 0; at < sent.size();) {
        if (sent[at] == '$' && at + 4 <= sent.size()) {
            at += 4 + ((size_t(uint8_t(sent[at + 2])) << 8) | uint8_t(sent[at + 3]));
            continue;
        }
        const size_t end = sent.find("\r\n\r\n", at);
        if (end == std::string::npos) break;
        const std::string request = sent.substr(at, end + 4 - at);
        at = end + 4;
        if (request.rfind("PLAY ", 0) == 0) playing = true;
        for (const char* method : {"GET_PARAMETER ", "SET_PARAMETER ", "OPTIONS "}) {
            if (playing && request.rfind(method, 0) == 0) requests.push_back(request);
        }
    }
    return requests;
}

}  // namespace

// Whether keep-alives may be made to carry credentials: each of these
// players sends them on every keep-alive of a session it authenticated
// (GStreamer sends none over TCP while media flows, so it plays over UDP
// here), so the server checks them there as on SETUP, and the players'
// keep-alives are answered without a second challenge.
TEST_F(ViewerSessions, RealPlayersSendTheirCredentialsOnKeepAlives) {
    mReclamationSeconds = 4;  // a session timeout of 4 s: keep-alives every 2 s or so
    Start(true);
    const std::string credentials = "viewer:s3cret@";
    auto url = [&](unsigned short port, bool withCredentials) {
        return "rtsp://" + (withCredentials ? credentials : std::string()) + "127.0.0.1:" + std::to_string(port) +
               "/live";
    };
    struct Player {
        const char* name;
        std::function<std::vector<std::string>(unsigned short relayPort)> argv;
    };
    // The three play at once, each through its own relay, for 5 s: two or
    // more keep-alives each.
    const std::vector<Player> players = {
        {"ffmpeg",
            [&](unsigned short port) {
                return std::vector<std::string>{"/usr/bin/timeout", "7", "/usr/bin/ffmpeg", "-nostdin", "-v", "error",
                    "-rtsp_transport", "tcp", "-i", url(port, true), "-t", "5", "-f", "null", "-"};
            }},
        {"GStreamer",
            [&](unsigned short port) {
                return std::vector<std::string>{"/usr/bin/timeout", "5", "/usr/bin/gst-launch-1.0", "rtspsrc",
                    "location=" + url(port, false), "user-id=viewer", "user-pw=s3cret", "protocols=udp", "!",
                    "fakesink"};
            }},
        {"openRTSP",
            [&](unsigned short port) {
                return std::vector<std::string>{"/usr/bin/timeout", "7", std::string(LIVE555_BIN_DIR) + "/openRTSP",
                    "-K", "-d", "5", "-t", "-u", "viewer", "s3cret", url(port, false)};
            }},
    };
    // openRTSP writes what it receives into its working folder: a scratch one.
    TempDir scratch;
    ASSERT_FALSE(scratch.Path().empty());
    ProgramOptions options;
    options.cwd = scratch.Path();
    std::vector<std::unique_ptr<RecordingRelay>> relays;
    std::vector<std::unique_ptr<ChildProcess>> running;
    for (const Player& player : players) {
        relays.push_back(std::make_unique<RecordingRelay>(mPort));
        running.push_back(std::make_unique<ChildProcess>());
        ASSERT_TRUE(running.back()->Start(player.argv(relays.back()->Port()), options)) << player.name;
    }
    for (size_t which = 0; which < players.size(); ++which) {
        const char* name = players[which].name;
        EXPECT_TRUE(running[which]->Wait(std::chrono::seconds(30)).has_value()) << name << " did not end";
        running[which]->Kill();
        RecordingRelay& relay = *relays[which];
        const std::string err = running[which]->Stderr();
        const auto keepAlives = KeepAlivesAfterPlay(relay.Sent());
        EXPECT_FALSE(keepAlives.empty()) << name << " sent:\n" << relay.Sent() << "\n" << err;
        for (const std::string& request : keepAlives) {
            EXPECT_NE(request.find("\r\nAuthorization: Digest "), std::string::npos) << name << ":\n" << request;
        }
        // The one challenge is the DESCRIBE's.
        const std::string answered = relay.Answered();
        size_t challenges = 0;
        for (size_t at = answered.find("RTSP/1.0 401"); at != std::string::npos;
             at = answered.find("RTSP/1.0 401", at + 1))
            ++challenges;
        EXPECT_EQ(challenges, 1u) << name;
    }
}

TEST_F(ViewerSessions, OnAServerWithUsersARequestNamingASessionNeedsCredentialsWhetherItExistsOrNot) {
    Start(true);
    RtspConnection c(mPort);
    std::string auth;
    const std::vector<std::string> tracks = TrackUrls(c, &auth);
    ASSERT_EQ(tracks.size(), 1u);
    std::string answer =
        c.Request("SETUP", tracks[0], kUdpTransport + DigestHeader("viewer", "s3cret", mChallenge, "SETUP", tracks[0]));
    ASSERT_EQ(answer.rfind("RTSP/1.0 200", 0), 0u) << answer;
    c.KeepSession(answer);
    const std::string live = c.Session();
    for (const std::string& session : {live, std::string("0BADF00D")}) {
        c.SetSession(session);
        for (const char* method : {"GET_PARAMETER", "SET_PARAMETER", "OPTIONS", "PLAY", "PAUSE", "TEARDOWN"}) {
            // Without credentials, and with a wrong password: the same challenge.
            answer = c.Request(method, c.Url("/"));
            EXPECT_EQ(answer.rfind("RTSP/1.0 401", 0), 0u) << method << " " << session << ":\n" << answer;
            answer = c.Request(method, c.Url("/"), DigestHeader("viewer", "wrong", mChallenge, method, c.Url("/")));
            EXPECT_EQ(answer.rfind("RTSP/1.0 401", 0), 0u) << method << " " << session << ":\n" << answer;
            mChallenge = answer;
        }
    }
    // With them: the live session answers, a made-up one is not found.
    for (const char* method : {"GET_PARAMETER", "SET_PARAMETER", "OPTIONS"}) {
        c.SetSession(live);
        answer = c.Request(method, c.Url("/"), DigestHeader("viewer", "s3cret", mChallenge, method, c.Url("/")));
        EXPECT_EQ(answer.rfind("RTSP/1.0 200", 0), 0u) << method << ":\n" << answer;
        c.SetSession("0BADF00D");
        answer = c.Request(method, c.Url("/"), DigestHeader("viewer", "s3cret", mChallenge, method, c.Url("/")));
        EXPECT_EQ(answer.rfind("RTSP/1.0 454", 0), 0u) << method << ":\n" << answer;
    }
    // Without a session, OPTIONS is what players send first: no credentials.
    c.SetSession("");
    EXPECT_EQ(c.Request("OPTIONS", c.Url("/")).rfind("RTSP/1.0 200", 0), 0u);
}

// Fields the library copies out of a Transport header (destination, the raw
// modes) leave nothing behind, whatever the library answers (a fuzzer's
// find: an empty destination on a SETUP it refused lost its copy).
TEST_F(ViewerSessions, TransportFieldsTheLibraryCopiesLeaveNothingBehind) {
    Start(false);
    RtspConnection c(mPort);
    const std::vector<std::string> tracks = TrackUrls(c);
    ASSERT_EQ(tracks.size(), 1u);
    const char* transports[] = {
        "destination=",
        "RTP/AVP;unicast;destination=",
        "RTP/AVP;unicast;destination=127.0.0.1",
        "RTP/AVP;unicast;destination=127.0.0.1;client_port=40010-40011",
        "RTP/AVP;destination=a;destination=b;client_port=40012-40013",
        "RAW/RAW/UDP;unicast",
        "RAW/RAW/UDP;RAW/RAW/UDP;unicast;client_port=40014",
        "MP2T/H2221/UDP;destination=;unicast",
        "RTP/AVP/TCP;unicast;destination=127.0.0.1;interleaved=0-1",
        "RAW/RAW/UDP;unicast;client_port=40016;client_port=40018",
        "MP2T/H2221/UDP;unicast;client_port=40020;client_port=40022",
        "RAW/RAW/UDP;unicast;client_port=40024;ttl=3;ttl=4",
        "MP2T/H2221/UDP;RAW/RAW/UDP;unicast;client_port=40026",
    };
    for (const char* transport : transports) {
        RtspConnection one(mPort);
        const std::string answer = one.Request("SETUP", tracks[0], std::string("Transport: ") + transport + "\r\n");
        EXPECT_EQ(answer.rfind("RTSP/1.0 ", 0), 0u) << transport << ":\n" << answer;
    }
}

// On a server with users only an authenticated request keeps a session
// alive: a keep-alive naming the viewer's session from a connection without
// her credentials (answered 401), or with another user's, is refused before
// the library counts it as her sign of life, and the session times out as if
// nobody had spoken; her own keep-alives keep it.
TEST_F(ViewerSessions, OnlyTheViewersOwnKeepAlivesKeepHerSession) {
    mReclamationSeconds = 2;
    Start(true);
    Text other("mallory"), otherPassword("m4llory");
    ASSERT_EQ(mUsers->AddUserRecord(other, otherPassword), S_OK);
    for (const bool herself : {false, true}) {
        SCOPED_TRACE(herself ? "her own keep-alives" : "a stranger's keep-alives");
        RtspConnection c(mPort);
        std::string auth;
        const std::vector<std::string> tracks = TrackUrls(c, &auth);
        ASSERT_EQ(tracks.size(), 1u);
        std::string answer = c.Request(
            "SETUP", tracks[0], kUdpTransport + DigestHeader("viewer", "s3cret", mChallenge, "SETUP", tracks[0]));
        ASSERT_EQ(answer.rfind("RTSP/1.0 200", 0), 0u) << answer;
        c.KeepSession(answer);
        RtspConnection stranger(mPort);
        stranger.SetSession(c.Session());
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(3500);
        while (std::chrono::steady_clock::now() < until) {
            if (herself) {
                answer = c.Request("GET_PARAMETER", c.Url("/"),
                    DigestHeader("viewer", "s3cret", mChallenge, "GET_PARAMETER", c.Url("/")));
                EXPECT_EQ(answer.rfind("RTSP/1.0 200", 0), 0u) << answer;
            } else {
                answer = stranger.Request("GET_PARAMETER", stranger.Url("/"));
                EXPECT_EQ(answer.rfind("RTSP/1.0 401", 0), 0u) << answer;
                // Another user, with a good digest for this connection's challenge.
                answer = stranger.Request("OPTIONS", stranger.Url("/"),
                    DigestHeader("mallory", "m4llory", answer, "OPTIONS", stranger.Url("/")));
                EXPECT_EQ(answer.rfind("RTSP/1.0 454", 0), 0u) << answer;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
        }
        answer = c.Request(
            "GET_PARAMETER", c.Url("/"), DigestHeader("viewer", "s3cret", mChallenge, "GET_PARAMETER", c.Url("/")));
        EXPECT_EQ(answer.rfind(herself ? "RTSP/1.0 200" : "RTSP/1.0 454", 0), 0u) << answer;
    }
}

// Transports the library mishandles (repeated parameters, two or unknown
// modes; a raw mode with two client ports lost the mode's copy) are refused
// with 461 before the library reads them.  Under LeakSanitizer this shows
// that they leave nothing behind.
TEST_F(ViewerSessions, TransportsWithRepeatedParametersOrModesAreRefused) {
    Start(false);
    RtspConnection c(mPort);
    const std::vector<std::string> tracks = TrackUrls(c);
    ASSERT_EQ(tracks.size(), 1u);
    const char* refused[] = {
        "RAW/RAW/UDP;unicast;client_port=40020;client_port=40022",
        "MP2T/H2221/UDP;unicast;client_port=40024;client_port=40026",
        "RTP/AVP;unicast;client_port=40028-40029;client_port=40030-40031",
        "RTP/AVP/TCP;unicast;interleaved=0-1;interleaved=2-3",
        "RTP/AVP;unicast;ttl=4;ttl=5;client_port=40032-40033",
        "RTP/AVP;unicast;client_port=40034-40035;mode=play;mode=record",
        "RAW/RAW/UDP;MP2T/H2221/UDP;unicast;client_port=40036",
        "RTP/AVP;RTP/AVP/TCP;unicast;interleaved=0-1",
        "RAW/RAW/UDP;RAW/RAW/UDP;unicast;client_port=40038",
        "FOO/BAR/UDP;unicast;client_port=40040-40041",
    };
    for (const char* transport : refused) {
        const std::string answer = c.Request("SETUP", tracks[0], std::string("Transport: ") + transport + "\r\n");
        EXPECT_EQ(answer.rfind("RTSP/1.0 461 Unsupported Transport\r\n", 0), 0u) << transport << ":\n" << answer;
    }
    for (const char* transport : {"RTP/AVP;unicast;client_port=40042-40043", "RAW/RAW/UDP;unicast;client_port=40044",
             "RTP/AVP/UDP;unicast;client_port=40046-40047;mode=play"}) {
        RtspConnection one(mPort);
        const std::string answer = one.Request("SETUP", tracks[0], std::string("Transport: ") + transport + "\r\n");
        EXPECT_EQ(answer.rfind("RTSP/1.0 200", 0), 0u) << transport << ":\n" << answer;
    }
}

// A request too large for the library's 20000-byte buffer is answered
// before the connection closes: 413 for a request line followed by a huge
// header or too many headers, 400 for no request line at all.  A burst of
// pipelined requests larger than the buffer is answered whole, in order.
TEST_F(ViewerSessions, OversizeRequestsAreAnsweredAndBurstsServedWhole) {
    Start(false);
    struct Case {
        const char* name;
        std::string text;
        const char* status;
    };
    std::string manyHeaders = "OPTIONS " + RtspConnection(mPort).Url() + " RTSP/1.0\r\nCSeq: 7\r\n";
    for (int i = 0; i < 10000; ++i) manyHeaders += "X-" + std::to_string(i) + ": y\r\n";
    const Case cases[] = {
        {"a 1 MB header line",
            "OPTIONS " + RtspConnection(mPort).Url() + " RTSP/1.0\r\nCSeq: 7\r\nX-Long: " + std::string(1 << 20, 'a') +
                "\r\n\r\n",
            "RTSP/1.0 413 Request Entity Too Large\r\nCSeq: 7\r\n"},
        {"10000 headers", manyHeaders + "\r\n", "RTSP/1.0 413 Request Entity Too Large\r\nCSeq: 7\r\n"},
        {"a 1 MB request line", "OPTIONS rtsp://" + std::string(1 << 20, 'a') + " RTSP/1.0\r\n\r\n",
            "RTSP/1.0 400 Bad Request\r\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        RtspConnection c(mPort);
        std::thread writer([&] { send(c.Socket(), k.text.data(), k.text.size(), MSG_NOSIGNAL); });
        std::string got;
        char buffer[4096];
        for (;;) {
            pollfd p{c.Socket(), POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0) break;
            const ssize_t n = recv(c.Socket(), buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got.append(buffer, size_t(n));
        }
        shutdown(c.Socket(), SHUT_RDWR);
        writer.join();
        EXPECT_EQ(got.rfind(k.status, 0), 0u) << got.substr(0, 200);
    }
    // 500 pipelined OPTIONS (29 KB) in one write: 500 answers, CSeq 1 to 500.
    RtspConnection c(mPort);
    std::string burst;
    for (int i = 1; i <= 500; ++i)
        burst += "OPTIONS " + c.Url() + " RTSP/1.0\r\nCSeq: " + std::to_string(i) + "\r\n\r\n";
    ASSERT_GT(burst.size(), 20000u);
    std::thread writer([&] { send(c.Socket(), burst.data(), burst.size(), MSG_NOSIGNAL); });
    std::string got;
    char buffer[65536];
    auto answered = [&] {
        size_t n = 0;
        for (size_t at = got.find("\r\n\r\n"); at != std::string::npos; at = got.find("\r\n\r\n", at + 4)) ++n;
        return n;
    };
    while (answered() < 500) {
        pollfd p{c.Socket(), POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) break;
        const ssize_t n = recv(c.Socket(), buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got.append(buffer, size_t(n));
    }
    writer.join();
    size_t answers = 0, at = 0;
    while ((at = got.find("RTSP/1.0 200 OK\r\nCSeq: ", at)) != std::string::npos) {
        ++answers;
        at += 23;
        EXPECT_EQ(std::stoi(got.substr(at)), int(answers));
    }
    EXPECT_EQ(answers, 500u);
}

// A viewer over UDP hears that its stream ended (RTCP BYE on its RTCP port)
// when the host releases the published stream, its track, or the server;
// nothing else would tell it.
TEST_F(ViewerSessions, ReleasingTheStreamItsTrackOrTheServerSendsByeToUdpViewers) {
    enum class Released { Stream, Track, Server };
    for (const Released released : {Released::Stream, Released::Track, Released::Server}) {
        SCOPED_TRACE(released == Released::Server  ? "the server released"
                     : released == Released::Track ? "the track released"
                                                   : "the stream released");
        Start(false);
        int rtp = socket(AF_INET, SOCK_DGRAM, 0), rtcp = socket(AF_INET, SOCK_DGRAM, 0);
        uint16_t rtpPort = 0;
        for (int attempt = 0; attempt < 20; ++attempt) {
            rtpPort = uint16_t(FreePort() & ~1u);
            sockaddr_in a = Loopback(rtpPort), b = Loopback(uint16_t(rtpPort + 1));
            if (bind(rtp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                bind(rtcp, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0) {
                break;
            }
            close(rtp);
            close(rtcp);
            rtp = socket(AF_INET, SOCK_DGRAM, 0);
            rtcp = socket(AF_INET, SOCK_DGRAM, 0);
            rtpPort = 0;
        }
        ASSERT_NE(rtpPort, 0);
        RtspConnection c(mPort);
        const std::vector<std::string> tracks = TrackUrls(c);
        ASSERT_EQ(tracks.size(), 1u);
        const std::string setup = c.Request("SETUP", tracks[0],
            "Transport: RTP/AVP;unicast;client_port=" + std::to_string(rtpPort) + "-" + std::to_string(rtpPort + 1) +
                "\r\n");
        ASSERT_EQ(setup.rfind("RTSP/1.0 200", 0), 0u) << setup;
        c.KeepSession(setup);
        ASSERT_EQ(c.Request("PLAY", c.Url("/")).rfind("RTSP/1.0 200", 0), 0u);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Drop what came so far (the report at PLAY included).
        char buffer[2048];
        while (recv(rtcp, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
        }
        mFeeders.clear();
        if (released == Released::Server) {
            mServer->Release();
            mServer = nullptr;
        } else if (released == Released::Track) {
            mVideo->Release();
            mVideo = nullptr;
        } else {
            mSession->Release();
            mSession = nullptr;
        }
        bool bye = false;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (!bye && std::chrono::steady_clock::now() < until) {
            pollfd p{rtcp, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = recv(rtcp, buffer, sizeof buffer, 0);
            // A compound packet: a report, then BYE (packet type 203).
            for (ssize_t at = 0; at + 4 <= n;) {
                if (uint8_t(buffer[at + 1]) == 203) bye = true;
                at += 4 * ((ssize_t(uint8_t(buffer[at + 2])) << 8 | uint8_t(buffer[at + 3])) + 1);
            }
        }
        EXPECT_TRUE(bye);
        close(rtp);
        close(rtcp);
        TearDown();
        mServer = nullptr;
        mSession = nullptr;
        mVideo = nullptr;
        mAudio = nullptr;
        mUsers = nullptr;
    }
}

// The host releases one track of a two-track stream while a viewer plays
// both over its RTSP connection: that track's RTCP channel carries BYE and
// its RTP stops, the other track plays on and hears no BYE, and the viewer's
// session stays until it tears it down.
TEST_F(ViewerSessions, ReleasingATrackSendsByeOnThatTrackAloneAndTheOtherPlaysOn) {
    Start(false, true);
    static const Bytes aacFrame(200, 0x21);
    mFeeders.push_back(std::make_unique<Feeder>(mAudio, 23, [](size_t) { return std::vector<Bytes>{aacFrame}; }));
    RtspConnection c(mPort);
    const std::vector<std::string> tracks = TrackUrls(c);
    ASSERT_EQ(tracks.size(), 2u);
    std::string setup = c.Request("SETUP", tracks[0], kTcpTransport);
    ASSERT_EQ(setup.rfind("RTSP/1.0 200", 0), 0u) << setup;
    c.KeepSession(setup);
    setup = c.Request("SETUP", tracks[1], "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n");
    ASSERT_EQ(setup.rfind("RTSP/1.0 200", 0), 0u) << setup;
    ASSERT_EQ(c.Request("PLAY", c.Url("/")).rfind("RTSP/1.0 200", 0), 0u);

    // Per channel: packets, and the BYEs among the RTCP ones.
    struct Channel {
        size_t packets = 0;
        size_t byes = 0;
        size_t packetsAfterBye = 0;  // of any channel, counted once this one's first BYE came
    };
    Channel channels[4];
    std::string buffer;
    auto read = [&](std::chrono::milliseconds time) {
        const auto until = std::chrono::steady_clock::now() + time;
        char chunk[65536];
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{c.Socket(), POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = recv(c.Socket(), chunk, sizeof chunk, 0);
            if (n <= 0) return;
            buffer.append(chunk, size_t(n));
            while (buffer.size() >= 4 && buffer[0] == '$') {
                const size_t length = static_cast<size_t>(uint8_t(buffer[2])) << 8 | uint8_t(buffer[3]);
                if (buffer.size() < 4 + length) break;
                const uint8_t channel = uint8_t(buffer[1]);
                const std::string packet = buffer.substr(4, length);
                buffer.erase(0, 4 + length);
                if (channel >= 4) continue;
                for (Channel& other : channels) {
                    if (other.byes > 0) ++other.packetsAfterBye;
                }
                ++channels[channel].packets;
                // A compound RTCP packet: a report, then BYE (packet type 203).
                for (size_t at = 0; channel % 2 == 1 && at + 4 <= packet.size();) {
                    if (uint8_t(packet[at + 1]) == 203) ++channels[channel].byes;
                    at += 4 * ((static_cast<size_t>(uint8_t(packet[at + 2])) << 8 | uint8_t(packet[at + 3])) + 1);
                }
            }
        }
    };
    read(std::chrono::milliseconds(600));
    ASSERT_GT(channels[0].packets, 0u);
    ASSERT_GT(channels[2].packets, 0u);
    ASSERT_EQ(channels[1].byes + channels[3].byes, 0u);

    mFeeders.front()->Stop();  // the video feeder, which borrows the track
    const size_t videoBefore = channels[0].packets;
    mVideo->Release();
    mVideo = nullptr;
    read(std::chrono::milliseconds(1500));
    EXPECT_EQ(channels[1].byes, 1u);
    EXPECT_EQ(channels[3].byes, 0u);
    // No video after the BYE (what was in flight came before it).
    EXPECT_GE(channels[0].packets, videoBefore);
    const size_t videoAtBye = channels[0].packets;
    const size_t audioAtBye = channels[2].packets;
    read(std::chrono::milliseconds(500));
    EXPECT_EQ(channels[0].packets, videoAtBye);
    EXPECT_GT(channels[2].packets, audioAtBye + 10);
    EXPECT_GT(channels[1].packetsAfterBye, 10u);
    // The session outlives the track: kept alive, then torn down, both answered.
    EXPECT_EQ(c.Request("GET_PARAMETER", c.Url("/")).rfind("RTSP/1.0 200", 0), 0u);
    EXPECT_EQ(c.Request("TEARDOWN", c.Url("/")).rfind("RTSP/1.0 200", 0), 0u);
}

// Players over UDP end by themselves when the host releases the one track
// they play: openRTSP at the BYE, GStreamer with end-of-stream.
TEST_F(ViewerSessions, PlayersOverUdpEndByThemselvesWhenTheirTrackIsReleased) {
    Start(false);
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(mPort) + "/live";
    TempDir scratch;
    ASSERT_FALSE(scratch.Path().empty());
    ProgramOptions inScratch;
    inScratch.cwd = scratch.Path();  // openRTSP writes what it receives there
    ChildProcess openRtsp;
    ChildProcess gst;
    ASSERT_TRUE(openRtsp.Start({std::string(LIVE555_BIN_DIR) + "/openRTSP", url}, inScratch));
    ASSERT_TRUE(gst.Start(
        {"gst-launch-1.0", "rtspsrc", "location=" + url, "protocols=udp", "!", "rtph264depay", "!", "fakesink"}));
    // Both playing: two viewers' streams on the track.
    ASSERT_TRUE(WaitUntil(
        [&] {
            tagSOURCE_INFO info{};
            return mVideo->get_SourceInfo(&info) == S_OK && info.mNumClients == 2;
        },
        10000));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    mFeeders.clear();
    mVideo->Release();
    mVideo = nullptr;
    const std::optional<int> openRtspStatus = openRtsp.Wait(std::chrono::seconds(10));
    EXPECT_TRUE(openRtspStatus.has_value()) << "openRTSP still receiving:\n" << openRtsp.Stderr();
    EXPECT_NE(openRtsp.Stderr().find("BYE"), std::string::npos) << openRtsp.Stderr();
    const std::optional<int> gstStatus = gst.Wait(std::chrono::seconds(10));
    ASSERT_TRUE(gstStatus.has_value()) << "gst-launch-1.0 still receiving:\n" << gst.Stdout() << gst.Stderr();
    EXPECT_NE(gst.Stdout().find("Got EOS from element \"pipeline0\""), std::string::npos)
        << gst.Stdout() << gst.Stderr();
    EXPECT_EQ(gst.Stderr().find("Internal data stream error"), std::string::npos) << gst.Stderr();
}
