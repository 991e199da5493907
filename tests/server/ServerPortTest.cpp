// The server ports a track announces: viewers of RTP over their RTSP
// connection take none of them, so the ports, and the time a SETUP takes to
// find one, stay with the UDP viewers.
#include <gtest/gtest.h>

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

}  // namespace

TEST(ServerPorts, InterleavedViewersLeaveTheTracksPortsToUdpViewers) {
    RunningManager manager;
    const uint16_t first = FreePortPair();
    ASSERT_NE(first, 0);
    IServer* server = nullptr;
    uint16_t port = 0;
    for (int attempt = 0; attempt < 5 && server == nullptr; ++attempt) {
        port = FreePort();
        manager->CreateServer(port, nullptr, 0, &server);
    }
    ASSERT_NE(server, nullptr);
    IServerMediaSession* session = nullptr;
    IServerMediaSubsession* track = nullptr;
    Text name("live"), format("H264");
    ASSERT_EQ(manager->CreateServerMediaSession(name, name, name, &session), S_OK);
    ASSERT_EQ(manager->CreateServerVideoSubsession(0, 320, 240, 90000, format, first, 500, &track), S_OK);
    ASSERT_EQ(session->AddSubsession(track), S_OK);
    ASSERT_EQ(server->AddServerMediaSession(session), S_OK);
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
    server->Release();
    session->Release();
    track->Release();
}
