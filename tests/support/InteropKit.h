// Plays every track of a real server's stream through the module, as a host
// would, and reports what each track received.
#pragma once

#include <memory>

#include "support/ChildProcess.h"
#include "support/ClientTestKit.h"
#include "support/Files.h"
#include "support/Media.h"

namespace tarpon_test {

struct PlayedTrack {
    std::string medium;
    std::string codec;
    std::vector<FrameRecorder::Frame> frames;
};

struct PlayOptions {
    std::string clientName = "tarpon-interop-test";
    LONG tunnel = 0;
    bool tcp = false;
    size_t framesPerTrack = 10;
    std::chrono::seconds limit{20};
};

// Describe, session, SETUP of every track, PLAY, receive until every track
// has framesPerTrack frames or the limit, TEARDOWN, stop.  Failures are test
// failures; sdp receives the description.
std::vector<PlayedTrack> PlayStream(
    IManager* manager, const std::string& url, const PlayOptions& options, std::string* sdp = nullptr);

// An Annex B stream of H.264 frames (each frame one NAL unit), with the
// parameter sets of the SDP's sprop-parameter-sets in front.
std::string AnnexB(const std::string& sdp, const std::vector<FrameRecorder::Frame>& frames);
// How many frames ffmpeg decodes from that stream, written to
// received.h264 in dir; -1 when it fails.
int DecodedH264Frames(const TempDir& dir, const std::string& sdp, const std::vector<FrameRecorder::Frame>& frames);

// A real server started for one test, and the port it listens on ("" when
// it did not start; its output, both streams, says why).
struct RunningPeer {
    std::unique_ptr<ChildProcess> process;
    std::string port;
};

// Makes clip.mkv (two seconds of H.264 video with AAC audio) and clip.264
// (the same video alone) in dir with ffmpeg.  Failures are test failures.
void MakeClips(const TempDir& dir);
// live555MediaServer serving the files of dir, moved to a free port.
RunningPeer StartLive555Server(const TempDir& dir);
// LIVE555's testOnDemandRTSPServer serving the files of dir (its H.265
// stream, "h265ESVideoTest", is dir's test.265), moved to a free port.
RunningPeer StartLive555TestServer(const TempDir& dir);
// tests/client/peers/gst_rtsp_server.py with extra arguments.
RunningPeer StartGStreamerServer(const TempDir& dir, const std::vector<std::string>& extra = {});

}  // namespace tarpon_test
