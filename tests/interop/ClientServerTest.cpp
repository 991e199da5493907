// Our client receiving what our server publishes, in one process with two
// managers (one serving, one viewing): every track kind over UDP, TCP
// interleaving and an HTTP tunnel.  Each case feeds a fixed set of frames
// with irregular pts offsets from a thread of its own and checks that exactly
// those frames arrive, in order, with presentation times that follow the
// fed ones.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <thread>
#include <tuple>

#include "support/ClientServerKit.h"
#include "support/TestKit.h"

using namespace tarpon_test;

namespace {

enum class Kind { H264, Mpeg4, L16, L16Swapped, Aac };
enum class Transport { Udp, Tcp, Http };

const char* KindName(Kind kind) {
    switch (kind) {
        case Kind::H264:
            return "H264";
        case Kind::Mpeg4:
            return "Mpeg4";
        case Kind::L16:
            return "L16";
        case Kind::L16Swapped:
            return "L16Swapped";
        case Kind::Aac:
            return "Aac";
    }
    return "?";
}

const char* TransportName(Transport transport) {
    switch (transport) {
        case Transport::Udp:
            return "Udp";
        case Transport::Tcp:
            return "Tcp";
        case Transport::Http:
            return "Http";
    }
    return "?";
}

// Frames fed together in one step, all with the same pts offset.
struct Step {
    std::vector<Bytes> frames;
};

// What a kind publishes and how its frames come out at the client.
struct Plan {
    std::string codec;        // the track's codec name in the description
    unsigned clock = 0;       // RTP timestamp frequency
    bool wholeFrames = true;  // one Receive per fed frame; otherwise a byte stream cut into packets
    std::vector<Step> steps;
    std::function<HRESULT(IManager*, IServerMediaSubsession**)> makeTrack;
    // The bytes a fed frame is expected to arrive as.
    std::function<Bytes(const Bytes&)> expected = [](const Bytes& b) { return b; };
};

constexpr int kStepMs = 20;
// Every step gets an offset of its own: a constant that puts the frames well
// away from their arrival time, plus an irregular part that the feeding rhythm
// cannot explain.
hyper PtsOfStep(size_t step) {
    static const hyper kIrregular[] = {0, 70000, -30000, 120000, 45000};
    return 15000000 + kIrregular[step % 5];
}

// Big-endian 16-bit samples of a tone, as L16 carries them.
Bytes ToneBigEndian(size_t samples, size_t offset) {
    Bytes b;
    for (size_t i = 0; i < samples; ++i) {
        const int16_t v = int16_t(9000 * std::sin(double(offset + i) * 0.07));
        b.push_back(uint8_t(uint16_t(v) >> 8));
        b.push_back(uint8_t(v));
    }
    return b;
}

Bytes Swap16(const Bytes& b) {
    Bytes out(b);
    for (size_t i = 0; i + 1 < out.size(); i += 2) std::swap(out[i], out[i + 1]);
    return out;
}

std::vector<Step> OneFramePerStep(const std::vector<Bytes>& frames) {
    std::vector<Step> steps;
    for (const Bytes& f : frames) steps.push_back(Step{{f}});
    return steps;
}

Plan MakePlan(Kind kind, const TempDir& dir) {
    Plan plan;
    switch (kind) {
        case Kind::H264: {
            plan.codec = "H264";
            plan.clock = 90000;
            // Each access unit's NAL units go in one step; each arrives on its own.
            for (auto& unit : tarpon_test::GroupAccessUnits(tarpon_test::MakeH264Clip(dir, 320, 240, 50)))
                plan.steps.push_back(Step{unit});
            plan.makeTrack = VideoTrack("H264", 320, 240, 2000);
            break;
        }
        case Kind::Mpeg4: {
            plan.codec = "MP4V-ES";
            plan.clock = 90000;
            plan.steps = OneFramePerStep(MakeMpeg4Clip(dir, 320, 240, 50));
            plan.makeTrack = VideoTrack("MP4V-ES", 320, 240, 2000);
            break;
        }
        case Kind::L16: {
            // 20 ms of 16 kHz mono: 640 bytes, so the sink packs two frames
            // into each packet.
            plan.codec = "L16";
            plan.clock = 16000;
            plan.wholeFrames = false;
            for (size_t i = 0; i < 50; ++i) plan.steps.push_back(Step{{ToneBigEndian(320, i * 320)}});
            plan.makeTrack = [](IManager* m, IServerMediaSubsession** t) {
                Text format("L16");
                return m->CreateServerAudioSubsession(0, 97, 16000, format, 1, 0, 256, 0, t);
            };
            break;
        }
        case Kind::L16Swapped: {
            // 10 ms of 48 kHz stereo in host (little-endian) order: 1920
            // bytes, more than one packet holds, so each frame is split.
            plan.codec = "L16";
            plan.clock = 48000;
            plan.wholeFrames = false;
            for (size_t i = 0; i < 50; ++i) plan.steps.push_back(Step{{Swap16(ToneBigEndian(960, i * 960))}});
            plan.makeTrack = [](IManager* m, IServerMediaSubsession** t) {
                Text format("L16");
                return m->CreateServerAudioSubsession(0, 96, 48000, format, 2, 0, 1536, 1, t);
            };
            plan.expected = Swap16;
            break;
        }
        case Kind::Aac: {
            plan.codec = "MPEG4-GENERIC";
            plan.clock = 44100;
            auto units = tarpon_test::MakeAacClip(dir, 44100, 2, 1.5);
            if (units.size() > 50) units.resize(50);
            plan.steps = OneFramePerStep(units);
            plan.makeTrack = [](IManager* m, IServerMediaSubsession** t) {
                return m->CreateServerAACSubsession(0, 2, 4, 2, 0, 128, t);
            };
            break;
        }
    }
    return plan;
}

// One fed frame: the bytes it should arrive as, and the bounds of the
// presentation time AddFrame gave it (wall clock around the call plus pts).
struct Fed {
    Bytes bytes;
    int64_t earliestUs;
    int64_t latestUs;
};

// Feeds the plan's steps from a thread of its own, kStepMs apart, over and
// over until the client has taken up the server's RTCP time mapping and a
// few more steps have gone through with it (kMaxSteps at most).  The first
// sender report comes a second or more after PLAY; until then the client
// stamps frames on its own clock, near their arrival, while afterwards they
// carry the pts offset of about 1.5 s.
constexpr size_t kStepsAfterSync = 10;
constexpr size_t kMaxSteps = 8000 / kStepMs;

std::vector<Fed> FeedAll(IServerMediaSubsession* track, const Plan& plan, const std::atomic<hyper>& lastStart) {
    std::vector<Fed> fed;
    std::thread feeder([&] {
        size_t synchronizedAt = kMaxSteps;
        for (size_t s = 0; s < kMaxSteps; ++s) {
            if (synchronizedAt == kMaxSteps && lastStart.load() / 10 - WallMicroseconds() > 750000) synchronizedAt = s;
            // An even count of steps leaves no half-filled audio packet behind.
            if (s >= plan.steps.size() && s % 2 == 0 && s >= synchronizedAt + kStepsAfterSync) break;
            const hyper pts = PtsOfStep(s);
            for (const Bytes& f : plan.steps[s % plan.steps.size()].frames) {
                const int64_t before = WallMicroseconds();
                track->AddFrame(const_cast<BYTE*>(f.data()), ULONG(f.size()), nullptr, 0, pts);
                const int64_t after = WallMicroseconds();
                fed.push_back(Fed{plan.expected(f), before + pts / 10, after + pts / 10});
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(kStepMs));
        }
    });
    feeder.join();
    return fed;
}

// A received unit and the fed frame its first byte belongs to.
struct Arrival {
    hyper start;
    hyper end;
    size_t fedIndex;
};

using Case = std::tuple<Kind, Transport>;

// Both ends in one process: a manager each, the stream, and a viewer of it.
class BothEnds {
protected:
    // Publishes the plan's track and opens our viewer on it: empty on
    // success, otherwise what went wrong.
    std::string PublishAndWatch(const Plan& plan, Transport transport) {
        const bool http = transport == Transport::Http;
        const std::string error = mStream.Start(mServerManager.Get(), plan.makeTrack, http);
        if (!error.empty()) return error;
        Viewer::Options options;
        options.tcp = transport == Transport::Tcp;
        options.http = http;
        return mViewer.Open(mClientManager.Get(), mStream.Url(http), options, &mRecorder);
    }

