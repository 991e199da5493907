// Streams pushed to our server by real encoders: ffmpeg (H.264 and AAC, over
// UDP and interleaved in the RTSP connection) and GStreamer's rtspclientsink
// (H.264, also through an HTTP tunnel).  The host plays every announced track and must receive every
// picture, in order, with presentation times 40 ms apart, and every AAC frame
// as sent; with republishing on, ffmpeg and GStreamer viewers of the pushed
// name decode every picture without an error line, a late viewer starts
// clean, and the end of the push ends their streams.  A push without
// credentials or without the publish right is refused.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <string>
#include <thread>

#include "support/ChildProcess.h"
#include "support/ClientTestKit.h"
#include "support/Files.h"
#include "support/Media.h"
#include "support/PushKit.h"
#include "support/RtspConnection.h"
#include "support/TestKit.h"

using namespace tarpon_test;
using tarpon::ComPtr;

namespace {

constexpr int kPictures = 50;

// A server on a free port that accepts pushes with the given options.
struct PushServer {
    RunningManager manager;
    ComPtr<IServer> server;
    ComPtr<IServerPush> push;
    PushRecorder recorder;
    uint16_t port = 0;

    explicit PushServer(ULONG options, IUserAuthenticationDatabase* users = nullptr, ULONG reclamation = 65) {
        port = FreePort();
        EXPECT_EQ(manager->CreateServer(port, users, reclamation, server.Receive()), S_OK);
        if (!server) return;
        EXPECT_EQ(server->QueryInterface(IServerPush::iid, push.ReceiveVoid()), S_OK);
        EXPECT_EQ(push->put_PushOptions(options), S_OK);
        EXPECT_EQ(push->SetPushCallback(&recorder), S_OK);
    }
    ~PushServer() {
        recorder.StopAll();
        if (push) push->SetPushCallback(nullptr);
    }
    std::string Url(const std::string& name, const std::string& credentials = "") const {
        return "rtsp://" + credentials + "127.0.0.1:" + std::to_string(port) + "/" + name;
    }
};

// Joins the numbered clip and clip.aac into push.mkv (ffmpeg's RTSP muxer
// takes AAC only with its configuration, which raw ADTS input lacks).
bool MakePushClip(const TempDir& dir, bool audio = true) {
    // Raw H.264 has no timestamps to copy: an MP4 file gives them first.
    std::string out;
    const std::vector<std::string> quiet{"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y"};
    std::vector<std::string> video(quiet), both(quiet);
    video.insert(
        video.end(), {"-framerate", "25", "-i", dir.File("numbered.h264"), "-c", "copy", dir.File("numbered.mp4")});
    both.insert(both.end(), {"-i", dir.File("numbered.mp4"), "-i", dir.File("clip.aac"), "-map", "0:v", "-map", "1:a",
                                "-c", "copy", "-bsf:a", "aac_adtstoasc", dir.File("push.mkv")});
    return RunProgram(video, std::chrono::seconds(30), &out) == 0 &&
           (!audio || RunProgram(both, std::chrono::seconds(30), &out) == 0);
}

// ffmpeg pushing push.mkv (or the numbered clip alone) to url.
std::vector<std::string> FfmpegPush(
    const TempDir& dir, const std::string& url, const std::string& transport, bool audio, bool loop = false) {
    std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re"};
    if (loop) argv.insert(argv.end(), {"-stream_loop", "-1"});
    if (audio) {
        argv.insert(argv.end(), {"-i", dir.File("push.mkv")});
    } else {
        argv.insert(argv.end(), {"-i", dir.File("numbered.mp4")});
    }
    argv.insert(argv.end(), {"-c", "copy", "-f", "rtsp", "-rtsp_transport", transport, url});
    return argv;
}

// Every picture number once, in order, and presentation times that step by
// 40 ms from one picture to the next, except at the step where the first
// RTCP sender report brings the sender's clock in (at most syncSteps).
void ExpectEveryPicture(const FrameRecorder& track, int pictures, int syncSteps = 0) {
    std::vector<int> numbers;
    std::vector<hyper> times;
    for (const FrameRecorder::Frame& frame : track.Frames()) {
        const int number = PictureNumber(frame.data);
        if (number < 0) continue;
        numbers.push_back(number);
        times.push_back(frame.start);
    }
    ASSERT_EQ(numbers.size(), size_t(pictures));
    for (int i = 0; i < pictures; ++i) EXPECT_EQ(numbers[size_t(i)], i);
    int steps = 0;
    for (size_t i = 1; i < times.size(); ++i) {
        // 90 kHz timestamps: 40 ms to within a tick.
        if (std::abs(double(times[i] - times[i - 1]) - 400000.0) > 200.0) ++steps;
    }
    EXPECT_LE(steps, syncSteps);
}

class PushFromFfmpeg : public ::testing::TestWithParam<const char*> {};

TEST_P(PushFromFfmpeg, HostReceivesEveryPictureAndAudioFrame) {
    TempDir dir;
    ASSERT_FALSE(MakeNumberedH264(dir, kPictures).empty());
    const std::vector<Bytes> audio = MakeAacClip(dir, 48000, 2, 2.0);
    ASSERT_FALSE(audio.empty());
    ASSERT_TRUE(MakePushClip(dir));
    PushServer server(TARPON_PUSH_ACCEPT);

    ChildProcess ffmpeg;
    ASSERT_TRUE(ffmpeg.Start(FfmpegPush(dir, server.Url("cam1"), GetParam(), true)));
    const std::optional<int> status = ffmpeg.Wait(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << ffmpeg.Stderr();
    ASSERT_TRUE(WaitUntil([&] { return !server.recorder.Ends().empty(); }, 5000));

    const auto announces = server.recorder.Announces();
    ASSERT_EQ(announces.size(), 1u);
    EXPECT_EQ(announces[0].name, "cam1");
    EXPECT_EQ(announces[0].address, "127.0.0.1");
    ASSERT_EQ(announces[0].tracks.size(), 2u);
    EXPECT_EQ(server.recorder.Ends(), std::vector<LONG>{TARPON_PUSH_END_TEARDOWN});

    FrameRecorder* video = server.recorder.Track("video/H264");
    ASSERT_NE(video, nullptr);
    ExpectEveryPicture(*video, kPictures);
    FrameRecorder* sound = server.recorder.Track("audio/MPEG4-GENERIC");
    ASSERT_NE(sound, nullptr);
    // ffmpeg packs up to seven AAC frames per packet and drops the last,
    // unfinished packet at its end: every frame it sent, and none other.
    const auto frames = sound->Frames();
    EXPECT_GE(frames.size() + 8, audio.size());
    ASSERT_LE(frames.size(), audio.size());
    for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].data, audio[i]) << "audio frame " << i;
}

