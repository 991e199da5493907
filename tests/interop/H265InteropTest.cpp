// H.265 served to real players: tarpon-serve publishing an x265 clip, and a
// library host feeding one, watched by ffmpeg, GStreamer (rtspsrc !
// rtph265depay ! h265parse ! avdec_h265) and LIVE555's openRTSP over UDP,
// TCP and the HTTP tunnel, with and without digest authentication; each
// decodes what it got with no decoder error line.  A viewer joining 3.5 s
// into the stream decodes from its first picture too.  The clips have no B
// pictures: GStreamer's decoder warns of decreasing timestamps for those
// over RTP, whoever serves them.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <tarpon/ComPtr.h>

#include "support/ServeToolFixture.h"
#include "support/ServerTestKit.h"

using namespace std::chrono_literals;
using namespace tarpon_test;
using tarpon::ComPtr;

namespace {

enum class Source { Tool, Host };
enum class Peer { Ffmpeg, GStreamer, OpenRtsp };

struct Case {
    Source source;
    Peer peer;
    const char* transport;  // "udp", "tcp" or "http"
    bool digest;
};

std::string Name(const Case& c) {
    const char* source = c.source == Source::Tool ? "Tool" : "Host";
    const char* peer = c.peer == Peer::Ffmpeg ? "Ffmpeg" : c.peer == Peer::GStreamer ? "GStreamer" : "OpenRtsp";
    return std::string(source) + peer + c.transport + (c.digest ? "Digest" : "");
}

void PrintTo(const Case& c, std::ostream* os) { *os << Name(c); }

const char kUser[] = "viewer";
const char kPassword[] = "s3cret";

// Where a player finds the stream.
struct Endpoint {
    uint16_t port = 0;
    uint16_t httpPort = 0;
    std::string Url(const Case& c, bool credentials) const {
        const std::string who = credentials && c.digest ? std::string(kUser) + ":" + kPassword + "@" : "";
        const uint16_t p = std::string(c.transport) == "http" ? httpPort : port;
        return "rtsp://" + who + "127.0.0.1:" + std::to_string(p) + "/live";
    }
};

// The lines of a decoder's error output, blank ones left out.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

size_t CountFrames(const std::string& framemd5) {
    size_t frames = 0;
    for (const std::string& line : Lines(framemd5)) {
        if (line[0] != '#') ++frames;
    }
    return frames;
}

// What a player made of the stream: pictures decoded (at least `wanted` for
// GStreamer, which stops there), and every line its decoder complained with.
struct Watched {
    size_t pictures = 0;
    std::vector<std::string> errors;
    std::string log;  // for the failure message
};

Watched WatchWithFfmpeg(const Case& c, const Endpoint& at, const std::string& seconds) {
    Watched w;
    std::string out, err;
    const int rc = RunProgram({"ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", c.transport, "-timeout",
                                  "10000000", "-i", at.Url(c, true), "-t", seconds, "-f", "framemd5", "-"},
        60s, &out, &err);
    w.pictures = CountFrames(out);
    w.errors = Lines(err);
    if (rc != 0) w.errors.push_back("ffmpeg exited with " + std::to_string(rc));
    w.log = err;
    return w;
}

Watched WatchWithGStreamer(const Case& c, const Endpoint& at, size_t wanted) {
    Watched w;
    const bool http = std::string(c.transport) == "http";
    std::string url = at.Url(c, false);
    if (http) url.replace(0, 4, "rtsph");  // rtspsrc tunnels over HTTP for rtsph://
    std::vector<std::string> argv{
        "gst-launch-1.0", "-q", "rtspsrc", "location=" + url, std::string("protocols=") + (http ? "tcp" : c.transport)};
    if (c.digest) {
        argv.push_back(std::string("user-id=") + kUser);
        argv.push_back(std::string("user-pw=") + kPassword);
    }
    for (const char* a : {"!", "rtph265depay", "!", "h265parse", "!", "avdec_h265", "!", "fakesink"})
        argv.push_back(a);
    argv.push_back("num-buffers=" + std::to_string(wanted));
    ProgramOptions options;
    // The decoder's and the parser's warnings and errors, which -q keeps quiet.
    options.env = {{"GST_DEBUG", "libav:2,videodecoder:2,h265parse:2,rtph265depay:2"}, {"GST_DEBUG_NO_COLOR", "1"}};
    std::string out, err;
    const int rc = RunProgram(argv, 60s, &out, &err, options);
    w.log = out + err;
    for (const std::string& line : Lines(err)) {
        // A late viewer's catch-up comes faster than real time, which the
        // decoder's base class notes as timestamps going back while it plays
        // on: that is no decoding fault.
        const bool catchUp = line.find("decreasing timestamp") != std::string::npos;
        if (line.find("ERROR") != std::string::npos || (line.find("WARN") != std::string::npos && !catchUp))
            w.errors.push_back(line);
    }
    // fakesink ends the pipeline after num-buffers decoded pictures.
    if (rc == 0)
        w.pictures = wanted;
    else
        w.errors.push_back("gst-launch-1.0 exited with " + std::to_string(rc) + ": " + out);
    return w;
}

Watched WatchWithOpenRtsp(const Case& c, const Endpoint& at, const TempDir& dir) {
    Watched w;
    const std::string openRtsp = std::string(LIVE555_BIN_DIR) + "/openRTSP";
    std::vector<std::string> argv{openRtsp, "-d", "3", "-F", "got-"};
    if (std::string(c.transport) == "tcp") argv.push_back("-t");
    if (std::string(c.transport) == "http") {
        argv.push_back("-T");
        argv.push_back(std::to_string(at.httpPort));
    }
    if (c.digest) {
        argv.insert(argv.end(), {"-u", kUser, kPassword});
    }
    argv.push_back(at.Url(c, false));
    ProgramOptions options;
    options.cwd = dir.Path();
    std::string out, err;
    const int rc = RunProgram(argv, 60s, &out, &err, options);
    w.log = err;
    if (rc != 0) w.errors.push_back("openRTSP exited with " + std::to_string(rc));
    // openRTSP writes the sprop sets first, then each NAL unit with a start code.
    std::string decoded, decodeErrors;
    RunProgram(
        {"ffmpeg", "-nostdin", "-v", "error", "-f", "hevc", "-i", dir.File("got-video-H265-1"), "-f", "framemd5", "-"},
        60s, &decoded, &decodeErrors);
    w.pictures = CountFrames(decoded);
    for (const std::string& line : Lines(decodeErrors)) w.errors.push_back(line);
    return w;
}

class H265Interop : public ServeToolFixture, public ::testing::WithParamInterface<Case> {
protected:
    // Starts the case's server: tarpon-serve looping an x265 clip, or a
    // library host feeding one, with an HTTP tunnel port and, for digest
    // cases, one user.
    Endpoint Serve(const Case& c) {
        Endpoint at;
        at.httpPort = FreePort();
        if (c.source == Source::Tool) {
            const std::string clip =
                MakeMedia("clip.mp4", {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-t", "2", "-c:v",
                                          "libx265", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-x265-params",
                                          "log-level=error:bframes=0:keyint=25:min-keyint=25:scenecut=0:pools=1"});
            std::vector<std::string> args{"--loop", "--max-queued", "256", "--http-port", std::to_string(at.httpPort)};
            if (c.digest) args.insert(args.end(), {"--user", std::string(kUser) + ":" + kPassword});
            args.push_back(clip);
            StartServer(args);
            at.port = mPort;
            return at;
        }
        const auto clip = GroupH265AccessUnits(MakeH265Clip(mTemp, 320, 240, 50));
        EXPECT_FALSE(clip.empty());
        if (c.digest) {
            Text realm("Tarpon test"), user(kUser), password(kPassword);
            EXPECT_EQ(mManager->CreateUserAuthenticationDatabase(realm, mUsers.Receive()), S_OK);
            EXPECT_EQ(mUsers->AddUserRecord(user, password), S_OK);
        }
        for (int attempt = 0; attempt < 5 && !mHost; ++attempt) {
            at.port = FreePort();
            mManager->CreateServer(at.port, mUsers.Get(), 0, mHost.Receive());
        }
        EXPECT_TRUE(mHost);
        Text name("live"), text("H.265 test");
        EXPECT_EQ(mManager->CreateServerMediaSession(name, text, text, mSession.Receive()), S_OK);
        Text format("H265");
        EXPECT_EQ(mManager->CreateServerVideoSubsession(256, 320, 240, 90000, format, 0, 500, mTrack.Receive()), S_OK);
        EXPECT_EQ(mSession->AddSubsession(mTrack.Get()), S_OK);
        EXPECT_EQ(mHost->AddServerMediaSession(mSession.Get()), S_OK);
        VARIANT_BOOL opened = VARIANT_FALSE;
        EXPECT_EQ(mHost->SetupRTSPOverHTTP(at.httpPort, &opened), S_OK);
        EXPECT_EQ(opened, VARIANT_TRUE);
        mFeeder = std::make_unique<Feeder>(
            mTrack.Get(), 40, [clip](size_t i) { return std::vector<Bytes>{JoinAnnexB(clip[i % clip.size()])}; });
        // The first access unit brings the sets that the description announces.
        std::this_thread::sleep_for(200ms);
        return at;
    }

