// tarpon-serve against real players: the tool runs as a child process on a
// free loopback port, and Debian's ffprobe and ffmpeg describe, receive and
// decode what it serves.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/Files.h"
#include "support/Media.h"
#include "support/ServeToolFixture.h"
#include "support/TestCertificates.h"

using namespace std::chrono_literals;
using namespace tarpon_test;

namespace {

// The NAL units of an Annex B file, as text to compare and print.
std::vector<std::string> NalUnitsOf(const std::string& path) {
    std::vector<std::string> units;
    for (const Bytes& unit : SplitAnnexB(ReadFile(path))) units.emplace_back(unit.begin(), unit.end());
    return units;
}

int NalType(const std::string& nal) { return nal.empty() ? -1 : (nal[0] & 0x1f); }

size_t CountMatches(const std::string& text, const std::regex& pattern) {
    return size_t(std::distance(std::sregex_iterator(text.begin(), text.end(), pattern), std::sregex_iterator()));
}

class ServeToolTest : public ServeToolFixture {
protected:
    // One second of 320x240 testsrc at 25 fps, H.264 with parameter sets
    // before every keyframe (every 12 frames), as an Annex B file.
    std::string MakeH264Clip() {
        return MakeMedia("clip.h264",
            {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-t", "1", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                "-bf", "0", "-x264-params", "repeat-headers=1:keyint=12:min-keyint=12:scenecut=0"});
    }

    // A file that is plain text, not media.
    std::string MakeText() {
        const std::string path = mDir + "/notes.mp4";
        std::ofstream(path) << "these are notes, not a movie\n";
        return path;
    }
};

TEST_F(ServeToolTest, PrintsTheLoopbackUrlAndFfprobeDescribesTheH264Stream) {
    const std::string clip = MakeH264Clip();
    const std::string url = StartServer({"--loop", "--name", "cam/one", clip});
    EXPECT_EQ(url, "rtsp://127.0.0.1:" + std::to_string(mPort) + "/cam/one");

    std::string out, err;
    const int rc = RunProgram({"ffprobe", "-v", "error", "-timeout", "10000000", "-show_entries",
                                  "stream=codec_name,width,height", "-of", "default=noprint_wrappers=1", url},
        60s, &out, &err);
    ASSERT_EQ(rc, 0) << err << "\nserver:\n" << mServer.Stderr();
    EXPECT_NE(out.find("codec_name=h264"), std::string::npos) << out;
    EXPECT_NE(out.find("width=320"), std::string::npos) << out;
    EXPECT_NE(out.find("height=240"), std::string::npos) << out;
}

// got must be a run of the endlessly repeated input without a gap or a
// change, at least one whole pass long.
void ExpectGapFreeRun(const std::vector<std::string>& got, const std::vector<std::string>& input) {
    ASSERT_GE(got.size(), input.size()) << "less than one pass of the clip arrived";
    bool matched = false;
    for (size_t start = 0; start < input.size() && !matched; ++start) {
        if (input[start] != got[0]) continue;
        size_t i = 0;
        while (i < got.size() && got[i] == input[(start + i) % input.size()]) ++i;
        matched = i == got.size();
    }
    EXPECT_TRUE(matched) << "the received NAL units are not a gap-free run of the input's (" << got.size()
                         << " received, " << input.size() << " per pass)";
}

// ffmpeg stores what it receives as an Annex B file; its NAL units must be a
// gap-free run of the looping input's NAL units, at least one whole pass long.
// The tool's queue keeps two passes, so a player held up for a moment on a
// busy machine catches up rather than skipping to the queue's front.
class ServeToolTransportTest : public ServeToolTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ServeToolTransportTest, ReceivedNalUnitsEqualTheInputInOrder) {
    const std::string clip = MakeH264Clip();
    const std::vector<std::string> input = NalUnitsOf(clip);
    ASSERT_GT(input.size(), 25u);

    std::vector<std::string> args{"--loop", "--max-queued", "64"};
    std::string url;
    const std::string transport = GetParam();
    if (transport == "http") {
        const uint16_t httpPort = FreePort();
        args.insert(args.end(), {"--http-port", std::to_string(httpPort), clip});
        StartServer(args);
        url = "rtsp://127.0.0.1:" + std::to_string(httpPort) + "/live";
    } else {
        args.push_back(clip);
        url = StartServer(args);
    }
    const std::string received = mDir + "/received.h264";
    std::string err;
    const int rc = RunProgram({"ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", transport, "-timeout",
                                  "10000000", "-i", url, "-t", "2.5", "-c", "copy", "-f", "h264", received},
        60s, nullptr, &err);
    ASSERT_EQ(rc, 0) << err << "\nserver:\n" << mServer.Stderr();