INSTANTIATE_TEST_SUITE_P(Transports, PushFromFfmpeg, ::testing::Values("udp", "tcp"));

// Over IPv6 the receive ports are IPv6 ones, and the filter keeps them for
// the pusher's IPv6 address.
TEST(PushOverIpv6, HostReceivesEveryPictureOverUdp) {
    TempDir dir;
    ASSERT_FALSE(MakeNumberedH264(dir, kPictures).empty());
    ASSERT_TRUE(MakePushClip(dir, false));
    PushServer server(TARPON_PUSH_ACCEPT);
    const std::string url = "rtsp://[::1]:" + std::to_string(server.port) + "/cam6";
    ChildProcess ffmpeg;
    ASSERT_TRUE(ffmpeg.Start(FfmpegPush(dir, url, "udp", false)));
    const std::optional<int> status = ffmpeg.Wait(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value());
    if (*status != 0 && ffmpeg.Stderr().find("Cannot assign requested address") != std::string::npos) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    EXPECT_EQ(*status, 0) << ffmpeg.Stderr();
    ASSERT_TRUE(WaitUntil([&] { return !server.recorder.Ends().empty(); }, 5000));
    const auto announces = server.recorder.Announces();
    ASSERT_EQ(announces.size(), 1u);
    EXPECT_EQ(announces[0].address, "::1");
    FrameRecorder* video = server.recorder.Track("video/H264");
    ASSERT_NE(video, nullptr);
    ExpectEveryPicture(*video, kPictures);
}

