// What an H.264 or MPEG-4 track learns from the frames fed to it: Annex B
// access units split into NAL units, where a new viewer starts (newest
// keyframe, the audio of the same stream beside it, or the whole backlog),
// and the pace of a viewer's catch-up.
#include <gtest/gtest.h>

#include "publishing/AnnexB.h"
#include "publishing/CatchUpPacer.h"
#include "publishing/Mpeg4VisualInspector.h"
#include "publishing/ServerMediaSubsessionImpl.h"
#include "support/ServerTestKit.h"

using tarpon::CQueuedFrame;
using tarpon::CServerMediaSubsession;
using namespace tarpon_test;

namespace {

std::vector<Bytes> Units(const Bytes& buffer) {
    std::vector<Bytes> units;
    for (const auto& u : tarpon::AnnexB::Split(buffer.data(), buffer.size())) {
        units.emplace_back(u.data, u.data + u.size);
    }
    return units;
}

}  // namespace

TEST(H264AccessUnitInspector, SplitsAnnexBIntoNonEmptyUnitsWithoutStartCodes) {
    struct Case {
        const char* what;
        Bytes buffer;
        std::vector<Bytes> units;
    };
    const Case cases[] = {
        {"bare unit", {0x65, 0x88, 0x00, 0x01}, {{0x65, 0x88, 0x00, 0x01}}},
        {"4-byte codes", {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE}, {{0x67, 0x42}, {0x68, 0xCE}}},
        {"3-byte codes", {0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x65, 0x88}, {{0x09, 0xF0}, {0x65, 0x88}}},
        {"mixed codes, trailing zeros", {0, 0, 1, 0x67, 0x42, 0, 0, 0, 0, 0, 1, 0x65, 0x11, 0, 0},
            {{0x67, 0x42}, {0x65, 0x11}}},
        {"empty units between codes", {0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 1, 0x41, 0x9A, 0, 0, 1}, {{0x41, 0x9A}}},
        {"emulation prevention kept", {0, 0, 1, 0x41, 0, 0, 3, 1, 0x22}, {{0x41, 0, 0, 3, 1, 0x22}}},
        {"start codes only", {0, 0, 0, 1, 0, 0, 1}, {}},
        {"empty", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Units(c.buffer), c.units);
    }
}

TEST(Mpeg4VisualInspector, FindsKeyframesAndTheConfigurationHeader) {
    const Bytes header{0, 0, 1, 0xB0, 0x01, 0, 0, 1, 0xB5, 0x09, 0, 0, 1, 0x00, 0, 0, 1, 0x20, 0x08};
    Bytes withVop = header;
    for (uint8_t b : {0, 0, 1, 0xB6, 0x50, 0x77}) withVop.push_back(b);  // a P-VOP after the header
    const Bytes iVop{0, 0, 1, 0xB6, 0x10, 0x22}, pVop{0, 0, 1, 0xB6, 0x50, 0x22}, bVop{0, 0, 1, 0xB6, 0x90, 0x22};
    EXPECT_TRUE(tarpon::Mpeg4VisualInspector::StartsDecoding(withVop.data(), withVop.size()));
    EXPECT_TRUE(tarpon::Mpeg4VisualInspector::StartsDecoding(iVop.data(), iVop.size()));
    EXPECT_FALSE(tarpon::Mpeg4VisualInspector::StartsDecoding(pVop.data(), pVop.size()));
    EXPECT_FALSE(tarpon::Mpeg4VisualInspector::StartsDecoding(bVop.data(), bVop.size()));
    EXPECT_EQ(tarpon::Mpeg4VisualInspector::Configuration(withVop.data(), withVop.size()), header);
    EXPECT_TRUE(tarpon::Mpeg4VisualInspector::Configuration(iVop.data(), iVop.size()).empty());
    EXPECT_EQ(tarpon::Mpeg4VisualInspector::ProfileLevel(header), 1u);
}

