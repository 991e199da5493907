// tools/tarpon-play against real servers: its summary lines, exit codes,
// messages, and the files it writes, checked with ffmpeg.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "support/ClientServerKit.h"
#include "support/ClientTestKit.h"
#include "support/InteropKit.h"

using namespace tarpon_test;

namespace {

class PlayTool : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Executable(tool)) GTEST_SKIP() << tool << " was not built (TARPON_BUILD_TOOLS=OFF)";
    }
    // What the tool wrote, standard output and error together.
    struct Played {
        int exitCode;
        std::string output;
    };
    Played Run(const std::vector<std::string>& argv) {
        Played played;
        played.exitCode = RunProgram(argv, std::chrono::seconds(60), &played.output, nullptr, InDir());
        return played;
    }
    Played Play(const std::vector<std::string>& args) {
        std::vector<std::string> argv{tool};
        argv.insert(argv.end(), args.begin(), args.end());
        return Run(argv);
    }
    // The tool running in the background until the test ends it.
    std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& argv) {
        auto child = std::make_unique<ChildProcess>();
        EXPECT_TRUE(child->Start(argv, InDir())) << argv[0];
        return child;
    }
    ProgramOptions InDir() const {
        ProgramOptions options;
        options.cwd = dir.Path();
        options.stderrToStdout = true;
        return options;
    }
    std::string GstUrl(const RunningPeer& peer, const std::string& credentials = "") const {
        return "rtsp://" + credentials + "127.0.0.1:" + peer.port + "/test";
    }

    const std::string tool = std::string(TARPON_BINARY_DIR) + "/tools/tarpon-play";
    TempDir dir;
};

// The reception statistics of a track, as its summary line ends.
#define TARPON_RECEPTION " lost=-?[0-9]+ jitter=[0-9]+\\.[0-9]ms bitrate=[0-9]+kbit/s"

const char kSummary[] =
    "track 1 video/H264: frames=([0-9]+) bytes=([0-9]+) truncated=0 pictures=[1-9][0-9]*" TARPON_RECEPTION
    "( ended=bye)?\n"
    "track 2 audio/MPEG4-GENERIC: frames=([0-9]+) bytes=([0-9]+) truncated=0" TARPON_RECEPTION "( ended=bye)?\n";

// A loopback TCP port that accepts connections (the kernel completes them
// from the backlog) and never says a word.
class SilentServer {
public:
    SilentServer() : mSocket(ListenTcp(INADDR_LOOPBACK, 0, &mPort, 16)) { EXPECT_GE(mSocket, 0); }
    ~SilentServer() { close(mSocket); }
    std::string Url() const { return "rtsp://127.0.0.1:" + std::to_string(mPort) + "/silent"; }
    std::string Port() const { return std::to_string(mPort); }

private:
    uint16_t mPort = 0;
    int mSocket;
};

}  // namespace