    RunningManager mServerManager;
    RunningManager mClientManager;
    TempDir mDir;
    std::atomic<hyper> mLastStart{0};  // written on the client's loop thread
    FrameRecorder mRecorder{1 << 20};  // outlives the viewer that plays into it
    PublishedStream mStream;
    Viewer mViewer;
};

class ClientServer : public BothEnds, public ::testing::TestWithParam<Case> {};
class ServerReleased : public BothEnds, public ::testing::TestWithParam<Transport> {};

}  // namespace

TEST_P(ClientServer, ReceivesExactlyTheFedFramesWithTheirPresentationTimes) {
    const Kind kind = std::get<0>(GetParam());
    const Transport transport = std::get<1>(GetParam());
    const Plan plan = MakePlan(kind, mDir);
    ASSERT_GE(plan.steps.size(), 40u)
        << "ffmpeg made no clip: is Debian's ffmpeg installed (scripts/install-packages.sh)?";

    const bool http = transport == Transport::Http;
    ASSERT_EQ(mStream.Start(mServerManager.Get(), plan.makeTrack, http), "");
    Viewer::Options options;
    options.tcp = transport == Transport::Tcp;
    options.http = http;
    mRecorder.onFrame = [this](const BYTE*, ULONG, hyper start) { mLastStart.store(start); };
    // The viewer's stream exists from SETUP on; the queue is empty until the
    // feeding starts, so its first frame is the first one fed.
    ASSERT_EQ(mViewer.Open(mClientManager.Get(), mStream.Url(http), options, &mRecorder), "");
    EXPECT_EQ(mViewer.Codec(), plan.codec);
    ASSERT_EQ(mStream.Viewers(), 1);

    const std::vector<Fed> fed = FeedAll(mStream.Track(), plan, mLastStart);
    uint64_t fedBytes = 0;
    for (const Fed& f : fed) fedBytes += f.bytes.size();
    const bool complete = mRecorder.WaitFor(
        [&](size_t frames, uint64_t bytes) { return bytes >= fedBytes && (!plan.wholeFrames || frames >= fed.size()); },
        std::chrono::seconds(10));
    // Anything more would be a duplicate; give it a moment to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto frames = mRecorder.Frames();
    EXPECT_TRUE(complete) << "received " << frames.size() << " units, " << mRecorder.ByteCount() << " of " << fedBytes
                          << " bytes";
    EXPECT_EQ(mRecorder.TruncatedFrames(), 0u);

    std::vector<Arrival> arrivals;
    if (plan.wholeFrames) {
        ASSERT_EQ(frames.size(), fed.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            ASSERT_EQ(frames[i].data.size(), fed[i].bytes.size()) << "frame " << i;
            ASSERT_TRUE(frames[i].data == fed[i].bytes) << "frame " << i << " differs";
            arrivals.push_back(Arrival{frames[i].start, frames[i].end, i});
        }
    } else {
        // The audio sink packs whole frames into a packet up to its preferred
        // size and splits a frame that no packet holds; each packet arrives as
        // one unit stamped with the time of the frame it starts in.
        Bytes sent, got;
        std::vector<size_t> frameOfByte;
        for (size_t i = 0; i < fed.size(); ++i) {
            sent.insert(sent.end(), fed[i].bytes.begin(), fed[i].bytes.end());
            frameOfByte.insert(frameOfByte.end(), fed[i].bytes.size(), i);
        }
        for (const auto& f : frames) {
            ASSERT_FALSE(f.data.empty());
            arrivals.push_back(Arrival{f.start, f.end, frameOfByte.at(std::min(got.size(), sent.size() - 1))});
            got.insert(got.end(), f.data.begin(), f.data.end());
        }
        ASSERT_EQ(got.size(), sent.size());
        ASSERT_TRUE(got == sent) << "the received bytes differ from the fed ones";
    }

    // The library's presentation times come from the RTP timestamps, which
    // are taken at the track's clock rate: allow one tick and rounding.
    const int64_t toleranceUs = int64_t(1000000 / plan.clock) + 2;
    const auto near = [&](int64_t us, int64_t lo, int64_t hi) {
        return us >= lo - toleranceUs && us <= hi + toleranceUs;
    };
    size_t firstSynchronized = arrivals.size();
    for (size_t i = 0; i < arrivals.size(); ++i) {
        const Arrival& a = arrivals[i];
        EXPECT_EQ(a.start % 10, 0) << "start is not a whole number of microseconds in 100 ns units";
        EXPECT_EQ(a.end, a.start) << "unit " << i;
        const Fed& f = fed[a.fedIndex];
        if (firstSynchronized == arrivals.size() && near(a.start / 10, f.earliestUs, f.latestUs)) firstSynchronized = i;
    }
    // Once the client has the server's RTCP time mapping, every start is the
    // server's wall-clock presentation time of the frame, pts included, as of
    // the last sender report: from one report to the next the library carries
    // each packet's time over from the previous one, truncating to whole
    // microseconds, so a start may come early by up to 1 us per packet since
    // that report (counted here from the first synchronised unit, which
    // bounds it; a later report starts the count again).
    ASSERT_LT(firstSynchronized, arrivals.size()) << "no unit arrived with the presentation time it was fed with";
    int64_t syncedDriftUs = 0;
    for (size_t i = firstSynchronized; i < arrivals.size(); ++i) {
        const Fed& f = fed[arrivals[i].fedIndex];
        if (i > firstSynchronized) syncedDriftUs += int64_t(frames[i].data.size() / 1000 + 1);
        EXPECT_TRUE(near(arrivals[i].start / 10, f.earliestUs - syncedDriftUs, f.latestUs))
            << "unit " << i << ": start " << arrivals[i].start << ", fed between " << f.earliestUs * 10 << " and "
            << f.latestUs * 10 << " (up to " << syncedDriftUs << " us early allowed)";
    }
    // Before that, the times are on the client's own clock but keep the fed
    // differences.  The library then carries each packet's time over from
    // the previous one, truncating to whole microseconds, so the error may
    // grow by up to 1 us per packet (a packet holds 1000 bytes or more
    // unless it ends a frame).
    int64_t driftUs = 0;
    for (size_t i = 1; i < firstSynchronized; ++i) {
        driftUs += int64_t(frames[i].data.size() / 1000 + 1);
        const Fed& f0 = fed[arrivals[0].fedIndex];
        const Fed& fi = fed[arrivals[i].fedIndex];
        const int64_t difference = (arrivals[i].start - arrivals[0].start) / 10;
        // Both ends are rounded to the clock, so twice the tolerance.
        EXPECT_TRUE(near(
            difference, fi.earliestUs - f0.latestUs - toleranceUs - driftUs, fi.latestUs - f0.earliestUs + toleranceUs))
            << "unit " << i << ": " << difference << " us after the first, fed " << fi.earliestUs - f0.latestUs
            << " to " << fi.latestUs - f0.earliestUs << " us after it";
    }
    RecordProperty("unsynchronized_units", int(firstSynchronized));
}

