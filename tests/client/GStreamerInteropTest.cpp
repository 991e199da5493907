// The client against GStreamer's RTSP server (tests/client/peers/
// gst_rtsp_server.py): H.264 and AAC over UDP, TCP and an HTTP tunnel, with
// and without digest authentication.
#include <signal.h>

#include <fstream>
#include <thread>

#include "support/InteropKit.h"

using namespace tarpon_test;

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
    const hyper now =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count() *
        10;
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
        EXPECT_STREQ(manager.Impl()->EnvironmentForTesting()->getResultMsg(), "401 Unauthorized") << credentials;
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
    EXPECT_GE(DecodedH264Frames(dir, sdp, tracks[0].frames), 20);
}

TEST_F(GStreamerServer, TheServersStatusAndTheFirstSenderReport) {
    Start({"--user", "viewer", "--password", "s3cret"});
    ComPtr<IClient> client;
    Text name("tarpon-interop-test");
    ASSERT_EQ(manager->CreateClient(name, 0, client.Receive()), S_OK);
    struct Case {
        std::string url;
        LONG code;
        const char* reason;
    } const cases[] = {
        {Url(), 401, "Unauthorized"},
        {"rtsp://viewer:s3cret@127.0.0.1:" + port + "/elsewhere", 404, "Not Found"},
    };
    for (const Case& c : cases) {
        Text url(c.url.c_str());
        BSTR sdp = nullptr;
        EXPECT_EQ(client->Describe(url, &sdp), S_FALSE) << c.url;
        const Outcome o = LastResult(client.Get());
        EXPECT_EQ(o.outcome, TARPON_E_RTSP_STATUS) << c.url;
        EXPECT_EQ(o.status, c.code) << c.url;
        EXPECT_EQ(o.reason, c.reason) << c.url;
    }

    // A fresh client for the stream: its presentation times become the
    // server's once the first sender report has come.
    ASSERT_EQ(manager->CreateClient(name, 0, client.Receive()), S_OK);
    ComPtr<IClientStatus> status;
    ASSERT_EQ(client->QueryInterface(IClientStatus::iid, status.ReceiveVoid()), S_OK);
    CallbackPool pool;  // before the session, which may still play into it
    ComPtr<IMediaSession> session = DescribeSession(manager.Get(), client.Get(), Url("viewer:s3cret@"));
    ASSERT_TRUE(session);
    const auto tracks = Tracks(session.Get());
    ASSERT_EQ(tracks.size(), 2u);
    for (const auto& track : tracks) {
        ASSERT_EQ(client->SetupMediaSubsession(track.Get(), 0), S_OK);
        ASSERT_EQ(track->StartPlaying(&pool.New()), S_OK);
    }
    ASSERT_EQ(client->PlayMediaSession(session.Get()), S_OK);
    ComPtr<IMediaSubsessionStatus> video;
    ASSERT_EQ(tracks[0]->QueryInterface(IMediaSubsessionStatus::iid, video.ReceiveVoid()), S_OK);
    VARIANT_BOOL synced = VARIANT_FALSE;
    tagRECEPTION_STATS stats{};
    const auto started = std::chrono::steady_clock::now();
    while (synced == VARIANT_FALSE && std::chrono::steady_clock::now() - started < std::chrono::seconds(12)) {
        ASSERT_EQ(video->GetReceptionStats(&stats), S_OK);
        ASSERT_EQ(video->get_Synchronized(&synced), S_OK);
        // Never synchronised without a report.
        if (stats.senderReports == 0) {
            EXPECT_EQ(synced, VARIANT_FALSE);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(synced, VARIANT_TRUE);
    ASSERT_EQ(video->GetReceptionStats(&stats), S_OK);
    EXPECT_EQ(stats.senderReports, 1u);
    EXPECT_GT(stats.packetsReceived, 10u);
    EXPECT_EQ(status->TeardownMediaSessionAndWait(session.Get()), S_OK);
    for (const auto& track : tracks) EXPECT_EQ(track->StopPlaying(), S_OK);
}

TEST_F(GStreamerServer, AServerThatDiesEndsEveryTrackWithTheConnection) {
    Start();
    ComPtr<IClient> client;
    Text name("tarpon-interop-test");
    ASSERT_EQ(manager->CreateClient(name, 0, client.Receive()), S_OK);
    std::vector<std::unique_ptr<EndFrameRecorder>> callbacks;  // before the session that plays into them
    ComPtr<IMediaSession> session = DescribeSession(manager.Get(), client.Get(), Url());
    ASSERT_TRUE(session);
    const auto tracks = Tracks(session.Get());
    ASSERT_EQ(tracks.size(), 2u);
    for (const auto& track : tracks) {
        ASSERT_EQ(client->SetupMediaSubsession(track.Get(), 1), S_OK);
        callbacks.push_back(std::make_unique<EndFrameRecorder>());
        ASSERT_EQ(track->StartPlaying(callbacks.back().get()), S_OK);
    }
    ASSERT_EQ(client->PlayMediaSession(session.Get()), S_OK);
    for (const auto& callback : callbacks) ASSERT_TRUE(callback->WaitForFrames(5));
    // No BYE from a killed server: its connection just goes.
    peer.process->Signal(SIGKILL);
    for (const auto& callback : callbacks) {
        const auto ends = callback->WaitForEnd(std::chrono::seconds(3));
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_EQ(ends[0].reason, TARPON_TRACK_END_CONNECTION);
    }
    for (const auto& track : tracks) EXPECT_EQ(track->StopPlaying(), S_OK);
}
