// The frame queue of a published track: drop policy, sequence numbers,
// frame layout, presentation times, statistics and concurrent producers.
#include <gtest/gtest.h>

#include <sys/time.h>

#include <thread>

#include "publishing/ServerMediaSubsessionImpl.h"
#include "support/DebugCapture.h"
#include "support/ServerTestKit.h"

using tarpon::CQueuedFrame;
using tarpon::CServerMediaSubsession;
using namespace tarpon_test;

namespace {

// Cases build tracks through the manager, feed them through the public interface and read the
// queue back through the implementation. A frame that a lookup returns is held by the test and
// must go back through ReleaseFrame, because the track's counters include it until then.
class FrameQueue : public ::testing::Test {
protected:
    // A maxQueued of 0 selects the default limit: the first test finds 129 entries after 200 adds,
    // one above 128. Creation is checked with EXPECT, so a failed call can leave a null pointer in
    // mTracks.
    IServerMediaSubsession* MakeVideoTrack(ULONG maxQueued) {
        IServerMediaSubsession* track = nullptr;
        Text name("H264");
        EXPECT_EQ(mManager->CreateServerVideoSubsession(maxQueued, 640, 480, 90000, name, 0, 500, &track), S_OK);
        mTracks.push_back(track);
        return track;
    }
    IServerMediaSubsession* MakeAudioTrack(LONG swap) {
        IServerMediaSubsession* track = nullptr;
        Text name("L16");
        EXPECT_EQ(mManager->CreateServerAudioSubsession(0, 97, 8000, name, 1, 0, 128, swap, &track), S_OK);
        mTracks.push_back(track);
        return track;
    }
    // The track's queue lookups belong to its loop thread: each runs there.
    class LoopLookups {
    public:
        // Keeps a bare pointer and takes no reference, so the track must outlive this object. In
        // these cases mTracks holds the track until TearDown.
        explicit LoopLookups(CServerMediaSubsession* track) : mTrack(track) {}
        // Returning this lets a LoopLookups held by value be used with the arrow, as if it were a
        // pointer to the track's implementation.
        const LoopLookups* operator->() const { return this; }
        CQueuedFrame* LookupOldestFrame() const {
            // The lambda captures nothing, so it converts to the plain function pointer OnLoop
            // takes. The 0 only fills the unused sequence argument.
            return OnLoop([](CServerMediaSubsession* t, uint64_t) { return t->Queue().LookupOldestFrame(); }, 0);
        }
        CQueuedFrame* LookupFrame(uint64_t wanted) const {
            return OnLoop([](CServerMediaSubsession* t, uint64_t s) { return t->Queue().LookupFrame(s); }, wanted);
        }

    private:
        // RunOnLoop passes on a single void pointer, so the arguments and the result travel
        // together in a Call on this stack frame. That needs RunOnLoop to return only after the
        // callback has run: otherwise found would be read too early and the callback would use a
        // dead Call.
        CQueuedFrame* OnLoop(CQueuedFrame* (*lookup)(CServerMediaSubsession*, uint64_t), uint64_t wanted) const {
            struct Call {
                CServerMediaSubsession* track;
                CQueuedFrame* (*lookup)(CServerMediaSubsession*, uint64_t);
                uint64_t wanted;
                CQueuedFrame* found;
            } call{mTrack, lookup, wanted, nullptr};
            mTrack->Loop().RunOnLoop(
                [](void* c) {
                    auto* call = static_cast<Call*>(c);
                    call->found = call->lookup(call->track, call->wanted);
                },
                &call);
            return call.found;
        }
        CServerMediaSubsession* mTrack;
    };
    static LoopLookups Impl(IServerMediaSubsession* track) {
        return LoopLookups(tarpon::ImplementationOf<CServerMediaSubsession>(track));
    }
    // Data and extra are taken by value, which gives AddFrame writable buffers that belong to this
    // call alone. Leaving out extra passes a size of 0.
    static HRESULT Add(IServerMediaSubsession* track, Bytes data, Bytes extra = {}, hyper pts = 0) {
        return track->AddFrame(data.data(), ULONG(data.size()), extra.data(), ULONG(extra.size()), pts);
    }
    static tagSOURCE_INFO Info(IServerMediaSubsession* track) {
        // Every field starts at -1, so one that get_SourceInfo left unset could not pass for a
        // count of zero.
        tagSOURCE_INFO info{-1, -1, -1, -1, -1};
        EXPECT_EQ(track->get_SourceInfo(&info), S_OK);
        return info;
    }
    // Runs before the fixture's members are destroyed, so the tracks are released while mManager
    // still exists.
    void TearDown() override {
        for (IServerMediaSubsession* t : mTracks) {
            if (t != nullptr) t->Release();
        }
    }