    void TearDown() override {
        mFeeder.reset();
        mHost.Reset();
        mSession.Reset();
        mTrack.Reset();
        mUsers.Reset();
        ServeToolFixture::TearDown();
    }

    RunningManager mManager;
    ComPtr<IUserAuthenticationDatabase> mUsers;
    ComPtr<IServer> mHost;
    ComPtr<IServerMediaSession> mSession;
    ComPtr<IServerMediaSubsession> mTrack;
    std::unique_ptr<Feeder> mFeeder;
};

}  // namespace

TEST_P(H265Interop, ThePlayerDecodesEveryPictureWithoutAnError) {
    const Case& c = GetParam();
    const Endpoint at = Serve(c);
    ASSERT_FALSE(HasFailure());
    Watched w;
    switch (c.peer) {
        case Peer::Ffmpeg:
            w = WatchWithFfmpeg(c, at, "2");
            break;
        case Peer::GStreamer:
            w = WatchWithGStreamer(c, at, 40);
            break;
        case Peer::OpenRtsp:
            w = WatchWithOpenRtsp(c, at, mTemp);
            break;
    }
    // Two seconds at 25 pictures a second; openRTSP's three seconds include its set-up.
    EXPECT_GE(w.pictures, 40u) << w.log;
    EXPECT_TRUE(w.errors.empty()) << testing::PrintToString(w.errors) << "\n" << w.log;
}

