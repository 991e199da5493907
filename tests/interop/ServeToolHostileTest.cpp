// tarpon-serve against hostile viewers: what a peer sends cannot forge or
// break the tool's lines, and the viewers it reports come and go in balance.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/Basics.h"
#include "support/ChildProcess.h"
#include "support/Files.h"
#include "support/RtspConnection.h"
#include "support/ServeToolFixture.h"

using namespace std::chrono_literals;
using namespace tarpon_test;

namespace {

// One RTSP connection to the tool, driven by hand; it keeps the session
// the tool gives it.
class Viewer : public RtspConnection {
public:
    explicit Viewer(uint16_t port) : RtspConnection(port) { KeepSessions(); }
};

class ServeToolHostileTest : public ServeToolFixture {
protected:
    std::string MakeClip() {
        return MakeMedia("clip.h264", {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-t", "1", "-c:v",
                                          "libx264", "-pix_fmt", "yuv420p", "-bf", "0"});
    }
    size_t CountInLog(const std::string& text) const {
        const std::string log = mServer.Stderr();
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }
    bool WaitForLog(const std::string& text, size_t count, std::chrono::milliseconds timeout = 5s) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (CountInLog(text) < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        return CountInLog(text) >= count;
    }
};

}  // namespace

TEST_F(ServeToolHostileTest, AViewersNameCannotForgeLinesOrReachTheTerminal) {
    const std::string url = StartServer({"--loop", MakeClip()});
    Viewer viewer(mPort);
    ASSERT_TRUE(viewer.Connected());
    const auto tracks = viewer.Tracks(url);
    ASSERT_FALSE(tracks.empty());
    // The quoted value runs across the line break: the name holds CR LF, a
    // forged report and an escape sequence that clears the screen.
    const std::string name = "x\r\ntarpon-serve: viewer 'admin' (203.0.113.9) joined\x1b[2J\x7f\xc2\x9b";
    const std::string answer = viewer.Request("SETUP", tracks[0],
        "Transport: RTP/AVP;unicast;client_port=40000-40001\r\n"
        "Authorization: Digest username=\"" +
            name + "\", realm=\"r\"\r\n");
    ASSERT_EQ(answer.rfind("RTSP/1.0 200", 0), 0u) << answer;
    viewer.Close();
    ASSERT_TRUE(WaitForLog(" left\n", 1)) << mServer.Stderr();
    const std::string log = mServer.Stderr();
    const std::string shown =
        "tarpon-serve: viewer 'x\\r\\ntarpon-serve: viewer \\'admin\\' (203.0.113.9) joined\\x1b[2J\\x7f\\u009b' "
        "(127.0.0.1, session ";
    // One line each, the name escaped, then the session id and the event.
    auto reported = [&](const std::string& event) {
        size_t lines = 0;
        for (size_t at = log.find(shown); at != std::string::npos; at = log.find(shown, at + 1)) {
            const size_t end = log.find('\n', at);
            const std::string rest = log.substr(at + shown.size(), end - at - shown.size());
            if (rest.size() == 8 + 2 + event.size() && rest.substr(8) == ") " + event) ++lines;
        }
        return lines;
    };
    EXPECT_EQ(reported("joined"), 1u) << log;
    EXPECT_EQ(reported("left"), 1u) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    EXPECT_EQ(log.find('\r'), std::string::npos);
    EXPECT_EQ(log.find("\ntarpon-serve: viewer 'admin'"), std::string::npos) << log;
}

TEST_F(ServeToolHostileTest, ADamagedInputThatGivesNoFrameEndsWithStatusOne) {
    const std::string clip = mDir + "/clip.mp4";
    std::string err;
    ASSERT_EQ(
        RunProgram({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25",
                       "-t", "1", "-c:v", "libx264", "-movflags", "+faststart", clip},
            60s, nullptr, &err),
        0)
        << err;
    // The header and the start of the first frame only.
    const std::string cut = mDir + "/cut.mp4";
    ASSERT_EQ(RunProgram({"sh", "-c", "head -c 3000 '" + clip + "' > '" + cut + "'"}, 30s), 0);
    ASSERT_TRUE(mServer.Start({kTool, "--port", std::to_string(mPort), cut}));
    const auto rc = mServer.Wait(30s);
    ASSERT_TRUE(rc.has_value());
    EXPECT_EQ(*rc, 1) << mServer.Stderr();
    EXPECT_NE(mServer.Stderr().find("cut.mp4' ended without giving one frame to serve"), std::string::npos)
        << mServer.Stderr();
}