TEST_F(PlayTool, HelpAndBadCommandLines) {
    Played r = Play({"--help"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.output.find("Usage: tarpon-play [OPTIONS] URL"), std::string::npos);
    for (const char* code :
        {"  0  every track", "  3  DESCRIBE failed", "  6  the server did not answer", "  7  interrupted"}) {
        EXPECT_NE(r.output.find(code), std::string::npos) << code;
    }
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } const cases[] = {
        {{}, "tarpon-play: no URL given\n"},
        {{"http://h/x"}, "tarpon-play: 'http://h/x' is not an rtsp:// URL\n"},
        {{"rtsp://h/x", "--frames"}, "tarpon-play: --frames needs a value\n"},
        {{"rtsp://h/x", "--seconds", "soon"}, "tarpon-play: --seconds takes a positive number, not 'soon'\n"},
        {{"rtsp://h/x", "--bogus"}, "tarpon-play: unknown option '--bogus'\n"},
        {{"rtsp://h/x", "--frames", "1.5"}, "tarpon-play: --frames takes a whole number from 1, not '1.5'\n"},
        {{"rtsp://h/x", "--frames=12abc"}, "tarpon-play: --frames takes a whole number from 1, not '12abc'\n"},
        {{"rtsp://h/x", "--frames", "-3"}, "tarpon-play: --frames takes a whole number from 1, not '-3'\n"},
        {{"rtsp://h/x", "--http=70000"}, "tarpon-play: --http takes a port number from 1 to 65535, not '70000'\n"},
        {{"rtsp://h/x", "--timeout", "-1"},
            "tarpon-play: --timeout takes a number of seconds (0: no limit), not '-1'\n"},
        {{"rtsp://h/x", "--tcp=yes"}, "tarpon-play: --tcp takes no value\n"},
        {{"rtsp://h/x", "--out="}, "tarpon-play: --out needs a file name prefix\n"},
        // Both value forms are read: the URL is what is wrong here.
        {{"--frames=5", "--seconds", "2", "http://h/x"}, "tarpon-play: 'http://h/x' is not an rtsp:// URL\n"},
        {{"rtsp://h/x", "rtsp://h/y"}, "tarpon-play: more than one URL given ('rtsp://h/x' and 'rtsp://h/y')\n"},
        {{"rtsp://h/x", "--http", "80", "--agent", "me"},
            "tarpon-play: --agent cannot be combined with --http: the tunnel port travels in the application name\n"},
    };
    for (const Case& c : cases) {
        r = Play(c.args);
        EXPECT_EQ(r.exitCode, 2) << c.message;
        EXPECT_EQ(r.output, std::string(c.message) + "Try 'tarpon-play --help'.\n");
    }
}

TEST_F(PlayTool, WritesFilesFfmpegDecodes) {
    RunningPeer peer = StartGStreamerServer(dir);
    ASSERT_FALSE(peer.port.empty());
    const Played r = Play({GstUrl(peer), "--frames", "300", "--out", dir.File("got")});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.output, m, std::regex(kSummary))) << r.output;
    EXPECT_EQ(std::stoi(m[1]) + std::stoi(m[4]), 300);  // exactly N frames in all
    EXPECT_GE(DecodedFrames(dir.File("got.1.h264")), 20);
    const Played audio = Run({"/usr/bin/ffprobe", "-v", "error", "-show_entries",
        "stream=codec_name,sample_rate,channels", "-of", "csv=p=0", dir.File("got.2.aac")});
    EXPECT_EQ(audio.output, "aac,44100,2\n");
    const Played decoded =
        Run({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", dir.File("got.2.aac"), "-f", "null", "-"});
    EXPECT_EQ(decoded.exitCode, 0);
    EXPECT_EQ(decoded.output, "");
}

TEST_F(PlayTool, TcpTunnelAndDigest) {
    RunningPeer peer = StartGStreamerServer(dir, {"--user", "viewer", "--password", "s3cret"});
    ASSERT_FALSE(peer.port.empty());
    for (const std::vector<std::string>& extra : {std::vector<std::string>{"--tcp"},
             std::vector<std::string>{"--http", peer.port}, std::vector<std::string>{}}) {
        std::vector<std::string> args{GstUrl(peer, "viewer:s3cret@"), "--frames", "60"};
        args.insert(args.end(), extra.begin(), extra.end());
        const Played r = Play(args);
        EXPECT_EQ(r.exitCode, 0) << r.output;
        EXPECT_TRUE(std::regex_match(r.output, std::regex(kSummary))) << r.output;
    }
    // The server's own words, through the tunnel too; a wrong path with the
    // right credentials is the server's 404, not a refusal of the user.
    for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"--http", peer.port}}) {
        std::vector<std::string> args{GstUrl(peer), "--seconds", "2"};
        args.insert(args.end(), extra.begin(), extra.end());
        Played r = Play(args);
        EXPECT_EQ(r.exitCode, 3);
        EXPECT_NE(
            r.output.find("failed: the server answered 401 Unauthorized; give them in the URL"), std::string::npos)
            << r.output;
        args[0] = GstUrl(peer, "viewer:wrong@");
        r = Play(args);
        EXPECT_EQ(r.exitCode, 3);
        EXPECT_NE(r.output.find("failed: the server answered 401 Unauthorized; check the user name and password"),
            std::string::npos)
            << r.output;
        args[0] = "rtsp://viewer:s3cret@127.0.0.1:" + peer.port + "/nothing-here";
        r = Play(args);
        EXPECT_EQ(r.exitCode, 3);
        EXPECT_NE(r.output.find("failed: the server answered 404 Not Found\n"), std::string::npos) << r.output;
    }
}