    ExpectGapFreeRun(NalUnitsOf(received), input);
}

INSTANTIATE_TEST_SUITE_P(Transports, ServeToolTransportTest, ::testing::Values("udp", "tcp", "http"),
    [](const auto& info) { return std::string(info.param); });

// GStreamer's rtspsrc over UDP stores the depayloaded byte stream; it is
// stopped with SIGINT, which gst-launch's -e turns into a clean end of stream.
TEST_F(ServeToolTest, GStreamerReceivesTheInputsNalUnitsOverUdp) {
    const std::string clip = MakeH264Clip();
    const std::vector<std::string> input = NalUnitsOf(clip);
    const std::string url = StartServer({"--loop", "--max-queued", "64", clip});
    const std::string received = mDir + "/received.h264";
    ChildProcess gst;
    ASSERT_TRUE(gst.Start({"gst-launch-1.0", "-q", "-e", "rtspsrc", "location=" + url, "protocols=udp", "!",
        "rtph264depay", "!", "video/x-h264,stream-format=byte-stream", "!", "filesink", "location=" + received}));
    // Until two passes of the clip have arrived: GStreamer may take a while
    // to start on a busy machine.
    const size_t enough = 2 * ReadFile(clip).size();
    const auto deadline = std::chrono::steady_clock::now() + 40s;
    while (ReadFile(received).size() < enough && std::chrono::steady_clock::now() < deadline &&
           !gst.Wait(100ms).has_value()) {
    }
    ASSERT_TRUE(gst.Signal(SIGINT)) << "gst-launch-1.0 ended early: " << gst.Stderr();
    const std::optional<int> status = gst.Wait(30s);
    ASSERT_TRUE(status.has_value()) << "gst-launch-1.0 did not stop";
    // On EOS rtspsrc sends PAUSE and closes at once, interrupting its own
    // request, so gst-launch sometimes ends with a write error whatever the
    // server does: what it stored is what counts.
    ASSERT_GE(ReadFile(received).size(), enough) << gst.Stderr() << "\nserver:\n" << mServer.Stderr();
    // rtph264depay opens its byte stream with the sprop-parameter-sets of the
    // SDP; the stream itself starts after them.
    std::vector<std::string> got = NalUnitsOf(received);
    if (got.size() > 2 && NalType(got[0]) == 7 && NalType(got[1]) == 8 && NalType(got[2]) == 7) {
        got.erase(got.begin(), got.begin() + 2);
    }
    ExpectGapFreeRun(got, input);
}

TEST_F(ServeToolTest, Mp4VideoGetsItsParameterSetsBeforeEveryKeyframeAndBothTracksAreDescribed) {
    // MP4 keeps the parameter sets in its avcC record only.
    const std::string clip =
        MakeMedia("clip.mp4", {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i",
                                  "sine=frequency=440:sample_rate=44100", "-t", "1", "-c:v", "libx264", "-pix_fmt",
                                  "yuv420p", "-x264-params", "keyint=12:min-keyint=12:scenecut=0", "-c:a", "aac"});
    const std::string url = StartServer({"--loop", "--max-queued", "64", clip});

    std::string out, err;
    int rc = RunProgram({"ffprobe", "-v", "error", "-timeout", "10000000", "-show_entries",
                            "stream=codec_type,codec_name,width,height,sample_rate,channels", "-of", "compact", url},
        60s, &out, &err);
    ASSERT_EQ(rc, 0) << err << "\nserver:\n" << mServer.Stderr();
    EXPECT_NE(out.find("codec_name=h264|codec_type=video|width=320|height=240"), std::string::npos) << out;
    EXPECT_NE(out.find("codec_name=aac|codec_type=audio|sample_rate=44100|channels=1"), std::string::npos) << out;

    const std::string received = mDir + "/received.h264";
    rc = RunProgram({"ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-timeout", "10000000", "-i", url,
                        "-map", "0:v", "-t", "2", "-c", "copy", "-f", "h264", received},
        60s, nullptr, &err);
    ASSERT_EQ(rc, 0) << err;
    const std::vector<std::string> got = NalUnitsOf(received);
    int idr = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        if (NalType(got[i]) != 5 || (i > 0 && NalType(got[i - 1]) == 5)) continue;
        // A player joins at the oldest queued NAL unit, which may lie inside
        // the first keyframe's access unit.
        if (++idr == 1) continue;
        bool sps = false, pps = false;
        for (size_t j = i; j-- > 0 && (NalType(got[j]) == 7 || NalType(got[j]) == 8 || NalType(got[j]) == 6);) {
            sps = sps || NalType(got[j]) == 7;
            pps = pps || NalType(got[j]) == 8;
        }
        EXPECT_TRUE(sps && pps) << "keyframe at NAL unit " << i << " has no SPS and PPS before it";
    }
    EXPECT_GE(idr, 3);
}

// MPEG-4 Visual in MP4 keeps its configuration in the extradata; a player
// that joins a looping stream finds it in front of the keyframes.
TEST_F(ServeToolTest, Mpeg4VideoIsDescribedAndDecoded) {
    const std::string clip = MakeMedia("clip-mpeg4.mp4",
        {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-t", "1", "-c:v", "mpeg4", "-g", "12"});
    const std::string url = StartServer({"--loop", clip});
    std::string out, err;
    int rc = RunProgram({"ffprobe", "-v", "error", "-timeout", "10000000", "-show_entries",
                            "stream=codec_name,width,height", "-of", "default=noprint_wrappers=1", url},
        60s, &out, &err);
    ASSERT_EQ(rc, 0) << err << "\nserver:\n" << mServer.Stderr();
    EXPECT_NE(out.find("codec_name=mpeg4"), std::string::npos) << out;
    EXPECT_NE(out.find("width=320"), std::string::npos) << out;
    EXPECT_NE(out.find("height=240"), std::string::npos) << out;

    rc = RunProgram({"ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-timeout", "10000000", "-i", url,
                        "-t", "2", "-f", "framecrc", "-"},
        60s, &out, &err);
    ASSERT_EQ(rc, 0) << err;
    size_t frames = 0;
    for (size_t p = out.find("\n0,"); p != std::string::npos; p = out.find("\n0,", p + 1)) ++frames;
    EXPECT_GE(frames, 35u) << "two seconds at 25 fps should decode to about 50 frames:\n" << out;
}

// The zero crossings of a decoded 440 Hz tone: 880 a second.  Wrong byte order
// or lost pieces would turn the tone into noise or gaps.
double CrossingsPerSecond(const std::string& s16le, int rate) {
    const size_t n = s16le.size() / 2;
    if (n < size_t(rate) / 2) return 0;
    int crossings = 0;
    int16_t prev = 0;
    for (size_t i = 0; i < n; ++i) {
        const int16_t v = int16_t(uint16_t(uint8_t(s16le[2 * i])) | (uint16_t(uint8_t(s16le[2 * i + 1])) << 8));
        if (i > 0 && ((prev < 0) != (v < 0))) ++crossings;
        prev = v;
    }
    return crossings * double(rate) / double(n);
}

struct AudioCase {
    const char* name;
    const char* file;
    std::vector<std::string> encode;  // ffmpeg arguments making the file
    const char* codec;                // what ffprobe calls the served track
    bool pcm;                         // sent as L16: packets of at most 20 ms
};

void PrintTo(const AudioCase& c, std::ostream* os) { *os << c.name; }

class ServeToolAudioTest : public ServeToolTest, public ::testing::WithParamInterface<AudioCase> {};

TEST_P(ServeToolAudioTest, FfmpegReceivesAndDecodesTheTone) {
    const AudioCase& c = GetParam();
    const std::string file = MakeMedia(c.file, c.encode);
    const std::string url = StartServer({"--loop", file});

    std::string out, err;
    int rc = RunProgram({"ffprobe", "-v", "error", "-timeout", "10000000", "-show_entries", "stream=codec_name", "-of",
                            "default=noprint_wrappers=1", url},
        60s, &out, &err);
    ASSERT_EQ(rc, 0) << err << "\nserver:\n" << mServer.Stderr();
    EXPECT_NE(out.find(std::string("codec_name=") + c.codec), std::string::npos) << out;

    if (c.pcm) {
        rc = RunProgram({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-timeout", "10000000", "-show_entries",
                            "packet=duration_time", "-read_intervals", "%+#50", "-of", "csv=p=0", url},
            60s, &out, &err);
        ASSERT_EQ(rc, 0) << err;
        size_t packets = 0;
        for (size_t begin = 0, end; (end = out.find('\n', begin)) != std::string::npos; begin = end + 1) {
            const double duration = std::atof(out.substr(begin, end - begin).c_str());
            EXPECT_GT(duration, 0.0);
            EXPECT_LE(duration, 0.0201) << "an L16 packet is longer than 20 ms";
            ++packets;
        }
        EXPECT_GE(packets, 40u) << out;
    }

    const std::string decoded = mDir + "/decoded.raw";
    rc = RunProgram({"ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-timeout", "10000000", "-i", url,
                        "-t", "2", "-ac", "1", "-ar", "8000", "-f", "s16le", decoded},
        60s, nullptr, &err);
    ASSERT_EQ(rc, 0) << err;
    const double crossings = CrossingsPerSecond(ReadText(decoded), 8000);
    EXPECT_NEAR(crossings, 880.0, 30.0);
}

INSTANTIATE_TEST_SUITE_P(Codecs, ServeToolAudioTest,
    ::testing::Values(
        AudioCase{"AdtsAac", "tone.aac",
            {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", "1", "-c:a", "aac"}, "aac", false},
        AudioCase{"WavStereo48k", "tone.wav",
            {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "1", "-ac", "2"}, "pcm_s16be", true},
        AudioCase{"WavMono44k", "tone.wav", {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", "1"},
            "pcm_s16be", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServeToolTest, StandardInputIsServed) {
    const std::string clip =
        MakeMedia("clip.mkv", {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-t", "4", "-c:v", "libx264",
                                  "-pix_fmt", "yuv420p", "-x264-params", "keyint=12"});
    const std::string url = StartServer({"-"}, clip);
    std::string out, err;
    const int rc = RunProgram({"ffprobe", "-v", "error", "-timeout", "10000000", "-show_entries",
                                  "stream=codec_name,width", "-of", "default=noprint_wrappers=1", url},
        60s, &out, &err);
    ASSERT_EQ(rc, 0) << err << "\nserver:\n" << mServer.Stderr();
    EXPECT_NE(out.find("codec_name=h264"), std::string::npos) << out;
    EXPECT_NE(out.find("width=320"), std::string::npos) << out;
}

TEST_F(ServeToolTest, SkippedStreamsAreNamedWithTheirReason) {
    const std::string mixed =
        MakeMedia("mixed.mkv", {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i", "sine", "-t",
                                   "1", "-c:v", "libx264", "-c:a", "libmp3lame"});
    StartServer({"--loop", mixed});
    std::string out, err;
    const int rc = RunProgram({"ffprobe", "-v", "error", "-timeout", "10000000", "-show_entries", "stream=codec_name",
                                  "-of", "csv=p=0", "rtsp://127.0.0.1:" + std::to_string(mPort) + "/live"},
        60s, &out, &err);
    ASSERT_EQ(rc, 0) << err;
    EXPECT_EQ(out, "h264\n");
    EXPECT_NE(mServer.Stderr().find("skipping stream #1 of '" + mixed + "': audio codec 'mp3' is not served"),
        std::string::npos)
        << mServer.Stderr();

    // Nothing left to serve: a clear refusal instead of an empty stream.
    const std::string mp3 = MakeMedia("tone.mp3", {"-f", "lavfi", "-i", "sine", "-t", "1", "-c:a", "libmp3lame"});
    EXPECT_EQ(RunProgram({kTool, "--port", std::to_string(FreePort()), mp3}, 30s, &out, &err), 1) << err;
    EXPECT_NE(err.find("has no stream that can be served"), std::string::npos) << err;
    EXPECT_EQ(out, "");
}

TEST_F(ServeToolTest, UsersMustAuthenticate) {
    const std::string clip = MakeH264Clip();
    const std::string url = StartServer({"--loop", "--user", "alice:s3cret", "--realm", "tests", clip});
    const std::string prefix = "rtsp://";
    const std::string withUser = prefix + "alice:s3cret@" + url.substr(prefix.size());
    const std::string wrongPassword = prefix + "alice:wrong@" + url.substr(prefix.size());
    const std::vector<std::string> probe{"ffprobe", "-v", "error", "-timeout", "10000000", "-show_entries",
        "stream=codec_name", "-of", "default=noprint_wrappers=1"};

    // A name with an escape and a line break, percent-encoded in the URL.
    const std::string oddUser = prefix + "mal%1Bory%0Aforged:x@" + url.substr(prefix.size());
    for (const std::string& refused : {url, wrongPassword, oddUser}) {
        std::string out, err;
        auto argv = probe;
        argv.push_back(refused);
        EXPECT_NE(RunProgram(argv, 60s, &out, &err), 0) << refused;
        EXPECT_NE(err.find("401"), std::string::npos) << refused << ": " << err;
    }
    std::string out, err;
    auto argv = probe;
    argv.push_back(withUser);
    EXPECT_EQ(RunProgram(argv, 60s, &out, &err), 0) << err << "\nserver:\n" << mServer.Stderr();
    EXPECT_NE(out.find("codec_name=h264"), std::string::npos) << out;
    // One line per refused login with the name given, escaped, and the
    // address; none for the first challenge or the good login.
    const auto refusals = [&] {
        size_t count = 0;
        std::istringstream lines(mServer.Stderr());
        for (std::string line; std::getline(lines, line);) {
            if (line.find("login refused") != std::string::npos) ++count;
        }
        return count;
    };
    EXPECT_TRUE(WaitUntil([&] { return refusals() >= 2; }, 5000)) << mServer.Stderr();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(refusals(), 2u) << mServer.Stderr();
    EXPECT_NE(mServer.Stderr().find("tarpon-serve: login refused for user 'alice' from 127.0.0.1\n"), std::string::npos)
        << mServer.Stderr();
    EXPECT_NE(mServer.Stderr().find("tarpon-serve: login refused for user 'mal\\x1bory\\nforged' from 127.0.0.1\n"),
        std::string::npos)
        << mServer.Stderr();
}

// A stop signal while serving ends the tool with status 0.
class ServeToolSignalTest : public ServeToolTest, public ::testing::WithParamInterface<int> {};

TEST_P(ServeToolSignalTest, StopsCleanly) {
    const std::string clip = MakeH264Clip();
    StartServer({"--loop", clip});
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(mServer.Signal(GetParam()));
    const std::optional<int> status = mServer.Wait(20s);
    ASSERT_TRUE(status.has_value()) << "tarpon-serve did not stop";
    EXPECT_EQ(*status, 0) << mServer.Stderr();
    EXPECT_NE(mServer.Stderr().find("stopping"), std::string::npos) << mServer.Stderr();
}

INSTANTIATE_TEST_SUITE_P(Signals, ServeToolSignalTest, ::testing::Values(SIGINT, SIGTERM),
    [](const auto& info) { return std::string(info.param == SIGINT ? "SIGINT" : "SIGTERM"); });

TEST_F(ServeToolTest, EndsWithStatusZeroWhenTheInputEndsWithoutLoop) {
    const std::string clip = MakeH264Clip();
    StartServer({clip});
    const std::optional<int> status = mServer.Wait(20s);
    ASSERT_TRUE(status.has_value()) << "tarpon-serve did not stop at the end of its input";
    EXPECT_EQ(*status, 0) << mServer.Stderr();
}

// At the end of its input the tool tells every viewer (RTCP BYE on each
// track) before it closes: openRTSP and GStreamer, both over UDP, where
// nothing else tells them, end by themselves, GStreamer with end-of-stream.
TEST_F(ServeToolTest, ViewersOverUdpEndByThemselvesWhenTheInputEnds) {
    const std::string clip = MakeMedia(
        "long.h264", {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-t", "6", "-c:v", "libx264", "-pix_fmt",
                         "yuv420p", "-bf", "0", "-x264-params", "repeat-headers=1:keyint=12:min-keyint=12:scenecut=0"});
    const std::string url = StartServer({clip});
    ChildProcess openRtsp;
    ChildProcess gst;
    ProgramOptions inScratch;
    inScratch.cwd = mDir;
    ASSERT_TRUE(openRtsp.Start({std::string(LIVE555_BIN_DIR) + "/openRTSP", url}, inScratch));
    ASSERT_TRUE(gst.Start(
        {"gst-launch-1.0", "rtspsrc", "location=" + url, "protocols=udp", "!", "rtph264depay", "!", "fakesink"}));
    const std::optional<int> served = mServer.Wait(30s);
    ASSERT_TRUE(served.has_value()) << "tarpon-serve did not stop at the end of its input";
    EXPECT_EQ(*served, 0) << mServer.Stderr();
    const std::optional<int> openRtspStatus = openRtsp.Wait(10s);
    EXPECT_TRUE(openRtspStatus.has_value()) << "openRTSP still receiving:\n" << openRtsp.Stderr();
    const std::optional<int> gstStatus = gst.Wait(10s);
    ASSERT_TRUE(gstStatus.has_value()) << "gst-launch-1.0 still receiving:\n" << gst.Stdout() << gst.Stderr();
    EXPECT_NE(gst.Stdout().find("Got EOS from element \"pipeline0\""), std::string::npos)
        << gst.Stdout() << gst.Stderr();
    EXPECT_EQ(gst.Stderr().find("Internal data stream error"), std::string::npos) << gst.Stderr();
    EXPECT_NE(openRtsp.Stderr().find("BYE"), std::string::npos) << openRtsp.Stderr();
}

// Another program listens on the RTSP or the HTTP tunnelling port (IPv4
// only, as most programs do): the tool refuses to start.
class ServeToolPortInUseTest : public ServeToolTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ServeToolPortInUseTest, IsReportedWithNonZeroStatus) {
    const std::string clip = MakeH264Clip();
    const std::string option = GetParam();
    const uint16_t taken = option == "--port" ? mPort : FreePort();
    const int s = ListenTcp(INADDR_ANY, taken, nullptr, 1);
    ASSERT_GE(s, 0);

    std::vector<std::string> argv{kTool, "--port", std::to_string(mPort)};
    if (option == "--http-port") argv.insert(argv.end(), {"--http-port", std::to_string(taken)});
    argv.push_back(clip);
    std::string out, err;
    const int rc = RunProgram(argv, 30s, &out, &err);
    close(s);
    EXPECT_EQ(rc, 1) << err;
    EXPECT_NE(err.find("port " + std::to_string(taken) + ": it is already in use"), std::string::npos) << err;
    EXPECT_NE(err.find("choose another one with " + option), std::string::npos) << err;
    EXPECT_EQ(out, "");
}

INSTANTIATE_TEST_SUITE_P(Ports, ServeToolPortInUseTest, ::testing::Values("--port", "--http-port"),
    [](const auto& info) { return std::string(info.param[2] == 'p' ? "Rtsp" : "Http"); });

struct BadStartCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* message;
};

void PrintTo(const BadStartCase& c, std::ostream* os) { *os << c.name; }

class ServeToolBadStartTest : public ServeToolTest, public ::testing::WithParamInterface<BadStartCase> {};

TEST_P(ServeToolBadStartTest, SaysWhatIsWrong) {
    const BadStartCase& c = GetParam();
    std::vector<std::string> argv{kTool};
    for (const auto& a : c.args) argv.push_back(a == "DIR" ? mDir : a == "TEXT" ? MakeText() : a);
    std::string out, err;
    EXPECT_EQ(RunProgram(argv, 30s, &out, &err), c.status) << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_EQ(out, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, ServeToolBadStartTest,
    ::testing::Values(BadStartCase{"UnknownOption", {"--bogus", "x.mp4"}, 2, "unknown option '--bogus'"},
        BadStartCase{"NoInput", {"--loop"}, 2, "no INPUT given"},
        BadStartCase{"BadPort", {"--port", "70000", "x.mp4"}, 2, "--port needs a port number"},
        BadStartCase{"MissingValue", {"x.mp4", "--name"}, 2, "--name needs a value"},
        BadStartCase{"UserWithoutPassword", {"--user", "alice", "x.mp4"}, 2, "--user takes NAME:PASSWORD"},
        BadStartCase{"NameWithBlank", {"--name", "my cam", "x.mp4"}, 2, "cannot stand in an RTSP URL path"},
        BadStartCase{"RealmWithoutUser", {"--realm", "home", "x.mp4"}, 2, "--realm only matters with --user"},
        BadStartCase{"LoopOnStandardInput", {"--loop", "-"}, 2, "--loop cannot start standard input again"},
        BadStartCase{"MissingFile", {"/nonexistent/clip.mp4"}, 1, "cannot open '/nonexistent/clip.mp4'"},
        BadStartCase{"NotMedia", {"TEXT"}, 1, "cannot open"},
        BadStartCase{"NoViewers", {"--max-viewers", "0", "x.mp4"}, 2, "--max-viewers needs a number of viewers"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// The two tools against each other: tarpon-play receives what tarpon-serve
// publishes, with digest credentials, over every transport, and the Annex B
// file it writes holds the input's NAL units in order.
class PlayServeTest : public ServeToolTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(PlayServeTest, PlayStoresTheServedNalUnitsInOrder) {
    const std::string clip = MakeH264Clip();
    const std::vector<std::string> input = NalUnitsOf(clip);
    ASSERT_GT(input.size(), 25u);
    const std::string transport = GetParam();
    const uint16_t httpPort = FreePort();
    const std::string url = StartServer(
        {"--loop", "--max-queued", "64", "--user", "alice:s3cret", "--http-port", std::to_string(httpPort), clip});
    ASSERT_EQ(url.rfind("rtsp://127.0.0.1:", 0), 0u) << url;
    const std::string withCredentials = "rtsp://alice:s3cret@" + url.substr(7);

    std::vector<std::string> argv{std::string(TARPON_BINARY_DIR) + "/tools/tarpon-play", withCredentials, "--frames",
        std::to_string(2 * input.size()), "--out", mDir + "/got"};
    if (transport == "tcp") argv.push_back("--tcp");
    if (transport == "http") argv.insert(argv.end(), {"--http", std::to_string(httpPort)});
    std::string out, err;
    const int rc = RunProgram(argv, 60s, &out, &err);
    ASSERT_EQ(rc, 0) << out << err << "\nserver:\n" << mServer.Stderr();
    EXPECT_NE(out.find("track 1 video/H264: frames=" + std::to_string(2 * input.size()) + " "), std::string::npos)
        << out;
    EXPECT_NE(out.find("truncated=0"), std::string::npos) << out;

    // The file starts with the parameter sets from the SDP, then what arrived.
    std::vector<std::string> got = NalUnitsOf(mDir + "/got.1.h264");
    while (!got.empty() && (NalType(got.front()) == 7 || NalType(got.front()) == 8)) got.erase(got.begin());
    ExpectGapFreeRun(got, std::vector<std::string>(input.begin(), input.end()));
}

INSTANTIATE_TEST_SUITE_P(Transports, PlayServeTest, ::testing::Values("udp", "tcp", "http"),
    [](const auto& info) { return std::string(info.param); });

TEST_F(ServeToolTest, ViewersAreReportedWhenTheyJoinAndLeave) {
    const std::string clip = MakeH264Clip();
    const std::string url = StartServer({"--loop", "--user", "alice:s3cret", clip});
    const std::string withCredentials = "rtsp://alice:s3cret@" + url.substr(7);
    std::string err;
    const int rc = RunProgram({"ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-timeout", "10000000",
                                  "-i", withCredentials, "-t", "1", "-c", "copy", "-f", "null", "-"},
        60s, nullptr, &err);
    ASSERT_EQ(rc, 0) << err;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (mServer.Stderr().find("left") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    const std::string log = mServer.Stderr();
    EXPECT_EQ(CountMatches(log, std::regex("viewer 'alice' \\(127\\.0\\.0\\.1, session [0-9A-F]{8}\\) joined")), 1u)
        << log;
    EXPECT_EQ(CountMatches(log, std::regex("viewer 'alice' \\(127\\.0\\.0\\.1, session [0-9A-F]{8}\\) left")), 1u)
        << log;
    EXPECT_EQ(log.find("s3cret"), std::string::npos) << "the password must never be printed";
}

// A viewer without credentials that sets up two tracks is reported once
// joining and once leaving, with the same session.
TEST_F(ServeToolTest, EveryViewerIsReportedOnceNotOncePerTrack) {
    const std::string clip = MakeMedia("av.mp4", {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-f", "lavfi",
                                                     "-i", "sine=frequency=440:sample_rate=44100", "-t", "1", "-c:v",
                                                     "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"});
    const std::string url = StartServer({"--loop", clip});
    std::string err;
    const int rc = RunProgram({"ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-timeout", "10000000",
                                  "-i", url, "-t", "1", "-c", "copy", "-f", "null", "-"},
        60s, nullptr, &err);
    ASSERT_EQ(rc, 0) << err;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (mServer.Stderr().find(" left") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    const std::string log = mServer.Stderr();
    std::smatch joined, left;
    ASSERT_TRUE(
        std::regex_search(log, joined, std::regex("viewer \\(127\\.0\\.0\\.1, session ([0-9A-F]{8})\\) joined")))
        << log;
    ASSERT_TRUE(std::regex_search(log, left, std::regex("viewer \\(127\\.0\\.0\\.1, session ([0-9A-F]{8})\\) left")))
        << log;
    EXPECT_EQ(joined[1], left[1]);
    EXPECT_EQ(CountMatches(log, std::regex(" joined\n")), 1u) << log;
    EXPECT_EQ(CountMatches(log, std::regex(" left\n")), 1u) << log;
}

namespace {

// The lines of a player's standard error that report a decoding problem
// (ffmpeg's and, through gst-libav, GStreamer's decoder).
std::vector<std::string> DecoderErrorLines(const std::string& err) {
    std::vector<std::string> lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
        if (line.find("h264") != std::string::npos || line.find("libav") != std::string::npos ||
            line.find("PPS") != std::string::npos || line.find("no frame") != std::string::npos) {
            lines.push_back(line);
        }
    }
    return lines;
}

}  // namespace

// Players joining a stream that has been running for seconds (two-second
// key-frame interval, B frames) decode from their first picture on without a
// single decoder error, over UDP and TCP.
TEST_F(ServeToolTest, LateJoinersDecodeFromTheirFirstPictureWithoutDecoderErrors) {
    const std::string clip = MakeMedia(
        "gop.h264", {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-t", "4", "-c:v", "libx264", "-pix_fmt",
                        "yuv420p", "-x264-params", "repeat-headers=1:keyint=50:min-keyint=50:scenecut=0"});
    const std::string url = StartServer({"--loop", clip});
    std::this_thread::sleep_for(3500ms);
    for (const char* transport : {"udp", "tcp"}) {
        SCOPED_TRACE(transport);
        std::string err;
        const int rc = RunProgram({"ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", transport, "-timeout",
                                      "10000000", "-i", url, "-frames:v", "25", "-f", "null", "-"},
            60s, nullptr, &err);
        EXPECT_EQ(rc, 0) << err;
        EXPECT_EQ(DecoderErrorLines(err), std::vector<std::string>{}) << err;
    }
    // GStreamer: the first decoded picture is written as a PNG, which ends
    // the pipeline; gst-libav passes the decoder's complaints on as warnings.
    const std::string png = mDir + "/first.png";
    std::string err;
    const int rc = RunProgram({"env", "GST_DEBUG=libav:2", "gst-launch-1.0", "-q", "rtspsrc", "location=" + url,
                                  "protocols=udp", "!", "rtph264depay", "!", "avdec_h264", "!", "videoconvert", "!",
                                  "pngenc", "snapshot=true", "!", "filesink", "location=" + png},
        60s, nullptr, &err);
    EXPECT_EQ(rc, 0) << err;
    EXPECT_GT(ReadFile(png).size(), 0u) << err;
    EXPECT_EQ(DecoderErrorLines(err), std::vector<std::string>{}) << err;
}

// Listening on IPv6 as well, the tool prints the IPv6 loopback URL after the
// IPv4 ones, and a player reaches the stream there.
TEST_F(ServeToolTest, PrintsAnIpv6UrlThatFfprobeDescribes) {
    {
        const int s = socket(AF_INET6, SOCK_STREAM, 0);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        const bool usable = s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (s >= 0) close(s);
        if (!usable) GTEST_SKIP() << "this machine has no IPv6 loopback address";
    }
    const std::string clip = MakeH264Clip();
    StartServer({"--loop", clip});
    const std::string expected = "rtsp://[::1]:" + std::to_string(mPort) + "/live";
    std::vector<std::string> urls;
    while (std::optional<std::string> line = mServer.ReadLine(2s)) urls.push_back(*line);
    ASSERT_NE(std::find(urls.begin(), urls.end(), expected), urls.end()) << mServer.Stderr();
    std::string out, err;
    const int rc = RunProgram({"ffprobe", "-v", "error", "-timeout", "10000000", "-show_entries", "stream=codec_name",
                                  "-of", "default=noprint_wrappers=1", expected},
        60s, &out, &err);
    ASSERT_EQ(rc, 0) << err;
    EXPECT_EQ(out, "codec_name=h264\n");
}

// --start takes one of two words; anything else is a bad command line.
TEST_F(ServeToolTest, StartOptionTakesKeyframeOrOldest) {
    std::string err;
    EXPECT_EQ(RunProgram({kTool, "--start", "newest", "x.h264"}, 30s, nullptr, &err), 2);
    EXPECT_NE(err.find("--start takes 'keyframe' or 'oldest', not 'newest'"), std::string::npos) << err;
    const std::string clip = MakeH264Clip();
    const std::string url = StartServer({"--loop", "--start", "oldest", clip});
    EXPECT_EQ(url, "rtsp://127.0.0.1:" + std::to_string(mPort) + "/live");
}

namespace {
const std::string kPlayTool = std::string(TARPON_BINARY_DIR) + "/tools/tarpon-play";
}  // namespace

// The status line counts what is served: no viewer, then the one that
// plays, the frames fed growing, an outgoing rate while someone watches.
TEST_F(ServeToolTest, StatusLineCountsViewersRateAndFramesFed) {
    const std::string clip = MakeH264Clip();
    const std::string url = StartServer({"--loop", "--status-every", "1", clip});
    const std::regex line(
        "tarpon-serve: status: ([0-9]+) viewers?, out ([0-9]+) kbit/s, ([0-9]+) frames fed "
        "\\([0-9.]+/s, [0-9]+ kbit/s\\)");
    std::string out, err;
    const int rc = RunProgram({kPlayTool, url, "--seconds", "3", "--no-progress"}, 60s, &out, &err);
    ASSERT_EQ(rc, 0) << out << err;
    std::this_thread::sleep_for(1500ms);  // one more line, after the viewer left
    const std::string log = mServer.Stderr();
    std::vector<std::array<unsigned long, 3>> seen;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
        seen.push_back({std::stoul((*it)[1]), std::stoul((*it)[2]), std::stoul((*it)[3])});
    ASSERT_GE(seen.size(), 4u) << log;
    bool watched = false;
    for (size_t i = 0; i < seen.size(); ++i) {
        if (i > 0) {
            EXPECT_GT(seen[i][2], seen[i - 1][2]) << log;  // frames fed grow
        }
        EXPECT_EQ(seen[i][0] == 0, seen[i][1] == 0) << log;  // out only while watched
        if (seen[i][0] == 1) watched = true;
        EXPECT_LE(seen[i][0], 1u) << log;
    }
    EXPECT_TRUE(watched) << log;
    EXPECT_EQ(seen.back()[0], 0u) << log;
}

// --version names the tool's and the library's versions, for both tools,
// and exits 0 whatever else the command line holds; abbreviations of long
// options are taken, ambiguous ones refused with the options they fit.
TEST_F(ServeToolTest, VersionAndAbbreviatedOptions) {
    for (const std::string& tool : {kTool, kPlayTool}) {
        std::string out, err;
        EXPECT_EQ(RunProgram({tool, "--version"}, 30s, &out, &err), 0) << err;
        const std::string name = tool.substr(tool.rfind('/') + 1);
        EXPECT_TRUE(std::regex_match(out, std::regex(name + " [0-9]+\\.[0-9]+\\.[0-9]+\n"
                                                            "Tarpon library [0-9]+\\.[0-9]+\\.[0-9]+ on LIVE555 "
                                                            "[0-9]{4}\\.[0-9]{2}\\.[0-9]{2}\n")))
            << out;
        EXPECT_EQ(err, "");
        out.clear();
        EXPECT_EQ(RunProgram({tool, "--vers"}, 30s, &out, &err), 0) << err;
        EXPECT_EQ(out.rfind(name + " ", 0), 0u) << out;
    }
    std::string out, err;
    EXPECT_EQ(RunProgram({kTool, "--max", "3", "x.mp4"}, 30s, &out, &err), 2);
    EXPECT_EQ(err,
        "tarpon-serve: ambiguous option '--max' (--max-queued, --max-viewers)\n"
        "Try 'tarpon-serve --help'.\n");
    err.clear();
    EXPECT_EQ(RunProgram({kTool, "--max-v", "0", "x.mp4"}, 30s, &out, &err), 2);
    EXPECT_NE(err.find("--max-viewers needs a number of viewers"), std::string::npos) << err;
}

// ---- rtsps:// ----

namespace {

// tarpon-serve with a throw-away certificate for localhost and 127.0.0.1 on
// a second, TLS port, and digest users.
class ServeToolTlsTest : public ServeToolTest {
protected:
    void SetUp() override {
        ServeToolTest::SetUp();
        certificates = MakeTestCertificates(mTemp, "tls");
        tlsPort = FreePort();
    }
    std::vector<std::string> TlsArgs(const std::vector<std::string>& more = {}) const {
        std::vector<std::string> args{"--loop", "--max-queued", "64", "--user", "alice:s3cret", "--tls-cert",
            certificates.chain, "--tls-key", certificates.key, "--tls-port", std::to_string(tlsPort)};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
    std::string TlsUrl(const std::string& credentials = "alice:s3cret@", const std::string& name = "live") const {
        return "rtsps://" + credentials + "localhost:" + std::to_string(tlsPort) + "/" + name;
    }

    TestCertificates certificates;
    uint16_t tlsPort = 0;
};

class ServeToolTlsTransportTest : public ServeToolTlsTest, public ::testing::WithParamInterface<const char*> {};

}  // namespace

// ffmpeg over rtsps:// with digest: the NAL units it stores are a gap-free
// run of the input's, and every picture among them decodes.
TEST_P(ServeToolTlsTransportTest, FfmpegReceivesAndDecodesEveryPicture) {
    const std::string clip = MakeH264Clip();
    const std::vector<std::string> input = NalUnitsOf(clip);
    std::vector<std::string> args = TlsArgs({clip});
    StartServer(args);
    const std::string received = mDir + "/received.h264";
    std::string err;
    const int rc = RunProgram({"ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", GetParam(), "-timeout",
                                  "10000000", "-i", TlsUrl(), "-t", "2.5", "-c", "copy", "-f", "h264", received},
        60s, nullptr, &err);
    ASSERT_EQ(rc, 0) << err << "\nserver:\n" << mServer.Stderr();
    const std::vector<std::string> got = NalUnitsOf(received);
    ExpectGapFreeRun(got, input);
    const size_t pictures = size_t(std::count_if(
        got.begin(), got.end(), [](const std::string& nal) { return NalType(nal) == 1 || NalType(nal) == 5; }));
    EXPECT_EQ(DecodedFrames(received), int(pictures));
}

// GStreamer's rtspsrc with the test authority as its TLS database (and its
// default check of the host name), with digest: every picture decodes.
TEST_P(ServeToolTlsTransportTest, GStreamerDecodesEveryPictureCheckingTheCertificate) {
    StartServer(TlsArgs({MakeH264Clip()}));
    std::vector<std::string> argv{"env", "GST_DEBUG=libav:2", "/usr/bin/python3",
        std::string(TARPON_SOURCE_DIR) + "/tests/interop/peers/gst_rtsps_play.py", TlsUrl(""), "--ca", certificates.ca,
        "--user", "alice", "--password", "s3cret", "--frames", "50"};
    if (std::string(GetParam()) == "tcp") argv.push_back("--tcp");
    std::string out, err;
    EXPECT_EQ(RunProgram(argv, 60s, &out, &err), 0) << out << err << "\nserver:\n" << mServer.Stderr();
    EXPECT_EQ(out, "DECODED 50\n") << err;
    EXPECT_EQ(DecoderErrorLines(err), std::vector<std::string>{}) << err;
    // Given another authority, rtspsrc refuses the server.
    const TestCertificates other = MakeTestCertificates(mTemp, "other");
    argv[6] = other.ca;
    EXPECT_EQ(RunProgram(argv, 60s, &out, &err), 1) << out << err;
    EXPECT_EQ(out.rfind("DECODED 0\n"), out.size() - 10) << out;
}

INSTANTIATE_TEST_SUITE_P(Transports, ServeToolTlsTransportTest, ::testing::Values("udp", "tcp"),
    [](const auto& info) { return std::string(info.param); });

// On four loops rtsps:// viewers are handed from the accepting loop to the
// one their address chooses (127.0.0.1's is another, the second), which
// makes their handshake and sends: ffmpeg and GStreamer decode every picture.
TEST_F(ServeToolTlsTest, FourLoopsServeTlsViewersOnTheirOwnLoop) {
    const std::string clip = MakeH264Clip();
    const std::vector<std::string> input = NalUnitsOf(clip);
    StartServer(TlsArgs({"--loops", "4", clip}));
    const std::string received = mDir + "/received.h264";
    std::string err;
    ASSERT_EQ(RunProgram({"ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-timeout", "10000000", "-i",
                             TlsUrl(), "-t", "2.5", "-c", "copy", "-f", "h264", received},
                  60s, nullptr, &err),
        0)
        << err << "\nserver:\n"
        << mServer.Stderr();
    const std::vector<std::string> got = NalUnitsOf(received);
    ExpectGapFreeRun(got, input);
    const size_t pictures = size_t(std::count_if(
        got.begin(), got.end(), [](const std::string& nal) { return NalType(nal) == 1 || NalType(nal) == 5; }));
    EXPECT_EQ(DecodedFrames(received), int(pictures));
    std::string out;
    EXPECT_EQ(
        RunProgram({"env", "GST_DEBUG=libav:2", "/usr/bin/python3",
                       std::string(TARPON_SOURCE_DIR) + "/tests/interop/peers/gst_rtsps_play.py", TlsUrl(""), "--ca",
                       certificates.ca, "--user", "alice", "--password", "s3cret", "--frames", "50", "--tcp"},
            60s, &out, &err),
        0)
        << out << err << "\nserver:\n"
        << mServer.Stderr();
    EXPECT_EQ(out, "DECODED 50\n") << err;
    EXPECT_EQ(DecoderErrorLines(err), std::vector<std::string>{}) << err;
}

// With --tls-only the plain port closes every connection, the HTTP tunnel
// speaks TLS, and rtsps:// alone is printed and served; and TLS on the RTSP
// port itself (--tls-port = --port) refuses a plain player by the handshake.
TEST_F(ServeToolTlsTest, PlainRtspIsRefusedWhenTlsIsRequired) {
    const std::string clip = MakeH264Clip();
    const uint16_t httpPort = FreePort();
    const std::string url =
        StartServer(TlsArgs({"--verbose", "--tls-only", "--http-port", std::to_string(httpPort), clip}));
    EXPECT_EQ(url, "rtsps://127.0.0.1:" + std::to_string(tlsPort) + "/live");
    // The tunnel speaks HTTPS then (both halves over TLS).
    std::string played;
    EXPECT_EQ(RunProgram({std::string(TARPON_BINARY_DIR) + "/tools/tarpon-play", TlsUrl(), "--http",
                             std::to_string(httpPort), "--ca", certificates.ca, "--frames", "50"},
                  60s, &played, &played),
        0)
        << played;
    for (const std::string& plain : {"rtsp://alice:s3cret@127.0.0.1:" + std::to_string(mPort) + "/live",
             "rtsp://alice:s3cret@127.0.0.1:" + std::to_string(tlsPort) + "/live"}) {
        SCOPED_TRACE(plain);
        std::string out, err;
        EXPECT_NE(RunProgram({"ffprobe", "-v", "error", "-timeout", "5000000", plain}, 60s, &out, &err), 0) << out;
        EXPECT_EQ(out.find("codec_name"), std::string::npos);
    }
    std::string out, err;
    EXPECT_EQ(RunProgram({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of",
                             "default=noprint_wrappers=1", TlsUrl()},
                  60s, &out, &err),
        0)
        << err;
    EXPECT_EQ(out, "codec_name=h264\n");
    EXPECT_NE(mServer.Stderr().find("refused a plain RTSP connection: this server speaks TLS only"), std::string::npos)
        << mServer.Stderr();
    mServer.Kill();

    // TLS on the RTSP port itself.
    tlsPort = mPort;
    ChildProcess onRtspPort;
    EXPECT_EQ(StartServer(onRtspPort, TlsArgs({clip})), "rtsps://127.0.0.1:" + std::to_string(mPort) + "/live");
    EXPECT_NE(RunProgram({"ffprobe", "-v", "error", "-timeout", "5000000",
                             "rtsp://alice:s3cret@127.0.0.1:" + std::to_string(mPort) + "/live"},
                  60s, &out, &err),
        0);
    EXPECT_EQ(RunProgram({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of",
                             "default=noprint_wrappers=1", TlsUrl()},
                  60s, &out, &err),
        0)
        << err;
    EXPECT_EQ(out, "codec_name=h264\n");
    onRtspPort.Kill();
}

// A certificate or key that cannot be used stops the tool before it serves,
// with what is wrong; the key's text appears nowhere.
TEST_F(ServeToolTlsTest, ABadCertificateOrKeyStopsTheToolBeforeItServes) {
    const TestCertificates other = MakeTestCertificates(mTemp, "other");
    const std::string keyText = FileText(certificates.key);
    const std::string keyBody = keyText.substr(keyText.find('\n') + 1, 40);
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    } const cases[] = {
        {{"--tls-cert", mDir + "/missing.pem", "--tls-key", certificates.key}, 1, "holds no usable PEM certificate"},
        {{"--tls-cert", certificates.key, "--tls-key", certificates.key}, 1, "holds no usable PEM certificate"},
        {{"--tls-cert", certificates.cert, "--tls-key", other.key}, 1,
            "is no unencrypted PEM private key of that certificate"},
        {{"--tls-cert", certificates.cert, "--tls-key", certificates.cert}, 1,
            "is no unencrypted PEM private key of that certificate"},
        {{"--tls-cert", certificates.cert}, 2, "--tls-cert and --tls-key go together"},
        {{"--tls-only"}, 2, "--tls-only needs --tls-cert FILE and --tls-key FILE"},
        {{"--tls-port", "9322"}, 2, "--tls-port needs --tls-cert FILE and --tls-key FILE"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{
            kTool, "--verbose", "--port", std::to_string(mPort), "--tls-port", std::to_string(tlsPort)};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.push_back("x.mp4");
        if (c.status == 1) argv.back() = MakeH264Clip();
        std::string out, err;
        EXPECT_EQ(RunProgram(argv, 30s, &out, &err), c.status) << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(err.find(keyBody), std::string::npos) << err;
        EXPECT_EQ(out, "");
    }
}

// A capture of the loopback traffic of a TLS session (RTP interleaved, with
// digest) holds no stream name, no SDP, no user name, no RTSP and no RTP
// header; the same capture of a plain session holds all of them, which shows
// the capture would find them.
TEST_F(ServeToolTlsTest, ACaptureOfATlsSessionHoldsNothingOfTheStream) {
    const char tcpdump[] = "/usr/bin/tcpdump";
    if (!Executable(tcpdump)) GTEST_SKIP() << "tcpdump is missing: run scripts/install-packages.sh";
    const std::string clip = MakeH264Clip();
    StartServer({"--loop", "--user", "watcher-7:s3cret", "--name", "hidden-stream-name", "--tls-cert",
        certificates.cert, "--tls-key", certificates.key, "--tls-port", std::to_string(tlsPort), clip});
    const std::string play = std::string(TARPON_BINARY_DIR) + "/tools/tarpon-play";
    auto capture = [&](uint16_t port, const std::string& url, const std::vector<std::string>& extra) {
        const std::string file = mDir + "/capture-" + std::to_string(port) + ".pcap";
        ChildProcess dump;
        ProgramOptions options;
        options.stderrToStdout = true;
        EXPECT_TRUE(dump.Start(
            {tcpdump, "-i", "lo", "-U", "-s", "0", "-w", file, "tcp", "port", std::to_string(port)}, options));
        // tcpdump says it listens once the capture has begun.
        std::optional<std::string> line;
        for (int i = 0; i < 20 && !(line && line->find("listening on") != std::string::npos); ++i) {
            line = dump.ReadLine(std::chrono::milliseconds(500));
            if (!line && !dump.Running()) break;
        }
        if (!line || line->find("listening on") == std::string::npos) {
            dump.Kill();
            return std::string();
        }
        std::vector<std::string> argv{play, url, "--tcp", "--frames", "100"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        std::string out, err;
        EXPECT_EQ(RunProgram(argv, 60s, &out, &err), 0) << out << err;
        std::this_thread::sleep_for(300ms);
        dump.Stop();
        return ReadText(file);
    };
    const std::string secure =
        capture(tlsPort, "rtsps://watcher-7:s3cret@localhost:" + std::to_string(tlsPort) + "/hidden-stream-name",
            {"--ca", certificates.ca});
    if (secure.empty()) GTEST_SKIP() << "tcpdump cannot capture on lo here (not root?)";
    const std::string plain =
        capture(mPort, "rtsp://watcher-7:s3cret@127.0.0.1:" + std::to_string(mPort) + "/hidden-stream-name", {});
    // Interleaved RTP packets: '$', channel 0, a length, version 2, payload
    // type 96; a capture holds many where RTP is in clear.
    auto rtpHeaders = [](const std::string& bytes) {
        size_t count = 0;
        for (size_t i = 0; i + 6 < bytes.size(); ++i) {
            count += bytes[i] == '$' && bytes[i + 1] == 0 && (uint8_t(bytes[i + 4]) & 0xC0) == 0x80 &&
                     (uint8_t(bytes[i + 5]) & 0x7F) == 96;
        }
        return count;
    };
    for (const char* clear : {"hidden-stream-name", "watcher-7", "m=video", "a=rtpmap", "RTSP/1.0", "DESCRIBE"}) {
        EXPECT_EQ(secure.find(clear), std::string::npos) << clear;
        EXPECT_NE(plain.find(clear), std::string::npos) << clear;
    }
    EXPECT_EQ(rtpHeaders(secure), 0u);
    EXPECT_GT(rtpHeaders(plain), 50u);
    EXPECT_GT(secure.size(), 20000u);  // the frames were captured, encrypted
}

// --srtp (TLS on the RTSP port): UDP viewers get SRTP keyed by MIKEY in the
// SDP.  The library's own client takes it; ffmpeg, which knows no MIKEY, is
// refused its SETUP, even over TCP (what the note of this option says).
TEST_F(ServeToolTlsTest, SrtpIsTakenByTheLibrarysClientAndRefusedToFfmpeg) {
    tlsPort = mPort;
    StartServer(TlsArgs({"--srtp", MakeH264Clip()}));
    std::string out, err;
    EXPECT_EQ(RunProgram({std::string(TARPON_BINARY_DIR) + "/tools/tarpon-play", TlsUrl(), "--ca", certificates.ca,
                             "--frames", "50"},
                  60s, &out, &err),
        0)
        << out << err;
    EXPECT_NE(out.find("track 1 video/H264: frames=50"), std::string::npos) << out;
    EXPECT_NE(RunProgram({"ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i", TlsUrl(), "-frames:v",
                             "10", "-f", "null", "-"},
                  60s, &out, &err),
        0);
    EXPECT_NE(err.find("461 Unsupported Transport"), std::string::npos) << err;
}