    RunningManager mManager;
    std::vector<IServerMediaSubsession*> mTracks;
};

// A single count of microseconds can be compared and offset across a second boundary without
// carrying between the two fields.
int64_t Microseconds(const timeval& t) { return int64_t(t.tv_sec) * 1000000 + t.tv_usec; }

int64_t NowMicroseconds() {
    timeval now;
    gettimeofday(&now, nullptr);
    return Microseconds(now);
}

}  // namespace

TEST_F(FrameQueue, LevelsOffOneAboveTheLimitAndDropsTheOldest) {
    struct Case {
        ULONG maxQueued;
        uint64_t added;
        size_t expectedEntries;
    };
    // A limit of one keeps two frames: the second added drops nothing, the
    // third drops the first.
    for (const Case& c : {Case{0, 200, 129}, Case{1, 2, 2}, Case{1, 3, 2}, Case{1, 200, 2}, Case{5, 200, 6}}) {
        SCOPED_TRACE(::testing::Message() << "limit " << c.maxQueued << ", " << c.added << " added");
        IServerMediaSubsession* track = MakeVideoTrack(c.maxQueued);
        auto impl = Impl(track);
        const uint64_t total = c.added;
        // Sequence numbers start at 0 and the first byte is the loop index, so a frame's number
        // and its content check each other.
        for (uint64_t i = 0; i < total; ++i) ASSERT_EQ(Add(track, {uint8_t(i), 1, 2}), S_OK);

        EXPECT_EQ(Info(track).mFrameQueued, int32_t(c.expectedEntries));
        // Each frame has 3 bytes: limit 5 with 200 added keeps 6 frames, which is 18 bytes.
        EXPECT_EQ(Info(track).mDataQueued, int32_t(3 * c.expectedEntries));
        CQueuedFrame* oldest = impl->LookupOldestFrame();
        ASSERT_NE(oldest, nullptr);
        // With 200 added and 129 kept, frames 0 to 70 are gone and the oldest is 71.
        EXPECT_EQ(oldest->mSequence, total - c.expectedEntries);
        EXPECT_EQ(oldest->mData[0], uint8_t(total - c.expectedEntries));
        tarpon::CFrameQueue::ReleaseFrame(oldest);

        // Older than the front gives the front; the newest is there; one past it is not.
        CQueuedFrame* dropped = impl->LookupFrame(0);
        ASSERT_NE(dropped, nullptr);
        EXPECT_EQ(dropped->mSequence, total - c.expectedEntries);
        tarpon::CFrameQueue::ReleaseFrame(dropped);
        CQueuedFrame* newest = impl->LookupFrame(total - 1);
        ASSERT_NE(newest, nullptr);
        EXPECT_EQ(newest->mSequence, total - 1);
        EXPECT_EQ(newest->mData[0], uint8_t(total - 1));
        tarpon::CFrameQueue::ReleaseFrame(newest);
        EXPECT_EQ(impl->LookupFrame(total), nullptr);
        EXPECT_EQ(impl->LookupFrame(total + 1000), nullptr);
    }
}

TEST_F(FrameQueue, EmptyQueueHasNothingToLookUp) {
    auto impl = Impl(MakeVideoTrack(0));
    EXPECT_EQ(impl->LookupOldestFrame(), nullptr);
    for (uint64_t s : {uint64_t(0), uint64_t(1), uint64_t(1000)}) EXPECT_EQ(impl->LookupFrame(s), nullptr);
}

TEST_F(FrameQueue, ExtraDataFollowsDataInOneFrameAndEmptyFramesCount) {
    IServerMediaSubsession* track = MakeVideoTrack(0);
    auto impl = Impl(track);
    ASSERT_EQ(Add(track, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {0xE0, 0xE1, 0xE2, 0xE3}), S_OK);
    // Null pointers are accepted when both sizes are 0. The empty frame still takes sequence
    // number 1 and adds one to the frame count but nothing to the byte count.
    ASSERT_EQ(track->AddFrame(nullptr, 0, nullptr, 0, 0), S_OK);

    CQueuedFrame* first = impl->LookupFrame(0);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(first->mSize, 14u);
    EXPECT_EQ(Bytes(first->mData, first->mData + 14), (Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xE0, 0xE1, 0xE2, 0xE3}));
    tarpon::CFrameQueue::ReleaseFrame(first);
    CQueuedFrame* empty = impl->LookupFrame(1);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->mSize, 0u);
    EXPECT_EQ(empty->mSequence, 1u);
    tarpon::CFrameQueue::ReleaseFrame(empty);
    EXPECT_EQ(Info(track).mFrameQueued, 2);
    EXPECT_EQ(Info(track).mDataQueued, 14);
}

