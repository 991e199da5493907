// The client against GStreamer's RTSP server (tests/client/peers/
// gst_rtsp_server.py): H.264 and AAC over UDP, TCP and an HTTP tunnel, with
// and without digest authentication.
#include <fstream>

#include "InteropSupport.h"
#include "PeerProcess.h"

using namespace client_test;

namespace {

class GStreamerServer : public ::testing::Test {
protected:
    void Start(const std::vector<std::string>& extra = {}) {
        peer = StartGStreamerServer(dir, extra);
        ASSERT_FALSE(peer.port.empty());
        port = peer.port;
    }
    std::string Url(const std::string& credentials = "") const {
        return "rtsp://" + credentials + "127.0.0.1:" + port + "/test";
    }

    TempDir dir;
    RunningPeer peer;
    std::string port;
    RunningManager manager;
};

void ExpectVideoAndAudio(const std::vector<PlayedTrack>& tracks, size_t frames = 10) {
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_EQ(tracks[0].medium, "video");
    EXPECT_EQ(tracks[0].codec, "H264");
    EXPECT_EQ(tracks[1].medium, "audio");
    EXPECT_EQ(tracks[1].codec, "MPEG4-GENERIC");
    const hyper now = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count() * 10;
    for (const PlayedTrack& t : tracks) {
        EXPECT_GE(t.frames.size(), frames) << t.medium;
        for (const auto& f : t.frames) {
            EXPECT_FALSE(f.data.empty());
            EXPECT_EQ(f.numTruncatedBytes, 0u);
            EXPECT_GE(f.end, f.start);
            // Wall-clock presentation times, in 100 ns units since 1970.
            EXPECT_LT(std::llabs(f.start - now), 600000000LL) << t.medium;
        }
    }
}

}  // namespace

TEST_F(GStreamerServer, ReceivesBothTracksOverUdp) {
    Start();
    ExpectVideoAndAudio(PlayStream(manager.Get(), Url(), PlayOptions{}));
}

TEST_F(GStreamerServer, ReceivesBothTracksOverTcp) {
    Start();
    PlayOptions options;
    options.tcp = true;
    ExpectVideoAndAudio(PlayStream(manager.Get(), Url(), options));
}

TEST_F(GStreamerServer, ATunnellingClientStreamsOverTcpWhateverSetupAsks) {
    Start();
    PlayOptions options;
    options.clientName = Url();  // rtsp://127.0.0.1:PORT/test: tunnel to PORT
    options.tunnel = 1;
    options.tcp = false;
    ExpectVideoAndAudio(PlayStream(manager.Get(), Url(), options));
}

TEST_F(GStreamerServer, DigestAuthenticationWithCredentialsInTheUrl) {
    Start({"--user", "viewer", "--password", "s3cret"});
    PlayOptions options;
    ExpectVideoAndAudio(PlayStream(manager.Get(), Url("viewer:s3cret@"), options));
    options.tcp = true;
    ExpectVideoAndAudio(PlayStream(manager.Get(), Url("viewer:s3cret@"), options));

    for (const std::string& credentials : {std::string(""), std::string("viewer:wrong@")}) {
        ComPtr<IClient> client;
        Text name("tarpon-interop-test");
        ASSERT_EQ(manager->CreateClient(name, 0, client.Receive()), S_OK);
        Text url(Url(credentials).c_str());
        BSTR sdp = reinterpret_cast<BSTR>(0x1);
        EXPECT_EQ(client->Describe(url, &sdp), S_FALSE) << credentials;
        EXPECT_EQ(sdp, reinterpret_cast<BSTR>(0x1));
        EXPECT_STREQ(manager.Impl()->Environment()->getResultMsg(), "401 Unauthorized") << credentials;
    }
}

TEST_F(GStreamerServer, ReceivedH264DecodesWithFfmpeg) {
    Start();
    PlayOptions options;
    options.framesPerTrack = 60;
    std::string sdp;
    const auto tracks = PlayStream(manager.Get(), Url(), options, &sdp);
    ASSERT_EQ(tracks.size(), 2u);
    ASSERT_GE(tracks[0].frames.size(), 60u);
    {
        std::ofstream out(dir.File("received.h264"), std::ios::binary);
        out << AnnexB(sdp, tracks[0].frames);
    }
    EXPECT_GE(DecodedFrames(dir.File("received.h264")), 20);
}
