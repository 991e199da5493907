// tools/tarpon-play against real servers: its summary lines, exit codes,
// messages, and the files it writes, checked with ffmpeg.
#include <regex>

#include "InteropSupport.h"

using namespace client_test;

namespace {

class PlayTool : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Executable(tool)) GTEST_SKIP() << tool << " was not built (TARPON_BUILD_TOOLS=OFF)";
    }
    RunResult Play(const std::vector<std::string>& args) {
        std::vector<std::string> argv{tool};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProgram(argv, dir.Path(), std::chrono::seconds(60));
    }
    std::string GstUrl(const RunningPeer& peer, const std::string& credentials = "") const {
        return "rtsp://" + credentials + "127.0.0.1:" + peer.port + "/test";
    }

    const std::string tool = std::string(TARPON_BINARY_DIR) + "/tools/tarpon-play";
    TempDir dir;
};

const char kSummary[] = "track 1 video/H264: frames=([0-9]+) bytes=([0-9]+) truncated=0\n"
                        "track 2 audio/MPEG4-GENERIC: frames=([0-9]+) bytes=([0-9]+) truncated=0\n";

}  // namespace

TEST_F(PlayTool, HelpAndBadCommandLines) {
    RunResult r = Play({"--help"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.output.find("Usage: tarpon-play URL"), std::string::npos);
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } const cases[] = {
        {{}, "tarpon-play: no URL given\n"},
        {{"http://h/x"}, "tarpon-play: 'http://h/x' is not an rtsp:// URL\n"},
        {{"rtsp://h/x", "--frames"}, "tarpon-play: --frames needs a value\n"},
        {{"rtsp://h/x", "--seconds", "soon"}, "tarpon-play: --seconds takes a positive number, not 'soon'\n"},
        {{"rtsp://h/x", "--bogus"}, "tarpon-play: unknown option '--bogus'\n"},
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
    const RunResult r = Play({GstUrl(peer), "--frames", "300", "--out", dir.File("got")});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.output, m, std::regex(kSummary))) << r.output;
    EXPECT_EQ(std::stoi(m[1]) + std::stoi(m[3]), 300);  // exactly N frames in all
    EXPECT_GE(DecodedFrames(dir.File("got.1.h264")), 20);
    const RunResult audio = RunProgram({"/usr/bin/ffprobe", "-v", "error", "-show_entries",
                                        "stream=codec_name,sample_rate,channels", "-of", "csv=p=0",
                                        dir.File("got.2.aac")});
    EXPECT_EQ(audio.output, "aac,44100,2\n");
    const RunResult decoded = RunProgram({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", dir.File("got.2.aac"),
                                          "-f", "null", "-"});
    EXPECT_EQ(decoded.exitCode, 0);
    EXPECT_EQ(decoded.output, "");
}

TEST_F(PlayTool, TcpTunnelAndDigest) {
    RunningPeer peer = StartGStreamerServer(dir, {"--user", "viewer", "--password", "s3cret"});
    ASSERT_FALSE(peer.port.empty());
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{"--tcp"}, std::vector<std::string>{"--http", peer.port},
          std::vector<std::string>{}}) {
        std::vector<std::string> args{GstUrl(peer, "viewer:s3cret@"), "--frames", "60"};
        args.insert(args.end(), extra.begin(), extra.end());
        const RunResult r = Play(args);
        EXPECT_EQ(r.exitCode, 0) << r.output;
        EXPECT_TRUE(std::regex_match(r.output, std::regex(kSummary))) << r.output;
    }
    RunResult r = Play({GstUrl(peer), "--seconds", "2"});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_NE(r.output.find("the stream needs a user name and password (401 Unauthorized)"), std::string::npos)
        << r.output;
    r = Play({GstUrl(peer, "viewer:wrong@"), "--seconds", "2"});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_NE(r.output.find("the server refused the user name and password in the URL (401 Unauthorized)"),
              std::string::npos)
        << r.output;
}

TEST_F(PlayTool, ReportsMissingStreamsAndServers) {
    MakeClips(dir);
    ASSERT_FALSE(HasFatalFailure());
    RunningPeer peer = StartLive555Server(dir);
    ASSERT_FALSE(peer.port.empty());
    const std::string base = "rtsp://127.0.0.1:" + peer.port + "/";

    // A file stream ends by itself: the tool stops when the frames stop.
    RunResult r = Play({base + "clip.mkv", "--out", dir.File("mkv")});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_TRUE(std::regex_match(r.output, std::regex(kSummary))) << r.output;

    r = Play({base + "missing.mkv"});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_NE(r.output.find("the server has no stream at /missing.mkv (404 Stream Not Found)"), std::string::npos)
        << r.output;

    // A port where nobody listens.
    peer.process->Stop();
    r = Play({base + "clip.mkv"});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_NE(r.output.find("(Connection refused): is the server running"), std::string::npos) << r.output;
}