TEST_F(PlayTool, ReportsMissingStreamsAndServers) {
    MakeClips(dir);
    ASSERT_FALSE(HasFatalFailure());
    RunningPeer peer = StartLive555Server(dir);
    ASSERT_FALSE(peer.port.empty());
    const std::string base = "rtsp://127.0.0.1:" + peer.port + "/";

    // A file stream ends by itself: the tool stops when the frames stop.
    Played r = Play({base + "clip.mkv", "--out", dir.File("mkv")});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_TRUE(std::regex_match(r.output, std::regex(kSummary))) << r.output;

    r = Play({base + "missing.mkv"});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_NE(r.output.find("DESCRIBE of " + base + "missing.mkv failed: the server answered 404 "), std::string::npos)
        << r.output;

    // A port where nobody listens.
    peer.process->Stop();
    r = Play({base + "clip.mkv"});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_NE(r.output.find("failed: nobody accepts connections at 127.0.0.1:" + peer.port), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("Connection refused): is the server running"), std::string::npos) << r.output;
}

TEST_F(PlayTool, ASilentServerTimesOutAndASignalEndsTheWait) {
    SilentServer silent;
    using Clock = std::chrono::steady_clock;
    for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"--tcp"}, {"--http", silent.Port()}}) {
        std::vector<std::string> args{silent.Url(), "--timeout", "1.5"};
        args.insert(args.end(), extra.begin(), extra.end());
        const auto started = Clock::now();
        const Played r = Play(args);
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        EXPECT_EQ(r.exitCode, 6) << r.output;
        EXPECT_NE(r.output.find("no answer from the server within 1.5 s (--timeout)"), std::string::npos) << r.output;
        EXPECT_GE(seconds, 1.0);
        EXPECT_LE(seconds, 2.0 + 0.5);  // the tool's own start and end included

        // Without a timeout only a signal ends the wait.
        for (int sig : {SIGINT, SIGTERM}) {
            std::vector<std::string> argv{tool, silent.Url(), "--timeout", "0"};
            argv.insert(argv.end(), extra.begin(), extra.end());
            const auto play = Start(argv);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            ASSERT_TRUE(play->Running()) << play->Stdout();
            const auto signalled = Clock::now();
            play->Signal(sig);
            const std::optional<int> exitCode = play->Wait(std::chrono::seconds(5));
            ASSERT_TRUE(exitCode) << play->Stdout();
            EXPECT_LT(Clock::now() - signalled, std::chrono::seconds(1)) << play->Stdout();
            EXPECT_EQ(*exitCode, 7) << play->Stdout();
        }
    }
}

TEST_F(PlayTool, ASignalWhilePlayingTearsDownAndPrintsTheLines) {
    RunningPeer peer = StartGStreamerServer(dir);
    ASSERT_FALSE(peer.port.empty());
    const auto play = Start({tool, GstUrl(peer)});
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    ASSERT_TRUE(play->Running()) << play->Stdout();
    play->Signal(SIGINT);
    const std::optional<int> exitCode = play->Wait(std::chrono::seconds(5));
    ASSERT_TRUE(exitCode) << play->Stdout();
    EXPECT_EQ(*exitCode, 0) << play->Stdout();
    EXPECT_TRUE(std::regex_match(play->Stdout(), std::regex(kSummary))) << play->Stdout();
}

