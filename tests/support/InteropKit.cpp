// Real servers for the client tests, and a host's whole play of their streams.
#include "InteropKit.h"

#include <fstream>
#include <optional>
#include <regex>
#include <thread>

#include "support/Media.h"

namespace tarpon_test {

namespace {

// Starts real RTSP servers as child processes, makes clips for them, and plays their streams
// through the module's client interfaces. A server helper returns the process with the port it
// reported, from which a test can build the URL for PlayStream. PlayStream gives each track its
// own recorder, waits for frames, tears the session down and returns copies of what arrived. The
// received H.264 frames can then be written as a byte stream and counted by ffmpeg. Most checks
// are EXPECTs, so a helper records a failure and still returns what it has.
std::string Property(IMediaSubsession* track, HRESULT (IMediaSubsession::*get)(BSTR*)) {
    BSTR value = nullptr;
    EXPECT_EQ((track->*get)(&value), S_OK);
    std::string s = Narrow(value);
    SysFreeString(value);
    return s;
}

}  // namespace

std::vector<PlayedTrack> PlayStream(
    IManager* manager, const std::string& url, const PlayOptions& options, std::string* sdpOut) {
    std::vector<PlayedTrack> played;
    // Outlives the session, which releases them when it closes its sinks.
    std::vector<std::unique_ptr<FrameRecorder>> callbacks;
    ComPtr<IClient> client;
    Text name(options.clientName.c_str());
    EXPECT_EQ(manager->CreateClient(name, options.tunnel, client.Receive()), S_OK);
    if (!client) return played;
    ComPtr<IMediaSession> session = DescribeSession(manager, client.Get(), url, sdpOut);
    if (!session) return played;
    auto tracks = Tracks(session.Get());
    EXPECT_FALSE(tracks.empty());
    for (auto& track : tracks) {
        EXPECT_EQ(client->SetupMediaSubsession(track.Get(), options.tcp ? 1 : 0), S_OK);
        // One recorder is added per track even when SETUP failed, so callbacks[i] belongs to
        // tracks[i] in the loop after TEARDOWN.
        callbacks.push_back(std::make_unique<FrameRecorder>(1 << 20));
        EXPECT_EQ(track->StartPlaying(callbacks.back().get()), S_OK);
    }
    EXPECT_EQ(client->PlayMediaSession(session.Get()), S_OK);
    const auto deadline = std::chrono::steady_clock::now() + options.limit;
    for (auto& callback : callbacks) {
        // All tracks share one deadline. With a limit of 20 s, a first track that needs 15 s
        // leaves 5 s for the second.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // A wait of zero still checks the count once, so a track that already has its frames
        // passes at once. The result is ignored here: a caller sees a shortfall in the size of the
        // returned frames.
        callback->WaitForFrames(options.framesPerTrack, std::max(left, std::chrono::milliseconds(0)));
    }
    EXPECT_EQ(client->TeardownMediaSession(session.Get()), S_OK);
    for (size_t i = 0; i < tracks.size(); ++i) {
        EXPECT_EQ(tracks[i]->StopPlaying(), S_OK);
        PlayedTrack t;
        t.medium = Property(tracks[i].Get(), &IMediaSubsession::get_MediumName);
        t.codec = Property(tracks[i].Get(), &IMediaSubsession::get_CodecName);
        t.frames = callbacks[i]->Frames();
        EXPECT_TRUE(callbacks[i]->Alternated());
        played.push_back(std::move(t));
    }
    return played;
}

std::string AnnexB(const std::string& sdp, const std::vector<FrameRecorder::Frame>& frames) {
    // The length is given because the literal begins with a zero byte; without it the string would
    // be empty.
    static const std::string kStartCode("\0\0\0\1", 4);
    std::string out;
    std::smatch m;
    if (std::regex_search(sdp, m, std::regex("sprop-parameter-sets=([A-Za-z0-9+/=,]+)"))) {
        std::string sets = m[1].str();
        size_t start = 0;
        // The <= and the step past the comma end the loop after the last set. For "Z0I=,aM4=" (9
        // characters) the comma is at 4, the second pass starts at 5 and takes the end as its
        // comma, and start becomes 10.
        while (start <= sets.size()) {
            size_t comma = sets.find(',', start);
            if (comma == std::string::npos) comma = sets.size();
            out += kStartCode + Base64Decode(sets.substr(start, comma - start));
            start = comma + 1;
        }
    }
    for (const auto& f : frames) out += kStartCode + std::string(f.data.begin(), f.data.end());
    return out;
}

int DecodedH264Frames(const TempDir& dir, const std::string& sdp, const std::vector<FrameRecorder::Frame>& frames) {
    {
        // The inner block closes the stream, which flushes the file before ffmpeg opens it.
        std::ofstream out(dir.File("received.h264"), std::ios::binary);
        out << AnnexB(sdp, frames);
    }
    return DecodedFrames(dir.File("received.h264"));
}

void MakeClips(const TempDir& dir) {
    // An ASSERT leaves only this function, so the calling test goes on unless it checks for a
    // fatal failure itself.
    ASSERT_TRUE(Executable("/usr/bin/ffmpeg")) << "ffmpeg is missing: run scripts/install-packages.sh";
    std::string err;
    // The -t after both inputs limits the output: 2 seconds at 25 frames a second give 50
    // pictures, with a keyframe at least every 25.
    ASSERT_EQ(RunProgram({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                             "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i", "sine=frequency=440", "-t", "2",
                             "-c:v", "libx264", "-g", "25", "-c:a", "aac", "-b:a", "64k", dir.File("clip.mkv")},
                  std::chrono::seconds(60), nullptr, &err),
        0)
        << err;
    ASSERT_EQ(RunProgram({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                             "testsrc=size=320x240:rate=25", "-t", "2", "-c:v", "libx264", "-g", "25", "-f", "h264",
                             dir.File("clip.264")},
                  std::chrono::seconds(60), nullptr, &err),
        0)
        << err;
}

namespace {

// One of LIVE555's server programs in dir, its fixed RTSP port moved to a free one.
RunningPeer StartLive555Program(const TempDir& dir, const std::string& program) {
    RunningPeer peer;
    const std::string server = std::string(LIVE555_BIN_DIR) + "/" + program;
    EXPECT_TRUE(Executable(server)) << server << " is missing: run scripts/fetch-live555.sh";
    const std::string ports = dir.File("ports");
    ProgramOptions options;
    options.cwd = dir.Path();
    // The preloaded library gets the path of the ports file through the environment, and the wait
    // below reads the port from that same file.
    options.env = {{"LD_PRELOAD", TARPON_PORT_SHIM}, {"TARPON_PORT_SHIM_FILE", ports}};
    options.stderrToStdout = true;
    peer.process = std::make_unique<ChildProcess>();
    EXPECT_TRUE(peer.process->Start({server}, options)) << server;
    // Only the second number is captured: a line "8554 40123" gives port "40123". At the time
    // limit the port stays empty and the check below fails with the server's output.
    peer.port = WaitForLine(ports, "(?:554|8554) ([0-9]+)");
    EXPECT_FALSE(peer.port.empty()) << program << " did not start:\n" << peer.process->Stdout();
    return peer;
}

}  // namespace

RunningPeer StartLive555Server(const TempDir& dir) { return StartLive555Program(dir, "live555MediaServer"); }

RunningPeer StartLive555TestServer(const TempDir& dir) { return StartLive555Program(dir, "testOnDemandRTSPServer"); }

RunningPeer StartGStreamerServer(const TempDir& dir, const std::vector<std::string>& extra) {
    RunningPeer peer;
    const char python[] = "/usr/bin/python3";
    EXPECT_TRUE(Executable(python)) << "Debian's python3 is missing: run scripts/install-packages.sh";
    std::vector<std::string> argv{python, std::string(TARPON_SOURCE_DIR) + "/tests/client/peers/gst_rtsp_server.py"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ProgramOptions options;
    options.cwd = dir.Path();
    options.stderrToStdout = true;
    peer.process = std::make_unique<ChildProcess>();
    EXPECT_TRUE(peer.process->Start(argv, options)) << argv[1];
    const std::regex portLine("PORT ([0-9]+)");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (peer.port.empty() && std::chrono::steady_clock::now() < deadline) {
        // Reads in steps of one second, so that the deadline and the state of the process are
        // looked at even while the server prints nothing.
        const std::optional<std::string> line = peer.process->ReadLine(std::chrono::seconds(1));
        std::smatch m;
        if (line && std::regex_match(*line, m, portLine)) peer.port = m[1];
        // A dead process ends the wait early, but only once no line came back, so output that can
        // still be read is looked at first.
        if (!line && !peer.process->Running()) break;
    }
    EXPECT_FALSE(peer.port.empty()) << "the GStreamer RTSP server did not start:\n" << peer.process->Stdout();
    return peer;
}

}  // namespace tarpon_test
