// The server ports a track announces: viewers of RTP over their RTSP
// connection take none of them, and UDP viewers share one pair, so the
// ports, and the time a SETUP takes to find one, stay with the UDP viewers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "support/ServerTestKit.h"

using namespace tarpon_test;

namespace {

// Whether a UDP socket could take the port on every address now.
bool UdpPortFree(uint16_t port) {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    const bool free = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return free;
}

// An even port whose pair is free, well away from the library's default range.
uint16_t FreePortPair() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        const uint16_t port = uint16_t(FreePort() & ~1u);
        if (port > 20000 && UdpPortFree(port) && UdpPortFree(uint16_t(port + 1))) return port;
    }
    return 0;
}

std::string ServerPort(const std::string& setupAnswer) {
    const size_t at = setupAnswer.find("server_port=");
    return at == std::string::npos ? std::string()
                                   : setupAnswer.substr(at + 12, setupAnswer.find_first_of(";\r", at) - at - 12);
}

// A server with one H.264 track whose server ports start at a free pair.
class ServerPorts : public ::testing::Test {
protected:
    void SetUp() override {
        mFirst = FreePortPair();
        ASSERT_NE(mFirst, 0);
        for (int attempt = 0; attempt < 5 && mServer == nullptr; ++attempt) {
            mPort = FreePort();
            mManager->CreateServer(mPort, nullptr, 0, &mServer);
        }
        ASSERT_NE(mServer, nullptr);
        Text name("live"), format("H264");
        ASSERT_EQ(mManager->CreateServerMediaSession(name, name, name, &mSession), S_OK);
        ASSERT_EQ(mManager->CreateServerVideoSubsession(0, 320, 240, 90000, format, mFirst, 500, &mTrack), S_OK);
        ASSERT_EQ(mSession->AddSubsession(mTrack), S_OK);
        ASSERT_EQ(mServer->AddServerMediaSession(mSession), S_OK);
    }
    void TearDown() override {
        if (mServer != nullptr) mServer->Release();
        if (mSession != nullptr) mSession->Release();
        if (mTrack != nullptr) mTrack->Release();
    }
    // SETUP of a UDP viewer on c; its server ports as "a-b".
    std::string SetupUdp(RtspConnection& c, unsigned clientPort) {
        const std::vector<std::string> tracks = c.Tracks(c.Url());
        EXPECT_EQ(tracks.size(), 1u);
        const std::string answer = c.Request("SETUP", tracks.empty() ? "" : tracks[0],
            "Transport: RTP/AVP;unicast;client_port=" + std::to_string(clientPort) + "-" +
                std::to_string(clientPort + 1) + "\r\n");
        EXPECT_EQ(answer.rfind("RTSP/1.0 200", 0), 0u) << answer;
        c.KeepSession(answer);
        return ServerPort(answer);
    }
    std::string Pair(unsigned offset) const {
        return std::to_string(mFirst + offset) + "-" + std::to_string(mFirst + offset + 1);
    }

    RunningManager mManager;
    uint16_t mFirst = 0;
    uint16_t mPort = 0;
    IServer* mServer = nullptr;
    IServerMediaSession* mSession = nullptr;
    IServerMediaSubsession* mTrack = nullptr;
};

}  // namespace

TEST_F(ServerPorts, InterleavedViewersLeaveTheTracksPortsToUdpViewers) {
    const uint16_t first = mFirst;
    const uint16_t port = mPort;
    {
        std::vector<std::unique_ptr<RtspConnection>> interleaved;
        for (int i = 0; i < 3; ++i) {
            interleaved.push_back(std::make_unique<RtspConnection>(port));
            RtspConnection& c = *interleaved.back();
            const std::vector<std::string> tracks = c.Tracks(c.Url());
            ASSERT_EQ(tracks.size(), 1u);
            const std::string answer =
                c.Request("SETUP", tracks[0], "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
            ASSERT_EQ(answer.rfind("RTSP/1.0 200", 0), 0u) << answer;
        }
        // The track's first pair is still free for the first UDP viewer.
        RtspConnection udp(port);
        const std::vector<std::string> tracks = udp.Tracks(udp.Url());
        ASSERT_EQ(tracks.size(), 1u);
        const std::string answer =
            udp.Request("SETUP", tracks[0], "Transport: RTP/AVP;unicast;client_port=40000-40001\r\n");
        ASSERT_EQ(answer.rfind("RTSP/1.0 200", 0), 0u) << answer;
        EXPECT_EQ(ServerPort(answer), std::to_string(first) + "-" + std::to_string(first + 1)) << answer;
    }
}

// UDP viewers share one pair, the first free one past a port another
// program holds, which every SETUP answer names; a viewer leaving keeps it
// for the others, and once the last one has left the ports are free again.
TEST_F(ServerPorts, UdpViewersShareOnePairPastPortsInUseUntilTheLastLeaves) {
    const int blocker = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(mFirst + 1));
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::vector<std::unique_ptr<RtspConnection>> viewers;
    std::vector<std::string> pairs;
    for (unsigned i = 0; i < 3; ++i) {
        viewers.push_back(std::make_unique<RtspConnection>(mPort));
        pairs.push_back(SetupUdp(*viewers.back(), 40000 + 2 * i));
    }
    viewers[1]->Request("TEARDOWN", viewers[1]->Url("/"));
    viewers[1]->Close();
    {
        RtspConnection later(mPort);
        pairs.push_back(SetupUdp(later, 40010));
        for (const std::string& pair : pairs) EXPECT_EQ(pair, Pair(2));
        EXPECT_FALSE(UdpPortFree(uint16_t(mFirst + 2)));
    }
    for (size_t i : {size_t(2), size_t(0)}) {
        viewers[i]->Request("TEARDOWN", viewers[i]->Url("/"));
        viewers[i]->Close();
    }
    // The server closes the pair on its own loop: a moment for it.
    bool freed = false;
    for (int i = 0; i < 100 && !freed; ++i) {
        freed = UdpPortFree(uint16_t(mFirst + 2)) && UdpPortFree(uint16_t(mFirst + 3));
        if (!freed) usleep(20000);
    }
    EXPECT_TRUE(freed) << "the last viewer left and the pair stayed";
    close(blocker);
}

// A raw UDP viewer (no RTCP) finds its one port past those in use; the
// attempts on the way leave nothing behind (the leak checker of the
// sanitizer builds looks).
TEST_F(ServerPorts, ARawUdpViewerGetsAPortPastThoseInUseAndKeepsNothingOfTheAttempts) {
    std::vector<int> blockers;
    for (unsigned i = 0; i < 3; ++i) {
        blockers.push_back(socket(AF_INET, SOCK_DGRAM, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(mFirst + i));
        ASSERT_EQ(bind(blockers.back(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    RtspConnection c(mPort);
    const std::vector<std::string> tracks = c.Tracks(c.Url());
    ASSERT_EQ(tracks.size(), 1u);
    const std::string answer = c.Request("SETUP", tracks[0], "Transport: RAW/RAW/UDP;unicast;client_port=40020\r\n");
    ASSERT_EQ(answer.rfind("RTSP/1.0 200", 0), 0u) << answer;
    const std::string port = ServerPort(answer);
    ASSERT_FALSE(port.empty()) << answer;
    EXPECT_GE(std::stoul(port), mFirst + 3u) << answer;
    for (int b : blockers) close(b);
}
