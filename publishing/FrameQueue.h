// CFrameQueue: the frame queue of one published track, and CQueuedFrame, one
// frame of it.  AddFrame appends each unit with the next sequence number and
// drops the oldest beyond the limit; every viewer's push source reads the
// frames by sequence number at its own pace, and parks on the queue's waiter
// list once it has caught up.  The lookups of a new viewer's first frame
// (the newest keyframe, the first frame at a time) are here because they look
// at the queue under its lock; which of them a viewer gets is the track's
// start mode (TrackStart.cpp).
//
// Owned by its track (a member of CServerMediaSubsession), which sets the
// limit and the copy routine before the host gets the track.  Add runs on the
// host's threads; the lookups, parking and wake-ups on the loop thread; the
// statistics on any thread.  The queue knows no loop: Add tells its caller
// when parked waiters want waking, and the track posts the loop work that
// calls WakeWaiters.  Waiters of other loops than the track's (FrameWaiter::
// loop) are the exception: each such loop gets a list and a wake-up of its
// own, which Add posts to that loop itself.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include <tarpon/WinTypes.h>

#include "core/Loop.h"
#include "core/LoopItem.h"
#include "publishing/FrameWaiter.h"

namespace tarpon {

class CLoop;
class CLiveEdgeFanOut;

// One AddFrame call's bytes, shared by the queue and the push sources reading
// it: each holder owns one reference.  Freed only by ReleaseFrame, by
// whichever holder drops the count to zero.
struct CQueuedFrame {
    std::atomic<int32_t> mRefCount{0};
    // Borrowed: the statistics of the queue that made the frame, which
    // outlives it.
    std::atomic<int32_t>* mDataQueuedCounter = nullptr;
    std::atomic<int32_t>* mFrameQueuedCounter = nullptr;
    uint8_t* mData = nullptr;  // owns (new[]); data followed by extra data
    uint32_t mSize = 0;
    struct timeval mPresentationTime = {0, 0};
    uint64_t mSequence = 0;
    uint8_t mFlags = 0;     // CQueuedFrame::k... bits, set before the frame is queued
    int64_t mQueuedAt = 0;  // steady clock, microseconds, when AddFrame queued it

    // What the track's kind learnt of the unit as it was queued (CTrackKind).
    // A unit a decoder can start from: it begins a picture that needs no
    // earlier one (an H.264 IDR picture, an H.265 IRAP picture, an MPEG-4
    // I-VOP or a frame with its VOS/VOL header).
    static constexpr uint8_t kStartsPicture = 1;
    // A parameter set (or configuration header) that the decoder needs before
    // the picture after it.
    static constexpr uint8_t kParameterSet = 2;
    // Another unit that belongs to the picture after it (SEI, a delimiter):
    // a viewer that starts at that picture gets it too.
    static constexpr uint8_t kPrecedesPicture = 4;
    // The last unit of an access unit: its last RTP packet carries the
    // marker bit.
    static constexpr uint8_t kEndsAccessUnit = 8;
};

class CFrameQueue {
public:
    using CopyRoutine = void (*)(uint8_t* destination, const uint8_t* source, size_t length);

    static constexpr uint32_t kDefaultMaxQueued = 128;
    // About five seconds of a 50 Mbit/s stream.
    static constexpr uint32_t kDefaultMaxQueuedBytes = 32u << 20;

    CFrameQueue();
    // Releases the queue's reference on every frame still queued, and
    // withdraws the wake-ups of other loops (waiting for each of those loops
    // to be between steps: no such loop may wait for the caller's thread).
    ~CFrameQueue();
    CFrameQueue(const CFrameQueue&) = delete;
    CFrameQueue& operator=(const CFrameQueue&) = delete;

    // Set-up, before the host gets the track.  The queue keeps maxQueued + 1
    // frames at most; copy moves the host's bytes into a frame.
    void SetLimit(uint32_t maxQueued) { mMaxQueued = maxQueued; }
    void SetCopyRoutine(CopyRoutine copy) { mCopyRoutine = copy; }
    // Any thread, applies from the next Add: the oldest frames are dropped
    // while the queue holds more than maxBytes (0: no byte bound), the
    // newest frame always kept.
    void SetByteLimit(uint32_t maxBytes) { mMaxBytes.store(maxBytes); }
    uint32_t ByteLimit() const { return mMaxBytes.load(); }

    // Host thread.  Queues one frame: the bytes of data and then of extra,
    // with the given presentation time and CQueuedFrame flags.  Throws
    // ComError when out of memory before the queue step and returns
    // E_OUTOFMEMORY, with the queue as it was, when out of it at that step.
    // *wake becomes true when parked waiters want a wake-up (one at a time:
    // not again until WakeWaiters has run).
    HRESULT Add(const uint8_t* data, ULONG dataLen, const uint8_t* extraData, ULONG extraDataLen,
        const struct timeval& presentationTime, uint8_t flags, bool* wake);

