// Published streams watched by real players from Debian's ffmpeg package,
// started by the tests: ffprobe describes them, ffmpeg receives them over
// UDP, TCP and HTTP tunnelling and stores or decodes what it got.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <thread>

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

std::unique_ptr<Feeder> LoopFrames(IServerMediaSubsession* track, const std::vector<Bytes>& frames, int stepMs) {
    return std::make_unique<Feeder>(
        track, stepMs, [frames](size_t i) { return std::vector<Bytes>{frames[i % frames.size()]}; });
}

std::string Probe(const TempDir& dir, const std::vector<std::string>& extra, const std::string& url, int* status) {
    std::vector<std::string> argv = {"/usr/bin/ffprobe", "-hide_banner", "-v", "error", "-timeout", "10000000"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    for (const char* a : {"-show_entries", "stream=codec_name,width,height,sample_rate,channels", "-of", "flat"})
        argv.emplace_back(a);
    argv.push_back(url);
    std::string out, err;
    *status = RunProgram(argv, std::chrono::seconds(60), &out, &err);
    return out + err;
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

namespace {

struct Transport {
    const char* name;
    bool http;
};

// The fed NAL units: the clip once, then the clip again and again until the
// player has stored enough to judge the first pass.
std::vector<Bytes> Flatten(const std::vector<std::vector<Bytes>>& units) {
    std::vector<Bytes> flat;
    for (const auto& u : units) flat.insert(flat.end(), u.begin(), u.end());
    return flat;
}

// Stored NAL units must be the fed ones, byte for byte and in order, from
// the first one on, and cover at least the whole first pass of the clip.
void ExpectSameUnits(const std::vector<Bytes>& stored, const std::vector<Bytes>& fed, size_t atLeast) {
    ASSERT_GE(stored.size(), atLeast);
    for (size_t i = 0; i < stored.size(); ++i) {
        ASSERT_LT(i, fed.size());
        ASSERT_EQ(stored[i].size(), fed[i].size()) << "NAL unit " << i;
        ASSERT_TRUE(stored[i] == fed[i]) << "NAL unit " << i << " differs";
    }
}

class Recorder {
public:
    Recorder(const TempDir& dir, const std::string& tag, const std::vector<std::string>& input)
        : mOut(dir.File("received-" + tag + ".h264")) {
        std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
        argv.insert(argv.end(), input.begin(), input.end());
        for (const char* a : {"-c", "copy", "-flush_packets", "1", "-f", "h264"}) argv.emplace_back(a);
        argv.push_back(mOut);
        mChild.Start(argv);
    }
    std::vector<Bytes> Units() const { return SplitAnnexB(ReadFile(mOut)); }
    bool WaitForUnits(size_t count, int timeoutMs) {
        return WaitUntil([&] { return Units().size() >= count; }, timeoutMs);
    }
    // Ends the player the way a user would (it then finishes its file).
    int Finish() {
        mChild.Signal(SIGINT);
        return mChild.Wait(std::chrono::seconds(10)).value_or(-1);
    }
    std::string Errors() const { return mChild.Stderr(); }

private:
    std::string mOut;
    ChildProcess mChild;
};

}  // namespace

class PublishedOverTransport : public Published, public ::testing::WithParamInterface<Transport> {
protected:
    // Feeds the clip, one AddFrame per NAL unit or per Annex B access unit,
    // to a player that has set the stream up, and checks what it stored.
    void ExpectStoredUnitsAreTheFedOnes(bool annexB);
};

TEST_P(PublishedOverTransport, FfmpegStoresExactlyTheFedNalUnits) { ExpectStoredUnitsAreTheFedOnes(false); }

// An encoder's access units fed whole reach the player as the same NAL
// units, no start code or empty unit added.
TEST_P(PublishedOverTransport, FfmpegStoresTheNalUnitsOfFedAnnexBAccessUnits) { ExpectStoredUnitsAreTheFedOnes(true); }

void PublishedOverTransport::ExpectStoredUnitsAreTheFedOnes(bool annexB) {
    const auto clip = GroupAccessUnits(MakeH264Clip(mDir, 320, 240, 50));
    ASSERT_FALSE(clip.empty());
    const size_t clipUnits = Flatten(clip).size();
    StartServer();
    IServerMediaSubsession* video = AddVideo(1000);
    Publish();
    unsigned short httpPort = 0;
    if (GetParam().http) {
        VARIANT_BOOL opened = VARIANT_FALSE;
        for (int attempt = 0; attempt < 5 && opened != VARIANT_TRUE; ++attempt) {
            httpPort = FreePort();
            ASSERT_EQ(mServer->SetupRTSPOverHTTP(httpPort, &opened), S_OK);
        }
        ASSERT_EQ(opened, VARIANT_TRUE);
    }
    const std::string url = GetParam().http ? "rtsp://127.0.0.1:" + std::to_string(httpPort) + "/live" : Url();

    Recorder recorder(mDir, GetParam().name, {"-rtsp_transport", GetParam().name, "-i", url});
    // Feeding starts once the player's stream exists (after its SETUP), so
    // everything fed is live for it; what it has not read yet waits in the queue.
    ASSERT_TRUE(WaitUntil([&] { return NumClients(video) >= 1; }, 20000)) << recorder.Errors();
    std::vector<std::vector<Bytes>> fed;
    for (int pass = 0; pass < 6; ++pass) fed.insert(fed.end(), clip.begin(), clip.end());
    mFeeders.push_back(std::make_unique<Feeder>(video, 40, [fed, annexB](size_t i) {
        if (i >= fed.size()) return std::vector<Bytes>{};
        return annexB ? std::vector<Bytes>{JoinAnnexB(fed[i])} : fed[i];
    }));
    // One access unit more than the clip, since the player's parser holds back the last one.
    EXPECT_TRUE(recorder.WaitForUnits(clipUnits + clip.back().size() + 8, 30000)) << recorder.Errors();
    recorder.Finish();
    ExpectSameUnits(recorder.Units(), Flatten(fed), clipUnits);
}

INSTANTIATE_TEST_SUITE_P(Transports, PublishedOverTransport,
    ::testing::Values(Transport{"udp", false}, Transport{"tcp", false}, Transport{"http", true}),
    [](const ::testing::TestParamInfo<Transport>& info) { return std::string(info.param.name); });

TEST_F(Published, TwoViewersReceiveTheSameFramesAndALateViewerTheBacklogFirst) {
    const auto clip = GroupAccessUnits(MakeH264Clip(mDir, 320, 240, 50));
    ASSERT_FALSE(clip.empty());
    const std::vector<Bytes> clipUnits = Flatten(clip);
    ASSERT_LT(clipUnits.size(), 129u);
    StartServer();
    IServerMediaSubsession* video = AddVideo(0);
    // A host that asks for the whole backlog rather than the newest keyframe.
    IServerMediaSubsessionStart* start = nullptr;
    ASSERT_EQ(video->QueryInterface(IServerMediaSubsessionStart::iid, reinterpret_cast<void**>(&start)), S_OK);
    ASSERT_EQ(start->put_StartMode(TARPON_START_OLDEST), S_OK);
    start->Release();
    Publish();
    // Everything is queued before anyone watches: both viewers start with the backlog.
    for (const Bytes& u : clipUnits) {
        Bytes copy = u;
        ASSERT_EQ(video->AddFrame(copy.data(), ULONG(copy.size()), nullptr, 0, 0), S_OK);
    }
    Recorder first(mDir, "first", {"-rtsp_transport", "tcp", "-i", Url()});
    Recorder second(mDir, "second", {"-rtsp_transport", "tcp", "-i", Url()});
    ASSERT_TRUE(WaitUntil([&] { return NumClients(video) >= 2; }, 20000)) << first.Errors() << second.Errors();
    // Padding, so that the players' parsers give up the clip's last access unit.
    mFeeders.push_back(LoopVideo(video, clip));
    EXPECT_TRUE(first.WaitForUnits(clipUnits.size() + 8, 30000)) << first.Errors();
    EXPECT_TRUE(second.WaitForUnits(clipUnits.size() + 8, 30000)) << second.Errors();
    first.Finish();
    second.Finish();
    mFeeders.clear();
    const auto a = first.Units();
    const auto b = second.Units();
    ASSERT_GE(a.size(), clipUnits.size());
    ASSERT_GE(b.size(), clipUnits.size());
    for (size_t i = 0; i < clipUnits.size(); ++i) {
        ASSERT_TRUE(a[i] == clipUnits[i]) << "first viewer, NAL unit " << i;
        ASSERT_TRUE(b[i] == clipUnits[i]) << "second viewer, NAL unit " << i;
    }
}

namespace {

// 16-bit samples that never repeat within the test, as a function of their index.
int16_t Sample(size_t i) { return int16_t(uint16_t((i * 7919u) ^ (i >> 3) ^ 0x5A5Au)); }

Bytes LittleEndianSamples(size_t first, size_t count) {
    Bytes out;
    for (size_t i = first; i < first + count; ++i) {
        const uint16_t v = uint16_t(Sample(i));
        out.push_back(uint8_t(v & 0xFF));
        out.push_back(uint8_t(v >> 8));
    }
    return out;
}

// ffmpeg's exit status; err receives what it said.
int Decode(const TempDir& dir, const std::string& url, const std::string& tag, std::string* err) {
    return RunProgram({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-rtsp_transport", "tcp",
                          "-timeout", "10000000", "-i", url, "-t", "1", "-f", "s16le", dir.File(tag + ".raw")},
        std::chrono::seconds(60), nullptr, err);
}

}  // namespace

TEST_F(Published, FfmpegDecodesAnAacTrack) {
    const std::vector<Bytes> units = MakeAacClip(mDir, 44100, 1, 3.0);
    ASSERT_GT(units.size(), 50u);
    StartServer();
    IServerMediaSubsession* audio = AddAac(4, 1);  // 44100 Hz, one channel
    Publish();
    mFeeders.push_back(LoopFrames(audio, units, 23));
    std::string err;
    EXPECT_EQ(Decode(mDir, Url(), "aac", &err), 0) << err;
    // About one second (ffmpeg cuts at a frame boundary) of 44100 Hz mono, 16-bit.
    EXPECT_GE(ReadFile(mDir.File("aac.raw")).size(), 80000u) << err;
}

TEST_F(Published, FfmpegDecodesAnL16TrackFedLittleEndianWithByteSwapping) {
    StartServer();
    IServerMediaSubsession* audio = AddL16(8000, 1, 1);
    Publish();
    constexpr size_t kSamplesPerFrame = 160;  // 20 ms
    mFeeders.push_back(std::make_unique<Feeder>(audio, 20,
        [](size_t i) { return std::vector<Bytes>{LittleEndianSamples(i * kSamplesPerFrame, kSamplesPerFrame)}; }));
    std::string err;
    ASSERT_EQ(Decode(mDir, Url(), "l16", &err), 0) << err;
    const Bytes decoded = ReadFile(mDir.File("l16.raw"));
    ASSERT_GE(decoded.size(), 14000u);  // about one second of 8000 Hz mono
    // What ffmpeg decoded (little-endian) is a stretch of what was fed: the
    // swap at AddFrame made it the big-endian L16 that the RTP format carries.
    const Bytes fed = LittleEndianSamples(0, 8000 * 60);
    EXPECT_NE(std::search(fed.begin(), fed.end(), decoded.begin(), decoded.end()), fed.end());
}

TEST_F(Published, FfprobeDescribesAVideoAndAudioStreamWithBothTracks) {
    const auto clip = GroupAccessUnits(MakeH264Clip(mDir, 320, 240, 50));
    const std::vector<Bytes> units = MakeAacClip(mDir, 48000, 2, 3.0);
    ASSERT_FALSE(clip.empty());
    ASSERT_FALSE(units.empty());
    StartServer();
    IServerMediaSubsession* video = AddVideo();
    IServerMediaSubsession* audio = AddAac(3, 2);  // 48000 Hz, two channels
    Publish();
    mFeeders.push_back(LoopVideo(video, clip));
    mFeeders.push_back(LoopFrames(audio, units, 21));

    int status = -1;
    const std::string out = Probe(mDir, {"-rtsp_transport", "tcp"}, Url(), &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("streams.stream.0.codec_name=\"h264\""), std::string::npos) << out;
    EXPECT_NE(out.find("streams.stream.0.width=320"), std::string::npos) << out;
    EXPECT_NE(out.find("streams.stream.1.codec_name=\"aac\""), std::string::npos) << out;
    EXPECT_NE(out.find("streams.stream.1.sample_rate=\"48000\""), std::string::npos) << out;
    EXPECT_NE(out.find("streams.stream.1.channels=2"), std::string::npos) << out;
}

TEST_F(Published, DigestAuthenticationAdmitsOnlyAPlayerWithCredentials) {
    const auto clip = GroupAccessUnits(MakeH264Clip(mDir, 320, 240, 50));
    ASSERT_FALSE(clip.empty());
    IUserAuthenticationDatabase* users = nullptr;
    Text realm("Tarpon test"), user("viewer"), password("s3cret");
    ASSERT_EQ(mManager->CreateUserAuthenticationDatabase(realm, &users), S_OK);
    ASSERT_EQ(users->AddUserRecord(user, password), S_OK);
    StartServer(users);
    IServerMediaSubsession* video = AddVideo();
    Publish();
    mFeeders.push_back(LoopVideo(video, clip));

    int status = -1;
    const std::string refused = Probe(mDir, {"-rtsp_transport", "tcp"}, Url(), &status);
    EXPECT_NE(status, 0) << refused;
    EXPECT_NE(refused.find("401"), std::string::npos) << refused;
    const std::string wrong = Probe(mDir, {"-rtsp_transport", "tcp"}, Url("viewer:wrong@"), &status);
    EXPECT_NE(status, 0) << wrong;

    const std::string admitted = Probe(mDir, {"-rtsp_transport", "tcp"}, Url("viewer:s3cret@"), &status);
    EXPECT_EQ(status, 0) << admitted;
    EXPECT_NE(admitted.find("streams.stream.0.codec_name=\"h264\""), std::string::npos) << admitted;

    // The server reads the table as it stands: a removed user is refused.
    ASSERT_EQ(users->RemoveUserRecord(user), S_OK);
    Probe(mDir, {"-rtsp_transport", "tcp"}, Url("viewer:s3cret@"), &status);
    EXPECT_NE(status, 0);

    mFeeders.clear();
    mServer->Release();
    mServer = nullptr;
    users->Release();
}

TEST_F(Published, FfprobeDescribesAnMpeg4VisualStream) {
    const std::vector<Bytes> clip = MakeMpeg4Clip(mDir, 320, 240, 50);
    ASSERT_FALSE(clip.empty());
    StartServer();
    IServerMediaSubsession* video = nullptr;
    Text format("MP4V-ES");
    ASSERT_EQ(mManager->CreateServerVideoSubsession(0, 320, 240, 90000, format, 0, 500, &video), S_OK);
    mTracks.push_back(video);
    ASSERT_EQ(mSession->AddSubsession(video), S_OK);
    Publish();
    mFeeders.push_back(LoopFrames(video, clip, 40));

    int status = -1;
    const std::string out = Probe(mDir, {"-rtsp_transport", "tcp"}, Url(), &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("streams.stream.0.codec_name=\"mpeg4\""), std::string::npos) << out;
    EXPECT_NE(out.find("streams.stream.0.width=320"), std::string::npos) << out;
    EXPECT_NE(out.find("streams.stream.0.height=240"), std::string::npos) << out;
}

TEST_F(Published, ReleasingTheServerWhilePlayersWatchEndsTheirStreams) {
    const auto clip = GroupAccessUnits(MakeH264Clip(mDir, 320, 240, 25));
    ASSERT_FALSE(clip.empty());
    StartServer();
    IServerMediaSubsession* video = AddVideo();
    Publish();
    mFeeders.push_back(LoopVideo(video, clip));
    Recorder tcp(mDir, "tcp", {"-rtsp_transport", "tcp", "-i", Url()});
    Recorder udp(mDir, "udp", {"-rtsp_transport", "udp", "-i", Url()});
    ASSERT_TRUE(tcp.WaitForUnits(10, 30000)) << tcp.Errors();
    ASSERT_TRUE(udp.WaitForUnits(10, 30000)) << udp.Errors();
    EXPECT_EQ(NumClients(video), 2);

    // The host drops the session and the track first, then the server, with
    // the feeder still running: the library closes every stream in turn.
    mSession->Release();
    mSession = nullptr;
    mServer->Release();
    mServer = nullptr;
    EXPECT_EQ(NumClients(video), 0);
    mFeeders.clear();
    tcp.Finish();
    udp.Finish();
}

// ---- Every kind, decoded from the live edge ----

namespace {

enum class PlayedKind { H264, H265, Mpeg4, Aac, L16, Pcmu };

struct KindTransport {
    PlayedKind kind;
    const char* transport;  // "udp" or "tcp"
};

std::string KindTransportName(const ::testing::TestParamInfo<KindTransport>& info) {
    const char* names[] = {"H264", "H265", "Mpeg4", "Aac", "L16", "Pcmu"};
    return std::string(names[int(info.param.kind)]) + "_" + info.param.transport;
}

void PrintTo(const KindTransport& c, std::ostream* out) {
    *out << KindTransportName(::testing::TestParamInfo<KindTransport>(c, 0));
}

// The non-blank lines of a player's complaints.
std::vector<std::string> ComplaintLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

class PublishedKindAtTheLiveEdge : public Published, public ::testing::WithParamInterface<KindTransport> {};

}  // namespace

// A player watching a fed track for three seconds soon catches up with it
// and is then carried by the track's shared packets: it decodes frame after
// frame with no warning at all (a lost or misordered packet, a broken
// fragment, a timestamp out of line would each say so).
TEST_P(PublishedKindAtTheLiveEdge, FfmpegDecodesEveryFrameWithoutAWarning) {
    const KindTransport c = GetParam();
    StartServer();
    IServerMediaSubsession* track = nullptr;
    size_t wanted = 0;  // frames decoded in three seconds, with room for the start
    auto addVideo = [&](const char* name) {
        Text format(name);
        EXPECT_EQ(mManager->CreateServerVideoSubsession(0, 320, 240, 90000, format, 0, 500, &track), S_OK);
        if (track == nullptr) return;
        mTracks.push_back(track);
        EXPECT_EQ(mSession->AddSubsession(track), S_OK);
        wanted = 60;  // 25 a second
    };
    switch (c.kind) {
        case PlayedKind::H264: {
            const auto clip = GroupAccessUnits(MakeH264Clip(mDir, 320, 240, 50));
            ASSERT_FALSE(clip.empty());
            addVideo("H264");
            ASSERT_NE(track, nullptr);
            mFeeders.push_back(LoopVideo(track, clip));
            break;
        }
        case PlayedKind::H265: {
            const auto clip = GroupH265AccessUnits(MakeH265Clip(mDir, 320, 240, 50));
            ASSERT_FALSE(clip.empty());
            addVideo("H265");
            ASSERT_NE(track, nullptr);
            mFeeders.push_back(std::make_unique<Feeder>(
                track, 40, [clip](size_t i) { return std::vector<Bytes>{JoinAnnexB(clip[i % clip.size()])}; }));
            break;
        }
        case PlayedKind::Mpeg4: {
            const std::vector<Bytes> clip = MakeMpeg4Clip(mDir, 320, 240, 50);
            ASSERT_FALSE(clip.empty());
            addVideo("MP4V-ES");
            ASSERT_NE(track, nullptr);
            mFeeders.push_back(LoopFrames(track, clip, 40));
            break;
        }
        case PlayedKind::Aac: {
            const std::vector<Bytes> units = MakeAacClip(mDir, 44100, 1, 3.0);
            ASSERT_GT(units.size(), 50u);
            track = AddAac(4, 1);
            mFeeders.push_back(LoopFrames(track, units, 23));
            wanted = 100;  // 43 AUs of 1024 samples a second
            break;
        }
        case PlayedKind::L16:
        case PlayedKind::Pcmu: {
            // L16: 20 ms frames of 44.1 kHz, 1764 bytes, two packets each
            // whoever sends them, shared at the live edge.  Mu-law: 20 ms
            // of 8 kHz, 160 bytes, which each viewer's own packetiser packs
            // seven to a packet, so they are not shared.
            const bool l16 = c.kind == PlayedKind::L16;
            Text format(l16 ? "L16" : "PCMU");
            EXPECT_EQ(mManager->CreateServerAudioSubsession(
                          0, l16 ? 97 : 0, l16 ? 44100 : 8000, format, 1, 0, 256, 0, &track),
                S_OK);
            ASSERT_NE(track, nullptr);
            mTracks.push_back(track);
            ASSERT_EQ(mSession->AddSubsession(track), S_OK);
            const size_t samples = l16 ? 882 : 80;
            mFeeders.push_back(std::make_unique<Feeder>(track, 20,
                [samples](size_t i) { return std::vector<Bytes>{LittleEndianSamples(i * samples, samples)}; }));
            wanted = l16 ? 200 : 15;  // ffmpeg's frames are packets
            break;
        }
    }
    Publish();
    // A backlog to catch up through first.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    std::string out, err;
    const int rc = RunProgram({"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-v", "warning", "-rtsp_transport",
                                  c.transport, "-timeout", "10000000", "-i", Url(), "-t", "3", "-f", "framemd5", "-"},
        std::chrono::seconds(60), &out, &err);
    EXPECT_EQ(rc, 0) << err;
    size_t frames = 0;
    for (const std::string& line : ComplaintLines(out)) {
        if (line[0] != '#') ++frames;
    }
    EXPECT_GE(frames, wanted) << err;
    std::vector<std::string> complaints;
    for (const std::string& line : ComplaintLines(err)) {
        // A static payload type names no channels: ffmpeg takes one and says so.
        if (line.find("Guessed Channel Layout") == std::string::npos) complaints.push_back(line);
    }
    EXPECT_TRUE(complaints.empty()) << err;
}

INSTANTIATE_TEST_SUITE_P(Kinds, PublishedKindAtTheLiveEdge,
    ::testing::Values(KindTransport{PlayedKind::H264, "udp"}, KindTransport{PlayedKind::H264, "tcp"},
        KindTransport{PlayedKind::H265, "udp"}, KindTransport{PlayedKind::H265, "tcp"},
        KindTransport{PlayedKind::Mpeg4, "udp"}, KindTransport{PlayedKind::Mpeg4, "tcp"},
        KindTransport{PlayedKind::Aac, "udp"}, KindTransport{PlayedKind::Aac, "tcp"},
        KindTransport{PlayedKind::L16, "udp"}, KindTransport{PlayedKind::L16, "tcp"},
        KindTransport{PlayedKind::Pcmu, "udp"}, KindTransport{PlayedKind::Pcmu, "tcp"}),
    KindTransportName);
