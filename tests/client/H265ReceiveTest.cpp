// H.265 received from real servers: tarpon-play against GStreamer's RTSP
// server (x265enc, rtph265pay) and LIVE555's testOnDemandRTSPServer (an x265
// file), over UDP and TCP, writing the track as Annex B .h265 with its sprop
// sets first; ffmpeg decodes the file, with no error line, to every picture
// the tool received.
#include <fstream>
#include <regex>

#include "support/InteropKit.h"

using namespace tarpon_test;

namespace {

const std::string kPlay = std::string(TARPON_BINARY_DIR) + "/tools/tarpon-play";

struct Played {
    size_t pictures = 0;  // as tarpon-play counted them
    size_t decoded = 0;   // as ffmpeg decoded the file
    std::string output;
    std::string decodeErrors;
};

// tarpon-play of url into dir/got.1.h265, then ffmpeg's decoding of it.
Played Play(const TempDir& dir, const std::string& url, bool tcp) {
    Played p;
    std::vector<std::string> argv{kPlay, url, "--seconds", "10", "--out", dir.File("got")};
    if (tcp) argv.push_back("--tcp");
    std::string errors;
    EXPECT_EQ(RunProgram(argv, std::chrono::seconds(60), &p.output, &errors), 0) << p.output << errors;
    p.output += errors;
    std::smatch m;
    if (std::regex_search(p.output, m,
            std::regex("track 1 video/H265: frames=[0-9]+ bytes=[0-9]+ truncated=0 "
                       "pictures=([0-9]+)"))) {
        p.pictures = size_t(std::stoul(m[1]));
    }
    std::string out;
    RunProgram({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", dir.File("got.1.h265"), "-fps_mode", "passthrough",
                   "-f", "framemd5", "-"},
        std::chrono::seconds(60), &out, &p.decodeErrors);
    for (size_t at = out.find('\n'); at != std::string::npos; at = out.find('\n', at + 1)) {
        if (at + 1 < out.size() && out[at + 1] != '#') ++p.decoded;
    }
    return p;
}

class H265Receive : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (!Executable(kPlay)) GTEST_SKIP() << kPlay << " was not built (TARPON_BUILD_TOOLS=OFF)";
    }
    TempDir mDir;
};

}  // namespace

// GStreamer's server makes each viewer a stream of 50 pictures, then sends
// BYE.  The packet of its last picture does not always leave: rtspsrc gets
// it, but to ffmpeg, openRTSP and this library the BYE comes without it (over
// UDP the datagram never reaches the viewer's socket), so 49 or 50 pictures
// are what a receiver may have.
TEST_P(H265Receive, FromGStreamersServerTheFileDecodesToEveryPictureReceived) {
    RunningPeer peer = StartGStreamerServer(mDir, {"--video", "h265", "--frames", "50"});
    ASSERT_FALSE(peer.port.empty());
    const Played p = Play(mDir, "rtsp://127.0.0.1:" + peer.port + "/test", GetParam());
    EXPECT_GE(p.pictures, 49u) << p.output;
    EXPECT_EQ(p.decoded, p.pictures) << p.decodeErrors;
    EXPECT_EQ(p.decodeErrors, "");
}

// LIVE555's server streams test.265 from its start; its file framer keeps
// the file's last NAL unit back, so the stream holds one picture less than
// the file, exactly what LIVE555's own openRTSP stores as well.
TEST_P(H265Receive, FromLive555sTestServerTheFileDecodesToThePicturesOfTheSource) {
    const std::vector<Bytes> clip = MakeH265Clip(mDir, 320, 240, 50);
    ASSERT_FALSE(clip.empty());
    {
        std::ofstream out(mDir.File("test.265"), std::ios::binary);
        out << std::string(reinterpret_cast<const char*>(JoinAnnexB(clip).data()), JoinAnnexB(clip).size());
    }
    RunningPeer peer = StartLive555TestServer(mDir);
    ASSERT_FALSE(peer.port.empty());
    const Played p = Play(mDir, "rtsp://127.0.0.1:" + peer.port + "/h265ESVideoTest", GetParam());
    EXPECT_EQ(p.pictures, 49u) << p.output;
    EXPECT_EQ(p.decoded, p.pictures) << p.decodeErrors;
    EXPECT_EQ(p.decodeErrors, "");
}

INSTANTIATE_TEST_SUITE_P(Transports, H265Receive, ::testing::Values(false, true),
    [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "tcp" : "udp"; });