TEST(PushFromGStreamer, HostReceivesEveryPicture) {
    TempDir dir;
    ASSERT_FALSE(MakeNumberedH264(dir, kPictures).empty());
    ASSERT_TRUE(MakePushClip(dir, false));
    PushServer server(TARPON_PUSH_ACCEPT);
    for (const char* protocols : {"udp", "tcp"}) {
        SCOPED_TRACE(protocols);
        const std::string name = std::string("gst-") + protocols;
        ChildProcess gst;
        ASSERT_TRUE(gst.Start({"gst-launch-1.0", "-q", "filesrc", "location=" + dir.File("numbered.mp4"), "!",
            "qtdemux", "!", "h264parse", "!", "rtspclientsink", "location=" + server.Url(name),
            std::string("protocols=") + protocols}));
        const std::optional<int> status = gst.Wait(std::chrono::seconds(30));
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, 0) << gst.Stdout() << gst.Stderr();
    }
    ASSERT_TRUE(WaitUntil([&] { return server.recorder.Ends().size() == 2; }, 5000));
    const auto announces = server.recorder.Announces();
    ASSERT_EQ(announces.size(), 2u);
    for (const auto& announce : announces) EXPECT_EQ(announce.tracks, std::vector<std::string>{"video/H264"});
    // rtspclientsink sends TEARDOWN as it goes, but may close before it is read.
    for (LONG end : server.recorder.Ends()) {
        EXPECT_TRUE(end == TARPON_PUSH_END_TEARDOWN || end == TARPON_PUSH_END_CONNECTION) << end;
    }
    // Both pushes played into tracks of the same kind: the first one's.
    FrameRecorder* video = server.recorder.Track("video/H264");
    ASSERT_NE(video, nullptr);
    // rtspclientsink's reports bring in a clock a few milliseconds off ours.
    ExpectEveryPicture(*video, kPictures, 1);
}

// rtspclientsink through an HTTP tunnel (rtsph://), its media interleaved
// in the POST half (TCP only: no fallback to UDP).
TEST(PushFromGStreamer, HostReceivesEveryPictureThroughAnHttpTunnel) {
    TempDir dir;
    ASSERT_FALSE(MakeNumberedH264(dir, kPictures).empty());
    ASSERT_TRUE(MakePushClip(dir, false));
    PushServer server(TARPON_PUSH_ACCEPT);
    uint16_t httpPort = 0;
    VARIANT_BOOL tunnelled = VARIANT_FALSE;
    // A free port can be taken by another test before the server binds it.
    for (int attempt = 0; attempt < 20 && tunnelled != VARIANT_TRUE; ++attempt) {
        httpPort = FreePort();
        ASSERT_EQ(server.server->SetupRTSPOverHTTP(httpPort, &tunnelled), S_OK);
    }
    ASSERT_EQ(tunnelled, VARIANT_TRUE);
    ChildProcess gst;
    ASSERT_TRUE(gst.Start({"gst-launch-1.0", "-q", "filesrc", "location=" + dir.File("numbered.mp4"), "!", "qtdemux",
        "!", "h264parse", "!", "rtspclientsink", "location=rtsph://127.0.0.1:" + std::to_string(httpPort) + "/gst-http",
        "protocols=tcp"}));
    const std::optional<int> status = gst.Wait(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << gst.Stdout() << gst.Stderr();
    ASSERT_TRUE(WaitUntil([&] { return server.recorder.Ends().size() == 1; }, 5000));
    FrameRecorder* video = server.recorder.Track("video/H264");
    ASSERT_NE(video, nullptr);
    ExpectEveryPicture(*video, kPictures, 1);
}

// The lines a viewer wrote that are not about the end of the stream.
std::vector<std::string> ErrorLines(const std::string& output) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        const std::string line = output.substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        // How each player reports that the server ended the stream.
        if (line.find("Could not read from resource") != std::string::npos ||
            line.find("Unhandled error") != std::string::npos || line.find("rtspsrc") != std::string::npos ||
            line.find("Additional debug info") != std::string::npos || line.find("gstrtspsrc.c") != std::string::npos ||
            line.find("Error during demuxing") != std::string::npos ||
            line.find("Internal data stream error") != std::string::npos) {
            continue;
        }
        // GStreamer's rtspsrc, tearing itself down as the server ends the
        // stream, now and then disconnects a signal handler it has already
        // let go; a warning of its own shutdown, not of anything decoded.
        if (line.find("GLib-GObject-WARNING") != std::string::npos &&
            line.find("has no handler with id") != std::string::npos) {
            continue;
        }
        lines.push_back(line);
    }
    return lines;
}

