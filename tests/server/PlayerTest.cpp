// Published streams watched by real players from Debian's ffmpeg package,
// started by the tests: ffprobe describes them, ffmpeg receives them over
// UDP, TCP and HTTP tunnelling and stores or decodes what it got.
#include <gtest/gtest.h>

#include <map>

#include "support/ServerTestKit.h"

using namespace tarpon_test;

namespace {

// A server on a free port with one published stream "live".
class Published : public ::testing::Test {
protected:
    void StartServer(IUserAuthenticationDatabase* users = nullptr) {
        for (int attempt = 0; attempt < 5 && mServer == nullptr; ++attempt) {
            mPort = FreePort();
            mManager->CreateServer(mPort, users, 0, &mServer);
        }
        ASSERT_NE(mServer, nullptr);
        Text name("live"), info("tarpon test stream"), description("Tarpon test");
        ASSERT_EQ(mManager->CreateServerMediaSession(name, info, description, &mSession), S_OK);
    }
    IServerMediaSubsession* AddVideo(ULONG maxQueued = 0) {
        IServerMediaSubsession* track = nullptr;
        Text format("H264");
        EXPECT_EQ(mManager->CreateServerVideoSubsession(maxQueued, 320, 240, 90000, format, 0, 500, &track), S_OK);
        EXPECT_EQ(mSession->AddSubsession(track), S_OK);
        mTracks.push_back(track);
        return track;
    }
    IServerMediaSubsession* AddAac(USHORT frequencyIndex, USHORT channels) {
        IServerMediaSubsession* track = nullptr;
        EXPECT_EQ(mManager->CreateServerAACSubsession(0, 2, frequencyIndex, channels, 0, 64, &track), S_OK);
        EXPECT_EQ(mSession->AddSubsession(track), S_OK);
        mTracks.push_back(track);
        return track;
    }
    IServerMediaSubsession* AddL16(ULONG rate, ULONG channels, LONG swap) {
        IServerMediaSubsession* track = nullptr;
        Text format("L16");
        EXPECT_EQ(mManager->CreateServerAudioSubsession(0, 97, rate, format, channels, 0, 256, swap, &track), S_OK);
        EXPECT_EQ(mSession->AddSubsession(track), S_OK);
        mTracks.push_back(track);
        return track;
    }
    void Publish() { ASSERT_EQ(mServer->AddServerMediaSession(mSession), S_OK); }
    std::string Url(const std::string& credentials = "") const {
        return "rtsp://" + credentials + "127.0.0.1:" + std::to_string(mPort) + "/live";
    }
    void TearDown() override {
        mFeeders.clear();
        if (mServer != nullptr) mServer->Release();
        if (mSession != nullptr) mSession->Release();
        for (IServerMediaSubsession* t : mTracks) t->Release();
    }
    static int NumClients(IServerMediaSubsession* track) {
        tagSOURCE_INFO info{};
        track->get_SourceInfo(&info);
        return info.mNumClients;
    }

    RunningManager mManager;
    TempDir mDir;
    unsigned short mPort = 0;
    IServer* mServer = nullptr;
    IServerMediaSession* mSession = nullptr;
    std::vector<IServerMediaSubsession*> mTracks;
    std::vector<std::unique_ptr<Feeder>> mFeeders;
};

// Loops a clip of access units at 25 per second.
std::unique_ptr<Feeder> LoopVideo(IServerMediaSubsession* track, const std::vector<std::vector<Bytes>>& units) {
    return std::make_unique<Feeder>(track, 40, [units](size_t i) { return units[i % units.size()]; });
}

std::unique_ptr<Feeder> LoopAudio(IServerMediaSubsession* track, const std::vector<Bytes>& frames, int stepMs) {
    return std::make_unique<Feeder>(track, stepMs, [frames](size_t i) { return std::vector<Bytes>{frames[i % frames.size()]}; });
}

std::string Probe(const TempDir& dir, const std::vector<std::string>& extra, const std::string& url, int* status) {
    std::vector<std::string> argv = {"/usr/bin/ffprobe", "-hide_banner", "-v", "error", "-rw_timeout", "10000000"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    for (const char* a : {"-show_entries", "stream=codec_name,width,height,sample_rate,channels", "-of", "flat"})
        argv.emplace_back(a);
    argv.push_back(url);
    *status = RunProgram(argv, dir.File("probe.out"), dir.File("probe.err"), 60000);
    return ReadText(dir.File("probe.out")) + ReadText(dir.File("probe.err"));
}

}  // namespace

TEST_F(Published, FfprobeDescribesAnH264Stream) {
    const auto clip = GroupAccessUnits(MakeH264Clip(mDir, 320, 240, 50));
    ASSERT_FALSE(clip.empty());
    StartServer();
    IServerMediaSubsession* video = AddVideo();
    Publish();
    mFeeders.push_back(LoopVideo(video, clip));

    int status = -1;
    const std::string out = Probe(mDir, {}, Url(), &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("streams.stream.0.codec_name=\"h264\""), std::string::npos) << out;
    EXPECT_NE(out.find("streams.stream.0.width=320"), std::string::npos) << out;
    EXPECT_NE(out.find("streams.stream.0.height=240"), std::string::npos) << out;
}
