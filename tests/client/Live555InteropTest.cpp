// The client against LIVE555's own live555MediaServer, serving files that
// ffmpeg made in a temporary folder.
#include <fstream>

#include "InteropSupport.h"
#include "PeerProcess.h"

using namespace client_test;

namespace {

class Live555Server : public ::testing::Test {
protected:
    static void SetUpTestSuite() {}

    void SetUp() override {
        const std::string server = std::string(LIVE555_BIN_DIR) + "/live555MediaServer";
        ASSERT_TRUE(Executable(server)) << server << " is missing: run scripts/fetch-live555.sh";
        ASSERT_TRUE(Executable("/usr/bin/ffmpeg")) << "ffmpeg is missing: run scripts/install-packages.sh";
        // Two seconds of H.264 video with AAC audio, and the same video alone.
        RunResult made = RunProgram({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                              "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i", "sine=frequency=440", "-t", "2",
                              "-c:v", "libx264", "-g", "25", "-c:a", "aac", "-b:a", "64k", dir.File("clip.mkv")});
        ASSERT_EQ(made.exitCode, 0) << made.output;
        made = RunProgram({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                    "testsrc=size=320x240:rate=25", "-t", "2", "-c:v", "libx264", "-g", "25", "-f", "h264",
                    dir.File("clip.264")});
        ASSERT_EQ(made.exitCode, 0) << made.output;

        const std::string ports = dir.File("ports");
        peer = std::make_unique<PeerProcess>(std::vector<std::string>{server}, dir.Path(), dir.File("server.log"),
                                             std::map<std::string, std::string>{
                                                 {"LD_PRELOAD", TARPON_PORT_SHIM}, {"TARPON_PORT_SHIM_FILE", ports}});
        port = WaitForLine(ports, "(?:554|8554) ([0-9]+)");
        ASSERT_FALSE(port.empty()) << "live555MediaServer did not start:\n" << peer->Log();
    }

    std::string Url(const std::string& file) const { return "rtsp://127.0.0.1:" + port + "/" + file; }

    TempDir dir;
    std::unique_ptr<PeerProcess> peer;
    std::string port;
    RunningManager manager;
};

void ExpectH264AndAac(const std::vector<PlayedTrack>& tracks) {
    ASSERT_EQ(tracks.size(), 2u);
    for (const PlayedTrack& t : tracks) {
        EXPECT_GE(t.frames.size(), 10u) << t.medium << "/" << t.codec;
        for (const auto& f : t.frames) {
            EXPECT_FALSE(f.data.empty());
            EXPECT_EQ(f.numTruncatedBytes, 0u);
        }
        if (t.medium == "video") {
            EXPECT_EQ(t.codec, "H264");
            // Each frame is one NAL unit, without a start code.
            for (const auto& f : t.frames) {
                const int type = f.data.empty() ? 0 : (f.data[0] & 0x1F);
                EXPECT_TRUE(type >= 1 && type <= 23) << "NAL unit type " << type;
            }
        } else {
            EXPECT_EQ(t.medium, "audio");
            EXPECT_EQ(t.codec, "MPEG4-GENERIC");
        }
    }
}

}  // namespace

TEST_F(Live555Server, ReceivesVideoAndAudioOverUdp) {
    PlayOptions options;
    ExpectH264AndAac(PlayStream(manager.Get(), Url("clip.mkv"), options));
}

TEST_F(Live555Server, ReceivesVideoAndAudioInterleavedOverTcp) {
    PlayOptions options;
    options.tcp = true;
    ExpectH264AndAac(PlayStream(manager.Get(), Url("clip.mkv"), options));
}

TEST_F(Live555Server, ReceivedH264DecodesWithFfmpeg) {
    PlayOptions options;
    options.framesPerTrack = 30;
    std::string sdp;
    const auto tracks = PlayStream(manager.Get(), Url("clip.264"), options, &sdp);
    ASSERT_EQ(tracks.size(), 1u);
    ASSERT_GE(tracks[0].frames.size(), 30u);
    {
        std::ofstream out(dir.File("received.h264"), std::ios::binary);
        out << AnnexB(sdp, tracks[0].frames);
    }
    EXPECT_GE(DecodedFrames(dir.File("received.h264")), 25);
}

TEST_F(Live555Server, AMissingFileIsRefused) {
    ComPtr<IClient> client;
    Text name("tarpon-interop-test");
    ASSERT_EQ(manager->CreateClient(name, 0, client.Receive()), S_OK);
    Text url(Url("no-such-file.mkv").c_str());
    BSTR sdp = nullptr;
    EXPECT_EQ(client->Describe(url, &sdp), S_FALSE);
    EXPECT_EQ(sdp, nullptr);
    EXPECT_STREQ(manager.Impl()->Environment()->getResultMsg(), "404 Stream Not Found");
}