namespace {

class TrackStart : public ::testing::Test {
protected:
    IServerMediaSubsession* Video(const char* format = "H264", ULONG maxQueued = 0) {
        IServerMediaSubsession* track = nullptr;
        Text f(format);
        EXPECT_EQ(mManager->CreateServerVideoSubsession(maxQueued, 320, 240, 90000, f, 0, 500, &track), S_OK);
        mTracks.push_back(track);
        return track;
    }
    IServerMediaSubsession* Audio() {
        IServerMediaSubsession* track = nullptr;
        EXPECT_EQ(mManager->CreateServerAACSubsession(0, 2, 4, 2, 0, 96, &track), S_OK);
        mTracks.push_back(track);
        return track;
    }
    static CServerMediaSubsession* Impl(IServerMediaSubsession* track) {
        return tarpon::ImplementationOf<CServerMediaSubsession>(track);
    }
    static void Add(IServerMediaSubsession* track, Bytes bytes, hyper pts = 0) {
        ASSERT_EQ(track->AddFrame(bytes.data(), ULONG(bytes.size()), nullptr, 0, pts), S_OK);
    }
    // The first byte and the sequence number of a new viewer's first frame,
    // or {-1, -1} for none.
    std::pair<int, int> Start(IServerMediaSubsession* track) {
        std::pair<int, int> start{-1, -1};
        tarpon::CManager* manager = static_cast<tarpon::CManager*>(mManager.Get());
        struct Call {
            CServerMediaSubsession* track;
            std::pair<int, int>* start;
        } call{Impl(track), &start};
        manager->RunOnLoopForTesting(
            [](void* p) {
                auto* c = static_cast<Call*>(p);
                CQueuedFrame* frame = c->track->LookupStartFrame();
                if (frame == nullptr) return;
                *c->start = {frame->mSize == 0 ? -1 : frame->mData[0], int(frame->mSequence)};
                tarpon::CFrameQueue::ReleaseFrame(frame);
            },
            &call);
        return start;
    }
    static HRESULT SetMode(IServerMediaSubsession* track, LONG mode) {
        IServerMediaSubsessionStart* start = nullptr;
        HRESULT hr = track->QueryInterface(IServerMediaSubsessionStart::iid, reinterpret_cast<void**>(&start));
        if (FAILED(hr)) return hr;
        hr = start->put_StartMode(mode);
        start->Release();
        return hr;
    }
    void TearDown() override {
        for (IServerMediaSubsession* s : mSessions) s->Release();
        for (IServerMediaSubsession* t : mTracks) t->Release();
    }
    void Publish(std::vector<IServerMediaSubsession*> tracks) {
        IServerMediaSession* session = nullptr;
        Text name("s");
        ASSERT_EQ(mManager->CreateServerMediaSession(name, name, name, &session), S_OK);
        mSessions.push_back(reinterpret_cast<IServerMediaSubsession*>(session));
        for (IServerMediaSubsession* t : tracks) ASSERT_EQ(session->AddSubsession(t), S_OK);
    }

    RunningManager mManager;
    std::vector<IServerMediaSubsession*> mTracks;
    std::vector<IServerMediaSubsession*> mSessions;  // IServerMediaSession, released alike
};

}  // namespace

TEST_F(TrackStart, ModeIsAnInterfaceOfTheTrackAndRefusesUnknownModes) {
    IServerMediaSubsession* track = Video();
    IServerMediaSubsessionStart* start = nullptr;
    ASSERT_EQ(track->QueryInterface(IServerMediaSubsessionStart::iid, reinterpret_cast<void**>(&start)), S_OK);
    LONG mode = -1;
    EXPECT_EQ(start->get_StartMode(&mode), S_OK);
    EXPECT_EQ(mode, TARPON_START_KEYFRAME);
    EXPECT_EQ(start->put_StartMode(2), E_INVALIDARG);
    EXPECT_EQ(start->put_StartMode(TARPON_START_OLDEST), S_OK);
    EXPECT_EQ(start->get_StartMode(&mode), S_OK);
    EXPECT_EQ(mode, TARPON_START_OLDEST);
    EXPECT_EQ(start->get_StartMode(nullptr), E_POINTER);
    // The same object: back to the track interface.
    IServerMediaSubsession* again = nullptr;
    ASSERT_EQ(start->QueryInterface(IServerMediaSubsession::iid, reinterpret_cast<void**>(&again)), S_OK);
    EXPECT_EQ(again, track);
    again->Release();
    start->Release();
}

TEST_F(TrackStart, H264ViewerStartsAtTheSetsBeforeTheNewestIdrPicture) {
    IServerMediaSubsession* track = Video();
    EXPECT_EQ(Start(track), std::make_pair(-1, -1));
    Add(track, {0x41, 1});  // 0: a P slice, nothing to start from
    EXPECT_EQ(Start(track), std::make_pair(0x41, 0));
    // 1-4: an access unit fed whole (an IDR picture of two slices, the
    // second's first_mb_in_slice not 0); 5: P
    Add(track, {0, 0, 0, 1, 0x67, 1, 0, 0, 1, 0x68, 1, 0, 0, 1, 0x65, 0x88, 0, 0, 1, 0x65, 0x40});
    Add(track, {0x41, 2});
    EXPECT_EQ(Start(track), std::make_pair(0x67, 1));
    // 6-10: SEI, SPS, PPS and an IDR picture of two slices as bare units; 11: P
    for (Bytes unit :
        {Bytes{0x06, 1}, Bytes{0x67, 2}, Bytes{0x68, 2}, Bytes{0x65, 0x88}, Bytes{0x65, 0x20}, Bytes{0x41, 3}}) {
        Add(track, unit, 0);
    }
    EXPECT_EQ(Start(track).second, 6);
    ASSERT_EQ(SetMode(track, TARPON_START_OLDEST), S_OK);
    EXPECT_EQ(Start(track), std::make_pair(0x41, 0));
}

