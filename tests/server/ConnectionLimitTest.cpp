// A server's connection limit (IServerConnectionLimit): connections beyond it
// are closed as they come, and the ones already open go on being served.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "support/HostObjects.h"
#include "support/ServerTestKit.h"

using namespace tarpon_test;

namespace {

// OPTIONS on an open connection is answered 200.
bool Answers(int s) {
    const std::string request = "OPTIONS rtsp://127.0.0.1/ RTSP/1.0\r\nCSeq: 2\r\n\r\n";
    if (send(s, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) return false;
    std::string data;
    for (int i = 0; i < 50 && data.find("\r\n\r\n") == std::string::npos; ++i) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buffer[1024];
        const ssize_t n = recv(s, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        data.append(buffer, size_t(n));
    }
    return data.rfind("RTSP/1.0 200", 0) == 0;
}

struct ConnectionLimit : ::testing::Test {
    RunningManager manager;
    IServer* server = nullptr;
    IServerConnectionLimit* limit = nullptr;
    unsigned short port = 0;
    std::vector<int> sockets;

    void SetUp() override {
        for (int attempt = 0; attempt < 5 && server == nullptr; ++attempt) {
            port = FreePort();
            manager->CreateServer(port, nullptr, 0, &server);
        }
        ASSERT_NE(server, nullptr);
        ASSERT_EQ(server->QueryInterface(IServerConnectionLimit::iid, reinterpret_cast<void**>(&limit)), S_OK);
    }
    void TearDown() override {
        for (int s : sockets) close(s);
        if (limit != nullptr) limit->Release();
        if (server != nullptr) server->Release();
    }
    ULONG Count() {
        ULONG n = 0;
        EXPECT_EQ(limit->get_ConnectionCount(&n), S_OK);
        return n;
    }
    bool WaitForCount(ULONG n) {
        return WaitUntil([&] { return Count() == n; }, 3000);
    }
};

}  // namespace

TEST_F(ConnectionLimit, IsReachedFromTheServerAndStartsUnlimited) {
    IUnknown* fromLimit = nullptr;
    IUnknown* fromServer = nullptr;
    ASSERT_EQ(limit->QueryInterface(IUnknown::iid, reinterpret_cast<void**>(&fromLimit)), S_OK);
    ASSERT_EQ(server->QueryInterface(IUnknown::iid, reinterpret_cast<void**>(&fromServer)), S_OK);
    EXPECT_EQ(fromLimit, fromServer);  // one object
    fromLimit->Release();
    fromServer->Release();
    IServer* back = nullptr;
    ASSERT_EQ(limit->QueryInterface(IServer::iid, reinterpret_cast<void**>(&back)), S_OK);
    EXPECT_EQ(back, server);
    back->Release();

    ULONG max = 7;
    ASSERT_EQ(limit->get_MaxConnections(&max), S_OK);
    EXPECT_EQ(max, 0u);
    EXPECT_EQ(limit->get_MaxConnections(nullptr), E_POINTER);
    EXPECT_EQ(limit->get_ConnectionCount(nullptr), E_POINTER);
    for (int i = 0; i < 20; ++i) sockets.push_back(ConnectTcp(port));
    EXPECT_TRUE(WaitForCount(20));
    for (int s : sockets) EXPECT_FALSE(ClosedByServer(s, std::chrono::milliseconds(0)));
}

TEST_F(ConnectionLimit, ConnectionsBeyondTheLimitAreClosedAndTheOthersServed) {
    ASSERT_EQ(limit->put_MaxConnections(3), S_OK);
    ULONG max = 0;
    ASSERT_EQ(limit->get_MaxConnections(&max), S_OK);
    EXPECT_EQ(max, 3u);
    for (int i = 0; i < 3; ++i) sockets.push_back(ConnectTcp(port));
    ASSERT_TRUE(WaitForCount(3));
    // Idle connections beyond the limit are each closed at once.
    for (int i = 0; i < 10; ++i) {
        const int extra = ConnectTcp(port);
        ASSERT_GE(extra, 0);
        EXPECT_TRUE(ClosedByServer(extra, std::chrono::milliseconds(2000))) << i;
        close(extra);
    }
    EXPECT_EQ(Count(), 3u);
    for (int s : sockets) EXPECT_TRUE(Answers(s));
    // A place that frees up is taken again.
    close(sockets.back());
    sockets.pop_back();
    ASSERT_TRUE(WaitForCount(2));
    sockets.push_back(ConnectTcp(port));
    EXPECT_TRUE(Answers(sockets.back()));
    // Lowering the limit closes nothing already open.
    ASSERT_EQ(limit->put_MaxConnections(1), S_OK);
    for (int s : sockets) EXPECT_TRUE(Answers(s));
    const int extra = ConnectTcp(port);
    EXPECT_TRUE(ClosedByServer(extra, std::chrono::milliseconds(2000)));
    close(extra);
}

// Connections numbered past 1023 are served like any other (a select()-based
// loop accepted them, never answered them and never closed them), and the
// limit counts and closes them the same way.
TEST_F(ConnectionLimit, ConnectionsNumberedPast1023AreServedAndLimited) {
    rlimit files{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    if (files.rlim_max < 1300) GTEST_SKIP() << "the hard descriptor limit is below 1300";
    const rlimit saved = files;
    files.rlim_cur = files.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
    // Take the low numbers so that what comes next lands above 1023.
    std::vector<int> fillers;
    for (int fd = open("/dev/null", O_RDONLY); fd >= 0 && fd < 1100; fd = open("/dev/null", O_RDONLY)) {
        fillers.push_back(fd);
    }
    ASSERT_EQ(limit->put_MaxConnections(3), S_OK);
    for (int i = 0; i < 3; ++i) {
        sockets.push_back(ConnectTcp(port));
        ASSERT_GE(sockets.back(), 1024);
    }
    ASSERT_TRUE(WaitForCount(3));
    for (int s : sockets) EXPECT_TRUE(Answers(s));
    const int beyond = ConnectTcp(port);
    ASSERT_GE(beyond, 0);
    EXPECT_TRUE(ClosedByServer(beyond, std::chrono::milliseconds(3000)));
    close(beyond);
    for (int fd : fillers) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
}

// ---- IServerRequestLimits: idle and half-sent requests, per-address limit ----

namespace {

// A TCP connection from a given loopback address (127.0.0.x) to port.
int ConnectFrom(const char* from, uint16_t port) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in a = Loopback(port);
    if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// Half a request, as a crowd that holds connections sends.
void SendHalfRequest(int s) {
    const std::string half = "OPTIONS rtsp://127.0.0.1/ RTSP/1.0\r\nCSeq: 2\r\n";
    send(s, half.data(), half.size(), MSG_NOSIGNAL);
}

struct RequestLimits : ConnectionLimit {
    IServerRequestLimits* limits = nullptr;
    void SetUp() override {
        ConnectionLimit::SetUp();
        ASSERT_EQ(server->QueryInterface(IServerRequestLimits::iid, reinterpret_cast<void**>(&limits)), S_OK);
    }
    void TearDown() override {
        if (limits != nullptr) limits->Release();
        ConnectionLimit::TearDown();
    }
    // How long a fresh viewer waits until its OPTIONS is answered, trying
    // every 100 ms; negative when it never is within the time.
    double SecondsUntilServed(double within) {
        const auto start = std::chrono::steady_clock::now();
        while (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < within) {
            const int s = ConnectTcp(port);
            const bool served = s >= 0 && Answers(s);
            if (s >= 0) close(s);
            if (served) return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return -1;
    }
    size_t StillOpen() {
        size_t open = 0;
        for (int s : sockets) {
            pollfd p{s, POLLIN, 0};
            char byte;
            if (poll(&p, 1, 0) == 0 || recv(s, &byte, 1, MSG_DONTWAIT | MSG_PEEK) > 0) ++open;
        }
        return open;
    }
};

}  // namespace

TEST_F(RequestLimits, AreReachedFromTheServerWithTheirDefaults) {
    struct Case {
        HRESULT (IServerRequestLimits::*get)(ULONG*);
        HRESULT (IServerRequestLimits::*put)(ULONG);
        ULONG byDefault;
    };
    const Case cases[] = {
        {&IServerRequestLimits::get_RequestTimeout, &IServerRequestLimits::put_RequestTimeout, 5000},
        {&IServerRequestLimits::get_IdleTimeout, &IServerRequestLimits::put_IdleTimeout, 60000},
        {&IServerRequestLimits::get_MaxConnectionsPerAddress, &IServerRequestLimits::put_MaxConnectionsPerAddress, 0},
    };
    for (const Case& c : cases) {
        ULONG value = 7;
        EXPECT_EQ((limits->*c.get)(&value), S_OK);
        EXPECT_EQ(value, c.byDefault);
        EXPECT_EQ((limits->*c.get)(nullptr), E_POINTER);
        EXPECT_EQ((limits->*c.put)(1234), S_OK);
        EXPECT_EQ((limits->*c.get)(&value), S_OK);
        EXPECT_EQ(value, 1234u);
    }
    IServer* back = nullptr;
    ASSERT_EQ(limits->QueryInterface(IServer::iid, reinterpret_cast<void**>(&back)), S_OK);
    EXPECT_EQ(back, server);
    back->Release();
}

// 60 connections that send half a request and wait take a 50-connection
// server's whole budget; once they have not completed a request within the
// bound (3 s here) they are closed, and a fresh viewer is served within the
// bound plus a second.  The same with 2000 of them against a server without a
// limit.
TEST_F(RequestLimits, HalfRequestsAreClosedAfterTheBoundAndFreshViewersServed) {
    rlimit files{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    if (files.rlim_max < 4500) GTEST_SKIP() << "the hard descriptor limit is below 4500";
    const rlimit saved = files;
    files.rlim_cur = files.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
    const ULONG boundMs = 3000;
    ASSERT_EQ(limits->put_RequestTimeout(boundMs), S_OK);
    struct Case {
        ULONG maxConnections;
        int crowd;
    };
    for (const Case& c : {Case{50, 60}, Case{0, 2000}}) {
        SCOPED_TRACE(c.crowd);
        ASSERT_EQ(limit->put_MaxConnections(c.maxConnections), S_OK);
        for (int i = 0; i < c.crowd; ++i) {
            const int s = ConnectTcp(port);
            ASSERT_GE(s, 0);
            SendHalfRequest(s);
            sockets.push_back(s);
        }
        const auto heldAt = std::chrono::steady_clock::now();
        if (c.maxConnections != 0) {
            // While they are held (accepted well within the bound), nobody else gets in.
            ASSERT_TRUE(WaitUntil([&] { return Count() == c.maxConnections; }, int(boundMs) / 2));
            const int s = ConnectTcp(port);
            EXPECT_FALSE(s >= 0 && Answers(s));
            if (s >= 0) close(s);
        }
        const double waited = SecondsUntilServed(10);
        const double sinceHeld = std::chrono::duration<double>(std::chrono::steady_clock::now() - heldAt).count();
        ASSERT_GE(waited, 0) << "no fresh viewer was served";
        EXPECT_LE(sinceHeld, boundMs / 1000.0 + 1.0);
        // Gone after the bound (counted from each one's opening).
        EXPECT_TRUE(WaitUntil([&] { return StillOpen() == 0; }, int(boundMs) + 2000)) << StillOpen() << " still open";
        EXPECT_TRUE(WaitForCount(0));
        for (int s : sockets) close(s);
        sockets.clear();
    }
    setrlimit(RLIMIT_NOFILE, &saved);
}

// A connection with no session that sends nothing for the idle bound is
// closed, after a whole request too; a bound of 0 keeps it.
TEST_F(RequestLimits, IdleConnectionsWithoutASessionAreClosed) {
    ASSERT_EQ(limits->put_IdleTimeout(600), S_OK);
    const int answered = ConnectTcp(port);
    ASSERT_TRUE(Answers(answered));
    sockets.push_back(answered);
    EXPECT_TRUE(ClosedByServer(answered, std::chrono::milliseconds(2000)));
    ASSERT_EQ(limits->put_IdleTimeout(0), S_OK);
    const int kept = ConnectTcp(port);
    ASSERT_TRUE(Answers(kept));
    sockets.push_back(kept);
    EXPECT_FALSE(ClosedByServer(kept, std::chrono::milliseconds(1200)));
    EXPECT_TRUE(Answers(kept));
}

// One address cannot take more than its share: past the per-address limit
// its connections are closed as they come, while another address is served.
TEST_F(RequestLimits, OneAddressGetsAtMostItsShare) {
    ASSERT_EQ(limits->put_MaxConnectionsPerAddress(3), S_OK);
    for (int i = 0; i < 3; ++i) {
        sockets.push_back(ConnectFrom("127.0.0.2", port));
        ASSERT_GE(sockets.back(), 0);
    }
    ASSERT_TRUE(WaitForCount(3));
    const int fourth = ConnectFrom("127.0.0.2", port);
    ASSERT_GE(fourth, 0);
    EXPECT_TRUE(ClosedByServer(fourth, std::chrono::milliseconds(3000)));
    close(fourth);
    for (int s : sockets) EXPECT_TRUE(Answers(s));
    const int other = ConnectFrom("127.0.0.1", port);
    ASSERT_GE(other, 0);
    EXPECT_TRUE(Answers(other));
    close(other);
}

namespace {

// Takes its time over a viewer's joining, as a slow host may: the manager's
// loop accepts nothing meanwhile.
class SlowJoin : public HostCallback {
public:
    HRESULT OnJoinSession(BSTR, ULONG) override {
        entered = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        left = std::chrono::steady_clock::now();
        done = true;
        return S_OK;
    }
    std::atomic<bool> entered{false}, done{false};
    std::chrono::steady_clock::time_point left;
};

// Connects count sockets to port at once, without waiting, sends each an
// OPTIONS as soon as it is connected and returns, for each, when its answer
// came (the epoch for none within 8 s).
std::vector<std::chrono::steady_clock::time_point> AnsweredAt(uint16_t port, size_t count) {
    using Clock = std::chrono::steady_clock;
    std::vector<int> sockets;
    std::vector<bool> sent(count, false);
    std::vector<Clock::time_point> answered(count);
    for (size_t i = 0; i < count; ++i) {
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a = Loopback(port);
        (void)connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        sockets.push_back(s);
    }
    const std::string request = "OPTIONS rtsp://127.0.0.1/ RTSP/1.0\r\nCSeq: 2\r\n\r\n";
    const auto deadline = Clock::now() + std::chrono::seconds(8);
    size_t left = count;
    while (left > 0 && Clock::now() < deadline) {
        std::vector<pollfd> waits;
        for (size_t i = 0; i < count; ++i) {
            if (answered[i] == Clock::time_point{}) waits.push_back({sockets[i], short(sent[i] ? POLLIN : POLLOUT), 0});
        }
        if (poll(waits.data(), waits.size(), 50) <= 0) continue;
        for (const pollfd& w : waits) {
            if (w.revents == 0) continue;
            const size_t i = size_t(std::find(sockets.begin(), sockets.end(), w.fd) - sockets.begin());
            if (!sent[i]) {
                sent[i] = send(w.fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size());
                continue;
            }
            char buffer[1024];
            if (recv(w.fd, buffer, sizeof buffer, 0) > 0) {
                answered[i] = Clock::now();
                --left;
            }
        }
    }
    for (int s : sockets) close(s);
    return answered;
}

}  // namespace

// While the loop is held up, a crowd connecting to the RTSP port or the HTTP
// tunnel's waits in the port's accept queue, and every connection of it is
// answered as soon as the loop is free: none is turned away by the kernel,
// which would try its handshake again only a second or more later.
TEST(AcceptQueue, ACrowdConnectingWhileTheLoopIsBusyIsAnsweredWhenItIsFree) {
    for (const bool tunnelPort : {false, true}) {
        SCOPED_TRACE(tunnelPort ? "HTTP tunnel's port" : "RTSP port");
        RunningManager manager;
        IServer* server = nullptr;
        unsigned short port = 0;
        for (int attempt = 0; attempt < 5 && server == nullptr; ++attempt) {
            port = FreePort();
            manager->CreateServer(port, nullptr, 0, &server);
        }
        ASSERT_NE(server, nullptr);
        unsigned short crowdPort = port;
        if (tunnelPort) {
            VARIANT_BOOL opened = VARIANT_FALSE;
            for (int attempt = 0; attempt < 5 && opened != VARIANT_TRUE; ++attempt) {
                crowdPort = FreePort();
                ASSERT_TRUE(SUCCEEDED(server->SetupRTSPOverHTTP(crowdPort, &opened)));
            }
            ASSERT_EQ(opened, VARIANT_TRUE);
        }
        SlowJoin host;
        Text name("live"), info("accept queue"), description("accept queue");
        IServerMediaSession* stream = nullptr;
        IServerMediaSubsession* audio = nullptr;
        ASSERT_EQ(manager->CreateServerMediaSession(name, info, description, &stream), S_OK);
        ASSERT_EQ(stream->SetCallback(&host), S_OK);
        ASSERT_EQ(manager->CreateServerAACSubsession(0, 2, 4, 2, 0, 64, &audio), S_OK);
        ASSERT_EQ(stream->AddSubsession(audio), S_OK);
        ASSERT_EQ(server->AddServerMediaSession(stream), S_OK);

        RtspConnection viewer(port);
        const std::string sdp = viewer.Request("DESCRIBE", viewer.Url(), "Accept: application/sdp\r\n");
        const std::vector<std::string> tracks = RtspConnection::TrackUrls(sdp, viewer.Url());
        ASSERT_EQ(tracks.size(), 1u) << sdp;
        const std::string named = "Authorization: Digest username=\"slow\", realm=\"r\", nonce=\"n\", uri=\"u\", "
                                  "response=\"x\"\r\n";
        std::thread joining(
            [&] { viewer.Request("SETUP", tracks[0], "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n" + named); });
        const bool held = WaitUntil([&] { return host.entered.load(); }, 3000);
        std::vector<std::chrono::steady_clock::time_point> answered;
        if (held) answered = AnsweredAt(crowdPort, 100);
        joining.join();
        ASSERT_TRUE(held);
        ASSERT_TRUE(host.done.load());
        size_t late = 0, never = 0;
        for (const auto& at : answered) {
            never += at == std::chrono::steady_clock::time_point{};
            late += at - host.left > std::chrono::milliseconds(900);
        }
        EXPECT_EQ(never, 0u);
        EXPECT_EQ(late, 0u) << "answered more than 0.9 s after the loop was free, of " << answered.size();
        server->Release();
        stream->Release();
        audio->Release();
    }
}