TEST_F(PlayTool, AServersByeEndsTheToolAtOnceWithTheReason) {
    FakeRtspServer server([](const FakeRtspServer::Request& r) {
        if (r.method == "DESCRIBE") {
            return FakeRtspServer::Reply(r, 200, "OK", "Content-Type: application/sdp\r\n", AudioSdp());
        }
        if (r.method == "SETUP") {
            return FakeRtspServer::Reply(r, 200, "OK", "Transport: " + r.Header("Transport") + "\r\nSession: 7\r\n");
        }
        return FakeRtspServer::Reply(r, 200, "OK", "Session: 7\r\n");
    });
    const auto play = Start({tool, server.Url(), "--tcp"});
    // Once the tool has sent PLAY: frames for a second, then BYE.
    auto played = [&] {
        for (const auto& r : server.Requests()) {
            if (r.method == "PLAY") return true;
        }
        return false;
    };
    for (int i = 0; i < 1000 && !played(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(played()) << play->Stdout();
    const uint32_t ssrc = 0x5EED;
    for (uint16_t i = 1; i <= 25; ++i) {
        server.SendInterleaved(0, RtpPacket(97, i, 320u * i, true, std::vector<BYTE>(640, 1), ssrc));
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    const std::vector<BYTE> bye{0x80, 201, 0, 1, 0, 0, 0, 1,  // empty receiver report
        0x81, 203, 0, 1, 0, 0, 0x5E, 0xED};
    server.SendInterleaved(1, bye);
    const auto sent = std::chrono::steady_clock::now();
    const std::optional<int> exitCode = play->Wait(std::chrono::seconds(5));
    ASSERT_TRUE(exitCode) << play->Stdout();
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(1)) << play->Stdout();
    EXPECT_EQ(*exitCode, 0) << play->Stdout();
    EXPECT_TRUE(std::regex_match(play->Stdout(), std::regex("track 1 audio/L16: frames=[1-9][0-9]* bytes=[0-9]+ "
                                                            "truncated=0" TARPON_RECEPTION " ended=bye\n")))
        << play->Stdout();
}

TEST_F(PlayTool, PlaysOverIpv6WithUdpTcpAndTheHttpTunnel) {
    RunningManager manager;
    TempDir clipDir;
    const std::vector<Bytes> clip = MakeMpeg4Clip(clipDir, 160, 120, 25);
    ASSERT_GE(clip.size(), 20u) << "ffmpeg made no clip";
    PublishedStream stream;
    ASSERT_EQ(stream.Start(manager.Get(), VideoTrack("MP4V-ES", 160, 120, 500), true), "");
    std::atomic<bool> feeding{true};
    std::thread feeder([&] {
        for (size_t i = 0; feeding && i < 3000; ++i) {
            const Bytes& f = clip[i % clip.size()];
            stream.Track()->AddFrame(const_cast<BYTE*>(f.data()), ULONG(f.size()), nullptr, 0, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const std::string url = "rtsp://[::1]:" + std::to_string(stream.Port(false)) + "/live";
    for (const std::vector<std::string>& extra :
        {std::vector<std::string>{}, {"--tcp"}, {"--http", std::to_string(stream.Port(true))}}) {
        std::vector<std::string> args{url, "--frames", "20"};
        args.insert(args.end(), extra.begin(), extra.end());
        const Played r = Play(args);
        EXPECT_EQ(r.exitCode, 0) << r.output;
        EXPECT_TRUE(std::regex_match(r.output, std::regex("track 1 video/MP4V-ES: frames=20 bytes=[1-9][0-9]* "
                                                          "truncated=0" TARPON_RECEPTION "\n")))
            << r.output;
    }
    feeding = false;
    feeder.join();
}