TEST_F(TrackStart, Mpeg4ViewerStartsAtTheNewestHeaderOrIntraVop) {
    IServerMediaSubsession* track = Video("MP4V-ES");
    Add(track, {0, 0, 1, 0xB6, 0x50});                       // 0: P
    Add(track, {0, 0, 1, 0xB0, 0x01, 0, 0, 1, 0xB6, 0x10});  // 1: header and I
    Add(track, {0, 0, 1, 0xB6, 0x50});                       // 2: P
    Add(track, {0, 0, 1, 0xB6, 0x10});                       // 3: I
    Add(track, {0, 0, 1, 0xB6, 0x90});                       // 4: B
    EXPECT_EQ(Start(track).second, 3);
}

TEST_F(TrackStart, AudioStartsBesideTheStreamsVideoOrAtItsNewestFrame) {
    IServerMediaSubsession* audio = Audio();
    IServerMediaSubsession* video = Video();
    // Audio frames every 20 ms from -200 ms; the video from -210 ms, its
    // keyframe at -110 ms.
    for (int i = 0; i < 10; ++i) Add(audio, {uint8_t(i)}, hyper(-200 + 20 * i) * 10000);
    Add(video, {0x41}, -2100000);
    Add(video, {0x65, 0x88}, -1100000);
    Add(video, {0x41}, -500000);
    // Alone, audio starts with its newest frame.
    EXPECT_EQ(Start(audio).first, 9);
    Publish({audio, video});
    // Now at the first at or after the video's start: frame 5 (-100 ms).
    // (Each AddFrame's time counts from its own call, a few microseconds apart.)
    EXPECT_EQ(Start(audio).first, 5);
    ASSERT_EQ(SetMode(video, TARPON_START_OLDEST), S_OK);
    EXPECT_EQ(Start(audio).first, 0);
    ASSERT_EQ(SetMode(audio, TARPON_START_OLDEST), S_OK);
    ASSERT_EQ(SetMode(video, TARPON_START_KEYFRAME), S_OK);
    EXPECT_EQ(Start(audio).first, 0);
    // Video newer than any audio frame: the audio viewer waits.
    ASSERT_EQ(SetMode(audio, TARPON_START_KEYFRAME), S_OK);
    Add(video, {0x65, 0x88}, 1000000);
    EXPECT_EQ(Start(audio), std::make_pair(-1, -1));
}

TEST(CatchUpPacer, PacesABacklogAtFourTimesItsQueueingPaceAndLetsLiveFramesGo) {
    tarpon::CCatchUpPacer pacer;
    auto at = [](int64_t ms) { return (1000000 + ms) * 1000; };
    struct Step {
        int64_t queued, now, wait;  // queueing time and now in milliseconds, wait in microseconds
    };
    const Step steps[] = {
        {0, 5000, 0},         // the first frame anchors
        {40, 5000, 10000},    // queued 40 ms later: due 10 ms later
        {40, 5010, 0},        //   and then it goes
        {400, 5050, 50000},   // due at 5100
        {1000, 5300, 0},      // overdue a little (due 5250)
        {1000, 5600, 0},      // overdue by more: starts over from it
        {1040, 5600, 10000},  //   so the next is paced from there
        {9000, 5610, 0},      // a jump forward is not waited for
        {8000, 5620, 0},      // nor a step back
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.queued);
        EXPECT_EQ(pacer.WaitBefore(at(s.queued), at(s.now)), s.wait);
    }
}

// The first slice segment of each kind of IRAP picture (BLA, IDR, CRA)
// starts a viewer, with the parameter sets, SEI and delimiter before it; a
// later segment of such a picture, or a trailing picture, does not.
TEST_F(TrackStart, H265ViewerStartsAtTheSetsBeforeTheNewestIrapPicture) {
    IServerMediaSubsession* track = Video("H265");
    auto unit = [](uint8_t type, bool firstSegment = true) {
        return Bytes{uint8_t(type << 1), 0x01, uint8_t(firstSegment ? 0x80 : 0x00), 0x42};
    };
    Add(track, unit(1));  // 0: TRAIL_R
    EXPECT_EQ(Start(track), std::make_pair(0x02, 0));
    int next = 1;  // the sequence number of the next unit queued
    for (uint8_t irap : {uint8_t(16), uint8_t(19), uint8_t(20), uint8_t(21)}) {
        SCOPED_TRACE(int(irap));
        const int first = next;
        // AUD, VPS, SPS, PPS, prefix SEI, the picture's two segments, then a trailing picture.
        Add(track, JoinAnnexB({unit(35), unit(32), unit(33), unit(34), unit(39), unit(irap), unit(irap, false)}));
        Add(track, unit(1));
        next += 8;
        EXPECT_EQ(Start(track), std::make_pair(35 << 1, first));
    }
    // A later segment of an IRAP picture alone starts nothing.
    const int before = Start(track).second;
    Add(track, unit(19, false));
    EXPECT_EQ(Start(track).second, before);
}