TEST_F(FrameQueue, PtsIsAnOffsetFromTheArrivalTime) {
    IServerMediaSubsession* track = MakeVideoTrack(0);
    auto impl = Impl(track);
    struct Case {
        hyper pts;
        int64_t offsetMicroseconds;
    };
    // Ten pts units make one microsecond, and the division rounds toward zero: 5 gives 0, and -15
    // gives -1 where rounding down would give -2.
    const Case cases[] = {{0, 0}, {5, 0}, {10000000, 1000000}, {-10000000, -1000000}, {-15, -1}};
    uint64_t sequence = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pts);
        // The arrival time is taken inside AddFrame and can't be known exactly, so clock readings
        // on both sides of the call bound it.
        const int64_t before = NowMicroseconds();
        ASSERT_EQ(Add(track, {1}, {}, c.pts), S_OK);
        const int64_t after = NowMicroseconds();
        CQueuedFrame* frame = impl->LookupFrame(sequence++);
        ASSERT_NE(frame, nullptr);
        const int64_t t = Microseconds(frame->mPresentationTime);
        EXPECT_GE(t, before + c.offsetMicroseconds);
        EXPECT_LE(t, after + c.offsetMicroseconds);
        // A negative offset must borrow from the seconds: one microsecond before a full second is
        // 999999 of the previous second, not -1.
        EXPECT_GE(frame->mPresentationTime.tv_usec, 0);
        EXPECT_LT(frame->mPresentationTime.tv_usec, 1000000);
        tarpon::CFrameQueue::ReleaseFrame(frame);
    }
}

TEST_F(FrameQueue, HeldFrameStaysCountedAfterItIsDropped) {
    // A limit of 1 keeps two frames, so it takes the third add to push out the held one.
    IServerMediaSubsession* track = MakeVideoTrack(1);
    auto impl = Impl(track);
    ASSERT_EQ(Add(track, {1, 1, 1, 1}), S_OK);
    CQueuedFrame* held = impl->LookupOldestFrame();
    ASSERT_NE(held, nullptr);
    ASSERT_EQ(Add(track, {2}), S_OK);
    ASSERT_EQ(Add(track, {3}), S_OK);  // drops the held frame from the queue
    // Two frames are queued and one is held outside the queue: 4 + 1 + 1 = 6 bytes.
    EXPECT_EQ(Info(track).mFrameQueued, 3);
    EXPECT_EQ(Info(track).mDataQueued, 6);
    EXPECT_EQ(held->mData[0], 1);  // still readable by its holder
    tarpon::CFrameQueue::ReleaseFrame(held);
    // Giving back the held frame takes its 4 bytes off the count and leaves the two queued frames
    // of one byte each.
    EXPECT_EQ(Info(track).mFrameQueued, 2);
    EXPECT_EQ(Info(track).mDataQueued, 2);
}

TEST_F(FrameQueue, SourceInfoReportsCountersAndRejectsNull) {
    IServerMediaSubsession* track = MakeVideoTrack(0);
    ASSERT_EQ(Add(track, Bytes(100, 7)), S_OK);
    const tagSOURCE_INFO info = Info(track);
    EXPECT_EQ(info.mNumClients, 0);
    EXPECT_EQ(info.mDataQueued, 100);
    EXPECT_EQ(info.mFrameQueued, 1);
    EXPECT_EQ(info.mMaxSendQueued, 0);
    EXPECT_EQ(info.mTotalSendQueued, 0);

    // Capturing starts after the valid calls, so the single line expected below can only come from
    // the null call.
    DebugCapture capture;
    EXPECT_EQ(track->get_SourceInfo(nullptr), E_POINTER);
    EXPECT_EQ(capture.Lines().size(), 1u);
    EXPECT_EQ(capture.Count(ErrorLinePattern("ServerMediaSubsessionImpl", 0x80004003)), 1u);
}