INSTANTIATE_TEST_SUITE_P(Players, H265Interop,
    ::testing::Values(Case{Source::Tool, Peer::Ffmpeg, "udp", false}, Case{Source::Tool, Peer::Ffmpeg, "tcp", false},
        Case{Source::Tool, Peer::Ffmpeg, "http", false}, Case{Source::Tool, Peer::Ffmpeg, "tcp", true},
        Case{Source::Tool, Peer::GStreamer, "udp", false}, Case{Source::Tool, Peer::GStreamer, "tcp", false},
        Case{Source::Tool, Peer::GStreamer, "http", false}, Case{Source::Tool, Peer::GStreamer, "udp", true},
        Case{Source::Tool, Peer::OpenRtsp, "udp", false}, Case{Source::Tool, Peer::OpenRtsp, "tcp", false},
        Case{Source::Tool, Peer::OpenRtsp, "http", false}, Case{Source::Tool, Peer::OpenRtsp, "tcp", true},
        Case{Source::Host, Peer::Ffmpeg, "udp", false}, Case{Source::Host, Peer::Ffmpeg, "http", true},
        Case{Source::Host, Peer::GStreamer, "tcp", false}, Case{Source::Host, Peer::GStreamer, "http", true},
        Case{Source::Host, Peer::OpenRtsp, "udp", true}, Case{Source::Host, Peer::OpenRtsp, "http", false}),
    [](const ::testing::TestParamInfo<Case>& info) { return Name(info.param); });

// A viewer joining 3.5 s into the stream starts at the newest IRAP picture
// with its parameter sets, and so decodes from its first picture on.
TEST_F(ServeToolFixture, H265ViewersJoiningLateDecodeWithoutAnError) {
    const std::string clip =
        MakeMedia("clip.mp4", {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-t", "2", "-c:v", "libx265",
                                  "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-x265-params",
                                  "log-level=error:bframes=0:keyint=25:min-keyint=25:scenecut=0:pools=1"});
    StartServer({"--loop", clip});
    std::this_thread::sleep_for(3500ms);
    const Case ffmpeg{Source::Tool, Peer::Ffmpeg, "tcp", false};
    const Case gstreamer{Source::Tool, Peer::GStreamer, "udp", false};
    Endpoint at;
    at.port = mPort;
    for (const Case& c : {ffmpeg, gstreamer}) {
        SCOPED_TRACE(Name(c));
        const Watched w = c.peer == Peer::Ffmpeg ? WatchWithFfmpeg(c, at, "2") : WatchWithGStreamer(c, at, 40);
        EXPECT_GE(w.pictures, 40u) << w.log;
        EXPECT_TRUE(w.errors.empty()) << testing::PrintToString(w.errors) << "\n" << w.log;
    }
}