TEST_F(ServeToolHostileTest, RestartsOnItsPortAtOnceAfterAStopWithViewersConnected) {
    const std::string clip = MakeClip();
    for (int run = 0; run < 2; ++run) {
        ChildProcess server;
        const std::string url = StartServer(server, {"--loop", clip});
        ASSERT_FALSE(url.empty()) << "run " << run << ":\n" << server.Stderr();
        std::vector<std::unique_ptr<Viewer>> viewers;
        for (int i = 0; i < 3; ++i) {
            viewers.push_back(std::make_unique<Viewer>(mPort));
            const auto tracks = viewers.back()->Tracks(url);
            ASSERT_FALSE(tracks.empty()) << "run " << run << ", viewer " << i << ":\n" << server.Stderr();
            viewers.back()->Request("SETUP", tracks[0], "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
            ASSERT_EQ(viewers.back()->Request("PLAY", url).rfind("RTSP/1.0 200", 0), 0u);
        }
        // The tool closes the viewers' connections first, which leaves them
        // in TIME_WAIT on its port.
        ASSERT_TRUE(server.Signal(SIGINT));
        const auto rc = server.Wait(20s);
        ASSERT_TRUE(rc.has_value());
        EXPECT_EQ(*rc, 0) << server.Stderr();
        viewers.clear();
    }
}

// The descriptor limit of a running process, soft and hard, from /proc.
std::pair<std::string, std::string> OpenFilesLimit(pid_t pid) {
    std::string out;
    RunProgram({"cat", "/proc/" + std::to_string(pid) + "/limits"}, 10s, &out);
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("Max open files +([0-9a-z]+) +([0-9a-z]+)"))) return {};
    return {m[1], m[2]};
}

TEST_F(ServeToolHostileTest, RaisesItsDescriptorLimitToTheHardLimit) {
    const std::string clip = MakeClip();
    ASSERT_TRUE(mServer.Start({"sh", "-c", "ulimit -S -n 256 && exec \"$0\" \"$@\"", kTool, "--port",
        std::to_string(mPort), "--loop", clip}));
    ASSERT_TRUE(mServer.ReadLine(20s).has_value()) << mServer.Stderr();
    const auto limit = OpenFilesLimit(mServer.Pid());
    ASSERT_FALSE(limit.first.empty());
    EXPECT_EQ(limit.first, limit.second);
}

// With few descriptors, a flood of idle connections is turned away at the
// door: the viewer already playing goes on receiving, and --loop goes on
// opening its input again.
TEST_F(ServeToolHostileTest, AFloodOfIdleConnectionsLeavesTheServedViewerAndTheLoopAlone) {
    const std::string clip = MakeClip();
    ASSERT_TRUE(mServer.Start(
        {"sh", "-c", "ulimit -n 128 && exec \"$0\" \"$@\"", kTool, "--port", std::to_string(mPort), "--loop", clip}));
    const auto url = mServer.ReadLine(20s);
    ASSERT_TRUE(url.has_value()) << mServer.Stderr();
    Viewer viewer(mPort);
    const auto tracks = viewer.Tracks(*url);
    ASSERT_FALSE(tracks.empty());
    viewer.Request("SETUP", tracks[0], "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
    ASSERT_EQ(viewer.Request("PLAY", *url).rfind("RTSP/1.0 200", 0), 0u);
    ASSERT_GT(viewer.Drain(500ms), 0u);

    std::vector<std::unique_ptr<Viewer>> idle;
    for (int i = 0; i < 200; ++i) idle.push_back(std::make_unique<Viewer>(mPort));
    size_t turnedAway = 0;
    for (auto& v : idle) turnedAway += v->ClosedByServer(200ms);
    EXPECT_GE(turnedAway, 200u - 21u);  // (128 - 64) / 3 fit beside the reserve
    // The one-second clip starts again at least twice meanwhile.
    for (int i = 0; i < 6; ++i) {
        EXPECT_GT(viewer.Drain(500ms), 0u) << i << ":\n" << mServer.Stderr();
    }
    EXPECT_FALSE(mServer.Wait(0ms).has_value()) << mServer.Stderr();
    EXPECT_EQ(mServer.Stderr().find("Too many open files"), std::string::npos) << mServer.Stderr();
}

// 60 connections that send half a request against --max-viewers 50 lock
// nobody out for long: with --request-timeout 1 they are closed after a
// second, and a fresh viewer is served within the bound plus a second.
TEST_F(ServeToolHostileTest, HalfRequestsCannotHoldTheViewerBudget) {
    const std::string url = StartServer({"--loop", "--max-viewers", "50", "--request-timeout", "1", MakeClip()});
    std::vector<std::unique_ptr<Viewer>> crowd;
    for (int i = 0; i < 60; ++i) {
        crowd.push_back(std::make_unique<Viewer>(mPort));
        const std::string half = "OPTIONS " + url + " RTSP/1.0\r\nCSeq: 1\r\n";
        send(crowd.back()->Socket(), half.data(), half.size(), MSG_NOSIGNAL);
    }
    const auto held = std::chrono::steady_clock::now();
    bool served = false;
    while (!served && std::chrono::steady_clock::now() - held < 5s) {
        Viewer fresh(mPort);
        served = fresh.Request("OPTIONS", url).rfind("RTSP/1.0 200", 0) == 0;
        if (!served) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(served) << mServer.Stderr();
    EXPECT_LE(std::chrono::steady_clock::now() - held, 2s);
    // Closed, or reset (the ten turned away at once had their bytes refused).
    size_t gone = 0;
    for (auto& v : crowd) {
        pollfd p{v->Socket(), POLLIN, 0};
        char byte;
        gone += poll(&p, 1, 1000) == 1 && recv(v->Socket(), &byte, 1, 0) <= 0;
    }
    EXPECT_EQ(gone, crowd.size());
}