INSTANTIATE_TEST_SUITE_P(EveryKindAndTransport, ClientServer,
    ::testing::Combine(::testing::Values(Kind::H264, Kind::Mpeg4, Kind::L16, Kind::L16Swapped, Kind::Aac),
        ::testing::Values(Transport::Udp, Transport::Tcp, Transport::Http)),
    [](const ::testing::TestParamInfo<Case>& info) {
        return std::string(KindName(std::get<0>(info.param))) + "_" + TransportName(std::get<1>(info.param));
    });

// A server released while a viewer is still connected closes that
// connection itself; the viewer, left without a server, still tears down
// and releases cleanly.
TEST_P(ServerReleased, UnderAConnectedViewer) {
    const Transport transport = GetParam();
    const Plan plan = MakePlan(Kind::H264, mDir);
    ASSERT_FALSE(plan.steps.empty());
    ASSERT_EQ(PublishAndWatch(plan, transport), "");
    for (const Bytes& f : plan.steps[0].frames)
        mStream.Track()->AddFrame(const_cast<BYTE*>(f.data()), ULONG(f.size()), nullptr, 0, 0);
    EXPECT_TRUE(mRecorder.WaitFor(
        [&](size_t n, uint64_t) { return n >= plan.steps[0].frames.size(); }, std::chrono::seconds(5)));
    mStream.Release();
    mViewer.Close();
    EXPECT_EQ(mRecorder.Refs(), 1u);  // the test's own reference alone
}

