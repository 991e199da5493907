// The client against LIVE555's own live555MediaServer, serving files that
// ffmpeg made in a temporary folder.
#include <fstream>

#include "support/InteropKit.h"

using namespace tarpon_test;

namespace {

// Members are destroyed in reverse order, so the manager goes first, then the handle of the
// server, and the folder it serves from last. Keep dir declared before peer.
class Live555Server : public ::testing::Test {
protected:
    void SetUp() override {
        MakeClips(dir);
        // A fatal assertion inside a helper only leaves that helper. This check ends SetUp too,
        // before a server is started on clips that were not made.
        ASSERT_FALSE(HasFatalFailure());
        peer = StartLive555Server(dir);
        ASSERT_FALSE(peer.port.empty());
        port = peer.port;
    }

    std::string Url(const std::string& file) const { return "rtsp://127.0.0.1:" + port + "/" + file; }

    TempDir dir;
    RunningPeer peer;
    std::string port;
    RunningManager manager;
};

// Returns void because ASSERT_EQ needs it; with any other number of tracks the rest is skipped.
// Callers get the failure recorded but are not stopped.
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
                // The low five bits of the first byte are the NAL unit type: 0x65 & 0x1F is 5, an
                // IDR slice. RTP's own aggregation and fragmentation types start at 24, so the
                // range shows that packets were unpacked. An empty frame counts as type 0 and
                // fails.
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
    // Fewer decoded frames than the 30 received are accepted, down to 25.
    EXPECT_GE(DecodedH264Frames(dir, sdp, tracks[0].frames), 25);
}

TEST_F(Live555Server, AMissingFileIsRefused) {
    ComPtr<IClient> client;
    Text name("tarpon-interop-test");
    ASSERT_EQ(manager->CreateClient(name, 0, client.Receive()), S_OK);
    Text url(Url("no-such-file.mkv").c_str());
    BSTR sdp = nullptr;
    // A refusal by the server is S_FALSE, not a failure code, and hands out no text. The reason
    // has to be fetched separately, below, where the status line is split into the number 404 and
    // its phrase.
    EXPECT_EQ(client->Describe(url, &sdp), S_FALSE);
    EXPECT_EQ(sdp, nullptr);
    EXPECT_STREQ(manager.Impl()->EnvironmentForTesting()->getResultMsg(), "404 Stream Not Found");
    const Outcome o = LastResult(client.Get());
    EXPECT_EQ(o.outcome, TARPON_E_RTSP_STATUS);
    EXPECT_EQ(o.status, 404);
    EXPECT_EQ(o.reason, "Stream Not Found");
}

TEST_F(Live555Server, AFileThatEndsFallsSilentAndEachTrackSaysSo) {
    // Declared before the session, which may still play into them.
    std::vector<std::unique_ptr<EndFrameRecorder>> owned;
    ComPtr<IClient> client;
    Text name("tarpon-interop-test");
    ASSERT_EQ(manager->CreateClient(name, 0, client.Receive()), S_OK);
    ComPtr<IMediaSession> session = DescribeSession(manager.Get(), client.Get(), Url("clip.mkv"));
    ASSERT_TRUE(session);
    const auto tracks = Tracks(session.Get());
    ASSERT_EQ(tracks.size(), 2u);
    for (const auto& track : tracks) {
        ComPtr<IMediaSubsessionStatus> status;
        ASSERT_EQ(track->QueryInterface(IMediaSubsessionStatus::iid, status.ReceiveVoid()), S_OK);
        ASSERT_EQ(status->put_SilenceTimeout(1000), S_OK);
        ASSERT_EQ(client->SetupMediaSubsession(track.Get(), 0), S_OK);
        // The vector may reallocate while it grows, but the recorders stay where they are, so the
        // raw pointer given to StartPlaying remains valid.
        owned.push_back(std::make_unique<EndFrameRecorder>());
        ASSERT_EQ(track->StartPlaying(owned.back().get()), S_OK);
    }
    // Playing is requested only after both tracks are set up and have a receiver, so the first
    // frames find one.
    ASSERT_EQ(client->PlayMediaSession(session.Get()), S_OK);
    // The clip lasts two seconds; then a second of silence ends each track.
    for (const auto& callback : owned) {
        const auto ends = callback->WaitForEnd(std::chrono::seconds(10));
        // Exactly one end is expected per track, well inside the ten seconds allowed.
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_EQ(ends[0].reason, TARPON_TRACK_END_SILENCE);
        EXPECT_GE(callback->Frames().size(), 10u);
    }
    for (const auto& track : tracks) EXPECT_EQ(track->StopPlaying(), S_OK);
    session.Reset();
}
