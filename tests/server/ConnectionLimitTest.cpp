// A server's connection limit (IServerConnectionLimit): connections beyond it
// are closed as they come, and the ones already open go on being served.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>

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