TEST(PushRepublished, ViewersDecodeEveryPictureAndEndWithThePush) {
    TempDir dir;
    ASSERT_FALSE(MakeNumberedH264(dir, 150).empty());
    ASSERT_FALSE(MakeAacClip(dir, 48000, 2, 6.0).empty());
    ASSERT_TRUE(MakePushClip(dir));
    PushServer server(TARPON_PUSH_ACCEPT | TARPON_PUSH_REPUBLISH);
    server.recorder.play = false;

    ChildProcess ffmpeg;
    ASSERT_TRUE(ffmpeg.Start(FfmpegPush(dir, server.Url("cam1"), "tcp", true)));
    ASSERT_TRUE(WaitUntil([&] { return !server.recorder.Announces().empty(); }, 10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // An ffmpeg viewer from the start, and a GStreamer one that joins late.
    ChildProcess early;
    ASSERT_TRUE(early.Start({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-rtsp_transport", "tcp", "-i",
                                server.Url("cam1"), "-f", "null", "-"},
        ProgramOptions{"", {}, "", "", "", true}));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ChildProcess late;
    ASSERT_TRUE(late.Start({"gst-launch-1.0", "-q", "rtspsrc", "location=" + server.Url("cam1"), "protocols=tcp", "!",
                               "rtph264depay", "!", "avdec_h264", "!", "fakesink"},
        ProgramOptions{"", {{"GST_DEBUG", "avdec_h264:2,libav:2"}}, "", "", "", true}));
    // A late ffmpeg viewer of both tracks: ffmpeg times each track from its
    // RTP-Info until the first RTCP report, so the tracks' RTP-Info must
    // stand for one instant, or a track jumps at that report and two of
    // its frames fall on one time (a dts warning).
    ChildProcess lateFfmpeg;
    ASSERT_TRUE(lateFfmpeg.Start({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-rtsp_transport", "udp",
                                     "-i", server.Url("cam1"), "-f", "null", "-"},
        ProgramOptions{"", {}, "", "", "", true}));

    const std::optional<int> pushed = ffmpeg.Wait(std::chrono::seconds(30));
    ASSERT_TRUE(pushed.has_value());
    EXPECT_EQ(*pushed, 0) << ffmpeg.Stderr();
    // The end of the push ends every viewer's stream.
    for (ChildProcess* viewer : {&early, &late, &lateFfmpeg}) {
        EXPECT_TRUE(viewer->Wait(std::chrono::seconds(10)).has_value());
        EXPECT_EQ(ErrorLines(viewer->Stdout()), std::vector<std::string>()) << viewer->Stdout();
    }
    EXPECT_EQ(server.recorder.Ends(), std::vector<LONG>{TARPON_PUSH_END_TEARDOWN});
    // The name is served no longer.
    EXPECT_EQ(tarpon_test::Describe(server.port, "cam1").status, 404);
}

// ffmpeg pushing H.265 from an MP4 file (its parameter sets only in the
// announced fmtp, none in the stream) is served again under its name: an
// ffmpeg viewer from the start decodes every picture, a late GStreamer one
// starts clean at an IRAP picture, neither writes an error line.
TEST(PushRepublished, H265ViewersDecodeEveryPicture) {
    constexpr int kH265Pictures = 100;
    TempDir dir;
    std::string out;
    ASSERT_EQ(RunProgram({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                             "testsrc=size=320x240:rate=25", "-frames:v", std::to_string(kH265Pictures), "-c:v",
                             "libx265", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-x265-params",
                             "log-level=error:bframes=0:pools=1:keyint=25:min-keyint=25:scenecut=0:open-gop=0",
                             dir.File("push265.mp4")},
                  std::chrono::seconds(60), &out),
        0)
        << out;
    PushServer server(TARPON_PUSH_ACCEPT | TARPON_PUSH_REPUBLISH);
    server.recorder.play = false;

    ChildProcess ffmpeg;
    ASSERT_TRUE(ffmpeg.Start({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-i",
        dir.File("push265.mp4"), "-c", "copy", "-f", "rtsp", "-rtsp_transport", "tcp", server.Url("cam265")}));
    ASSERT_TRUE(WaitUntil([&] { return !server.recorder.Announces().empty(); }, 10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The first pictures are still queued: this viewer gets them all.
    ChildProcess early;
    ASSERT_TRUE(early.Start({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-rtsp_transport", "tcp", "-i",
                                server.Url("cam265"), "-f", "framemd5", "-"},
        ProgramOptions{"", {}, "", "", "", true}));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ChildProcess late;
    ASSERT_TRUE(late.Start({"gst-launch-1.0", "-q", "rtspsrc", "location=" + server.Url("cam265"), "protocols=tcp", "!",
                               "rtph265depay", "!", "h265parse", "!", "avdec_h265", "!", "fakesink"},
        ProgramOptions{"", {{"GST_DEBUG", "avdec_h265:2,libav:2"}}, "", "", "", true}));

    const std::optional<int> pushed = ffmpeg.Wait(std::chrono::seconds(30));
    ASSERT_TRUE(pushed.has_value());
    EXPECT_EQ(*pushed, 0) << ffmpeg.Stderr();
    for (ChildProcess* viewer : {&early, &late}) EXPECT_TRUE(viewer->Wait(std::chrono::seconds(10)).has_value());
    int pictures = 0;
    std::vector<std::string> errors;
    for (const std::string& line : ErrorLines(early.Stdout())) {
        // framemd5 writes one line per picture after its '#' header lines.
        if (line[0] == '#') continue;
        if (line.rfind("0,", 0) == 0) {
            ++pictures;
        } else {
            errors.push_back(line);
        }
    }
    EXPECT_EQ(errors, std::vector<std::string>()) << early.Stdout();
    EXPECT_EQ(pictures, kH265Pictures);
    EXPECT_EQ(ErrorLines(late.Stdout()), std::vector<std::string>()) << late.Stdout();
    EXPECT_EQ(server.recorder.Ends(), std::vector<LONG>{TARPON_PUSH_END_TEARDOWN});
}

TEST(PushRefused, WithoutCredentialsOrPublishRight) {
    TempDir dir;
    ASSERT_FALSE(MakeNumberedH264(dir, 10).empty());
    ASSERT_TRUE(MakePushClip(dir, false));
    RunningManager manager;
    ComPtr<IUserAuthenticationDatabase> users;
    ASSERT_EQ(manager->CreateUserAuthenticationDatabase(nullptr, users.Receive()), S_OK);
    ASSERT_EQ(users->AddUserRecord(Text("alice"), Text("secret")), S_OK);
    ASSERT_EQ(users->AddUserRecord(Text("bob"), Text("secret")), S_OK);
    ComPtr<IUserPublishRights> rights;
    ASSERT_EQ(users->QueryInterface(IUserPublishRights::iid, rights.ReceiveVoid()), S_OK);
    ASSERT_EQ(rights->SetPublishRight(Text("alice"), VARIANT_TRUE), S_OK);
    VARIANT_BOOL may = VARIANT_TRUE;
    ASSERT_EQ(rights->GetPublishRight(Text("bob"), &may), S_OK);
    EXPECT_EQ(may, VARIANT_FALSE);
    {
        PushServer server(TARPON_PUSH_ACCEPT, users.Get());
        struct Case {
            const char* credentials;
            bool accepted;
        } cases[] = {{"", false}, {"bob:secret@", false}, {"alice:wrong@", false}, {"alice:secret@", true}};
        for (const Case& c : cases) {
            SCOPED_TRACE(c.credentials);
            ChildProcess ffmpeg;
            ASSERT_TRUE(ffmpeg.Start(FfmpegPush(dir, server.Url("cam1", c.credentials), "tcp", false)));
            const std::optional<int> status = ffmpeg.Wait(std::chrono::seconds(20));
            ASSERT_TRUE(status.has_value());
            EXPECT_EQ(*status == 0, c.accepted) << ffmpeg.Stderr();
        }
        const auto announces = server.recorder.Announces();
        ASSERT_EQ(announces.size(), 1u);
        EXPECT_EQ(announces[0].user, "alice");
    }
}

}  // namespace