    // Any thread: the frames and bytes held by the queue or by its readers.
    int32_t FramesQueued() const { return mFrameQueued.load(); }
    int32_t BytesQueued() const { return mDataQueued.load(); }
    // Any thread: the push sources that read the queue; each counts itself
    // in and out (loop thread).
    int32_t Readers() const { return mReaders.load(); }
    void CountReader(int32_t change) { mReaders.fetch_add(change); }

    // ---- Loop thread (the push sources and the track's start choice) ----
    // Each hands over one reference on a frame to the caller (given back
    // with ReleaseFrame), or returns null.
    CQueuedFrame* LookupOldestFrame();
    CQueuedFrame* LookupNewestFrame();
    // The frame of this sequence number, or the oldest when it was dropped.
    CQueuedFrame* LookupFrame(uint64_t wanted);
    // The frame where a new video viewer starts: the newest that starts a
    // picture (backed over the parameter sets and other units queued right
    // before it for that picture), else the oldest; null when the queue is
    // empty.
    CQueuedFrame* LookupVideoStartFrame();
    // The first frame at or after `time`, or null.
    CQueuedFrame* LookupFrameAtOrAfter(const struct timeval& time);
    static void ReleaseFrame(CQueuedFrame* frame);
    // The sequence number the next queued frame will get.
    uint64_t NextSequence();
    // How many frames the queue may still drop before the frame of this
    // sequence number (0 when it is the oldest queued or already dropped).
    uint64_t Headroom(uint64_t sequence);
    // Parks waiter (borrowed: the caller's, linked until it is woken or
    // leaves; called on waiter->loop's thread, or the track's when that is
    // null) until Add queues a frame, unless one has been queued since
    // NextSequence() gave seenNext: then returns false and parks nothing.
    // Throws ComError (E_OUTOFMEMORY) when a waiter's loop finds no room.
    bool WaitForFrame(FrameWaiter* waiter, uint64_t seenNext);
    // Unparks waiter if parked.
    void LeaveWaiters(FrameWaiter* waiter);
    // The wake-up: hands every parked waiter's ready item to loop's ready
    // list (the loop thread's own, so no lock of the loop's is taken).
    void WakeWaiters(CLoop& loop);

    // The live-edge fan-out of the viewers on loop, another loop than the
    // track's (the track's own is CServerMediaSubsession::LiveEdge), made on
    // first use.  loop's thread only; borrowed: it lasts as long as the
    // queue.  Null past kMaxOtherLoops.
    CLiveEdgeFanOut* OtherLoopFanOut(CLoop& loop);

    // The most loops other than the track's whose viewers may wait here.
    static constexpr size_t kMaxOtherLoops = 64;

private:
    // The parked waiters of one other loop, and the loop work that hands
    // them to that loop's ready list.  Owned by the queue until it goes;
    // never removed before, so Add may post one after releasing mLock.
    struct OtherLoopWaiters {
        CFrameQueue* queue = nullptr;
        LoopRef loop;             // owns one reference: the wake-up is withdrawn there
        FrameWaiter head;         // list head (each waiter borrowed)
        bool wakePosted = false;  // guarded by the queue's mLock
        LoopItem wake;
        // Owned; made and destroyed on loop's thread (destroyed by the
        // queue's destructor there).
        std::unique_ptr<CLiveEdgeFanOut> fanOut;
    };
    static void WakeOtherLoop(void* group);
    OtherLoopWaiters* OtherLoopGroup(CLoop* loop);  // under mLock; null past kMaxOtherLoops

    std::atomic<int32_t> mDataQueued{0};
    std::atomic<int32_t> mFrameQueued{0};
    std::atomic<int32_t> mReaders{0};

    std::mutex mLock;                  // guards mQueue, mQueueBytes, mNextSequence, the waiter list and mWakePosted
    std::deque<CQueuedFrame*> mQueue;  // owns one reference on each frame
    uint64_t mNextSequence = 0;
    uint64_t mQueueBytes = 0;  // the bytes of the frames in mQueue
    FrameWaiter mWaiters;      // list head of the parked push sources (each borrowed)
    bool mWakePosted = false;  // Add has asked for a wake-up that has not yet taken the list
    std::vector<std::unique_ptr<OtherLoopWaiters>> mOtherLoops;  // guarded by mLock (the list; see the struct)

    uint32_t mMaxQueued = kDefaultMaxQueued;  // set before the host gets the track
    std::atomic<uint32_t> mMaxBytes{kDefaultMaxQueuedBytes};
    CopyRoutine mCopyRoutine;  // set before the host gets the track
};

}  // namespace tarpon