INSTANTIATE_TEST_SUITE_P(EveryTransport, ServerReleased,
    ::testing::Values(Transport::Udp, Transport::Tcp, Transport::Http),
    [](const ::testing::TestParamInfo<Transport>& info) { return std::string(TransportName(info.param)); });

namespace {

class AnnexBToOurClient : public BothEnds, public ::testing::TestWithParam<Transport> {};

}  // namespace

// Access units fed whole in Annex B form arrive at our client as their NAL
// units, in order, without start codes, one Receive each.
TEST_P(AnnexBToOurClient, ReceivesTheNalUnitsOfEachAccessUnit) {
    const Transport transport = GetParam();
    const Plan plan = MakePlan(Kind::H264, mDir);
    ASSERT_GE(plan.steps.size(), 40u)
        << "ffmpeg made no clip: is Debian's ffmpeg installed (scripts/install-packages.sh)?";
    ASSERT_EQ(PublishAndWatch(plan, transport), "");
    std::vector<Bytes> units;
    for (const Step& step : plan.steps) {
        Bytes annexB;
        for (size_t i = 0; i < step.frames.size(); ++i) {
            const Bytes code = i == 0 ? Bytes{0, 0, 0, 1} : Bytes{0, 0, 1};
            annexB.insert(annexB.end(), code.begin(), code.end());
            annexB.insert(annexB.end(), step.frames[i].begin(), step.frames[i].end());
            units.push_back(step.frames[i]);
        }
        ASSERT_EQ(mStream.Track()->AddFrame(annexB.data(), ULONG(annexB.size()), nullptr, 0, 0), S_OK);
        std::this_thread::sleep_for(std::chrono::milliseconds(kStepMs));
    }
    EXPECT_TRUE(mRecorder.WaitFor([&](size_t n, uint64_t) { return n >= units.size(); }, std::chrono::seconds(10)))
        << mRecorder.Frames().size() << " of " << units.size() << " NAL units arrived";
    const auto frames = mRecorder.Frames();
    ASSERT_EQ(frames.size(), units.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        ASSERT_TRUE(frames[i].data == units[i]) << "NAL unit " << i << " differs";
    }
}

INSTANTIATE_TEST_SUITE_P(EveryTransport, AnnexBToOurClient,
    ::testing::Values(Transport::Udp, Transport::Tcp, Transport::Http),
    [](const ::testing::TestParamInfo<Transport>& info) { return std::string(TransportName(info.param)); });