TEST_F(FrameQueue, OversizedFrameIsRefusedAndQueuesNothing) {
    IServerMediaSubsession* track = MakeVideoTrack(0);
    ASSERT_EQ(Add(track, {1, 2}), S_OK);
    BYTE byte = 0;
    // 0xFFFFFFFF + 1 does not fit the 32-bit size; nothing is read or copied.
    EXPECT_EQ(track->AddFrame(&byte, 0xFFFFFFFFu, &byte, 1, 0), E_INVALIDARG);
    // The two sizes add up to 2^32, which wraps to 0 in 32 bits and would look like a legal empty
    // frame.
    EXPECT_EQ(track->AddFrame(&byte, 0x80000000u, &byte, 0x80000000u, 0), E_INVALIDARG);
    EXPECT_EQ(Info(track).mFrameQueued, 1);
    EXPECT_EQ(Info(track).mDataQueued, 2);
    // Sequence numbers go on without a gap.
    ASSERT_EQ(Add(track, {3}), S_OK);
    CQueuedFrame* next = Impl(track)->LookupFrame(1);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->mData[0], 3);
    tarpon::CFrameQueue::ReleaseFrame(next);
}

TEST_F(FrameQueue, ConcurrentProducersGetConsecutiveSequenceNumbersInTheirOwnOrder) {
    constexpr int kThreads = 4;
    constexpr uint32_t kFrames = 2000;
    // The limit equals the total of 8000 frames, so nothing is dropped and each sequence number
    // can be looked up afterwards.
    IServerMediaSubsession* track = MakeVideoTrack(kThreads * kFrames);
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
        producers.emplace_back([track, t] {
            for (uint32_t i = 0; i < kFrames; ++i) {
                // Sizes run from 5 to 54 bytes. Five is the least that holds the thread's tag byte
                // and the 4-byte counter.
                Bytes payload(5 + (i % 50), 0);
                // A NAL unit header first: bytes 00 00 01 would be read as
                // an Annex B start code and split.
                payload[0] = uint8_t(0x41 + t);
                std::memcpy(&payload[1], &i, 4);
                track->AddFrame(payload.data(), ULONG(payload.size()), nullptr, 0, 0);
            }
        });
    }
    for (std::thread& p : producers) p.join();

    auto impl = Impl(track);
    // Starting at -1 makes 0 the first counter accepted from each thread.
    std::vector<int64_t> lastSeen(kThreads, -1);
    for (uint64_t s = 0; s < uint64_t(kThreads) * kFrames; ++s) {
        CQueuedFrame* frame = impl->LookupFrame(s);
        ASSERT_NE(frame, nullptr);
        ASSERT_EQ(frame->mSequence, s);
        const int t = frame->mData[0] - 0x41;
        uint32_t i = 0;
        // The counter starts at offset 1, which need not be aligned for a uint32_t, so it is
        // copied out rather than read through a cast pointer.
        std::memcpy(&i, &frame->mData[1], 4);
        // These two checks end the test on a bad tag before t is used as an index into lastSeen.
        ASSERT_GE(t, 0);
        ASSERT_LT(t, kThreads);
        // Producers may interleave freely, but each one's counters must rise by exactly one, which
        // shows a lost, repeated or reordered frame.
        EXPECT_EQ(int64_t(i), lastSeen[t] + 1) << "thread " << t;
        EXPECT_EQ(frame->mSize, 5 + (i % 50));
        lastSeen[t] = i;
        tarpon::CFrameQueue::ReleaseFrame(frame);
    }
    EXPECT_EQ(impl->LookupFrame(uint64_t(kThreads) * kFrames), nullptr);
    EXPECT_EQ(Info(track).mFrameQueued, int32_t(kThreads * kFrames));
}

TEST_F(FrameQueue, AudioByteSwapAppliesToEachPartAndKeepsAnOddLastByte) {
    struct Case {
        LONG swap;
        Bytes data;
        Bytes extra;
        Bytes stored;
    };
    // Data and extra are swapped separately: {1, 2, 3} and {4, 5, 6} give 2 1 3 and 5 4 6, while
    // swapping the joined six bytes would give 2 1 4 3 6 5.
    const Case cases[] = {
        {1, {1, 2, 3, 4}, {}, {2, 1, 4, 3}},
        {0, {1, 2, 3, 4}, {}, {1, 2, 3, 4}},
        {1, {1, 2}, {3, 4}, {2, 1, 4, 3}},
        {1, {1, 2, 3}, {4, 5, 6}, {2, 1, 3, 5, 4, 6}},
        {1, {9}, {}, {9}},
    };
    for (const Case& c : cases) {
        // A new track for each case makes the oldest frame the one just added.
        IServerMediaSubsession* track = MakeAudioTrack(c.swap);
        Bytes data = c.data, extra = c.extra;
        ASSERT_EQ(track->AddFrame(data.data(), ULONG(data.size()), extra.data(), ULONG(extra.size()), 0), S_OK);
        CQueuedFrame* frame = Impl(track)->LookupOldestFrame();
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(Bytes(frame->mData, frame->mData + frame->mSize), c.stored);
        tarpon::CFrameQueue::ReleaseFrame(frame);
    }
}
