// A track's frame queue: appending and dropping, lookups by sequence number and start, parked readers.
#include "publishing/FrameQueue.h"

#include <chrono>
#include <cstring>
#include <new>

#include "core/ComError.h"
#include "core/Loop.h"
#include "publishing/LiveEdgeFanOut.h"

namespace tarpon {

namespace {

// The queue's error lines name "ServerMediaSubsessionImpl", the track's: a
// fixed text of the module's message list that hosts match.
constexpr char kSourceFile[] = "ServerMediaSubsessionImpl";

void PlainCopy(uint8_t* destination, const uint8_t* source, size_t length) {
    if (length != 0) std::memcpy(destination, source, length);
}

bool Before(const struct timeval& a, const struct timeval& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec < b.tv_usec);
}

}  // namespace

CFrameQueue::CFrameQueue() : mCopyRoutine(&PlainCopy) { mWaiters.next = mWaiters.prev = &mWaiters; }

CFrameQueue::~CFrameQueue() {
    // No waiter is left (each belongs to a push source, which holds the
    // track), but a wake-up may still wait on its loop.
    for (auto& group : mOtherLoops) {
        group->loop->RunOnLoop(
            [](void* item) {
                auto* g = static_cast<OtherLoopWaiters*>(item);
                g->fanOut.reset();
                g->loop->CancelWork(&g->wake);
            },
            group.get());
    }
    std::lock_guard<std::mutex> lock(mLock);
    for (CQueuedFrame* frame : mQueue) ReleaseFrame(frame);
    mQueue.clear();
}

CFrameQueue::OtherLoopWaiters* CFrameQueue::OtherLoopGroup(CLoop* loop) {
    for (auto& group : mOtherLoops) {
        if (group->loop.Get() == loop) return group.get();
    }
    if (mOtherLoops.size() >= kMaxOtherLoops) return nullptr;
    auto group = std::make_unique<OtherLoopWaiters>();
    group->queue = this;
    group->loop = loop;
    group->head.next = group->head.prev = &group->head;
    group->wake.proc = &WakeOtherLoop;
    group->wake.clientData = group.get();
    mOtherLoops.push_back(std::move(group));
    return mOtherLoops.back().get();
}

CLiveEdgeFanOut* CFrameQueue::OtherLoopFanOut(CLoop& loop) {
    OtherLoopWaiters* group = nullptr;
    {
        std::lock_guard<std::mutex> lock(mLock);
        group = OtherLoopGroup(&loop);
    }
    if (group == nullptr) return nullptr;
    // Only loop's thread touches its group's fan-out.
    if (group->fanOut == nullptr) {
        group->fanOut = std::make_unique<CLiveEdgeFanOut>(*this, loop);
        group->fanOut->WaitOnItsLoop();
    }
    return group->fanOut.get();
}

void CFrameQueue::WakeOtherLoop(void* item) {
    auto* group = static_cast<OtherLoopWaiters*>(item);
    std::lock_guard<std::mutex> lock(group->queue->mLock);
    group->wakePosted = false;
    FrameWaiter& head = group->head;
    while (head.next != &head) {
        FrameWaiter* waiter = head.next;
        head.next = waiter->next;
        waiter->next->prev = &head;
        waiter->next = waiter->prev = nullptr;
        waiter->parked = false;
        group->loop->PostReady(waiter->readyItem);
    }
}

HRESULT CFrameQueue::Add(const uint8_t* data, ULONG dataLen, const uint8_t* extraData, ULONG extraDataLen,
    const struct timeval& presentationTime, uint8_t flags, bool* wake) {
    *wake = false;
    const uint64_t total = uint64_t(dataLen) + uint64_t(extraDataLen);
    // Everything up to the queue step is done without mLock.
    uint8_t* bytes = new (std::nothrow) uint8_t[total == 0 ? 1 : total];
    CHECK_HR(bytes != nullptr ? S_OK : E_OUTOFMEMORY);
    auto* frame = new (std::nothrow) CQueuedFrame();
    if (frame == nullptr) delete[] bytes;
    CHECK_HR(frame != nullptr ? S_OK : E_OUTOFMEMORY);
    frame->mData = bytes;
    frame->mSize = uint32_t(total);
    frame->mDataQueuedCounter = &mDataQueued;
    frame->mFrameQueuedCounter = &mFrameQueued;
    mCopyRoutine(frame->mData, data, dataLen);
    if (extraDataLen != 0) mCopyRoutine(frame->mData + dataLen, extraData, extraDataLen);
    frame->mPresentationTime = presentationTime;
    frame->mFlags = flags;
    frame->mQueuedAt =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();

    mFrameQueued.fetch_add(1);
    mDataQueued.fetch_add(int32_t(frame->mSize));
    frame->mRefCount.fetch_add(1);

    OtherLoopWaiters* toWake[kMaxOtherLoops];
    size_t wakeCount = 0;
    {
        std::lock_guard<std::mutex> lock(mLock);
        // The append comes first because it is the one step that can fail;
        // testing for more than mMaxQueued + 1 entries after it drops what a
        // test for more than mMaxQueued before it would.
        try {
            mQueue.push_back(frame);
        } catch (const std::bad_alloc&) {
            ReleaseFrame(frame);  // the queue and the sequence numbers are as they were
            return E_OUTOFMEMORY;
        }
        frame->mSequence = mNextSequence++;
        mQueueBytes += frame->mSize;
        const uint64_t maxBytes = mMaxBytes.load();
        while (
            mQueue.size() > size_t(mMaxQueued) + 1 || (maxBytes != 0 && mQueueBytes > maxBytes && mQueue.size() > 1)) {
            mQueueBytes -= mQueue.front()->mSize;
            ReleaseFrame(mQueue.front());
            mQueue.pop_front();
        }
        *wake = mWaiters.next != &mWaiters && !mWakePosted;
        if (*wake) mWakePosted = true;
        for (auto& group : mOtherLoops) {
            if (group->head.next == &group->head || group->wakePosted) continue;
            group->wakePosted = true;
            toWake[wakeCount++] = group.get();
        }
    }
    // Posted outside mLock: the loop's work list has a lock of its own.
    for (size_t i = 0; i < wakeCount; ++i) toWake[i]->loop->PostWork(&toWake[i]->wake);
    return S_OK;
}

CQueuedFrame* CFrameQueue::LookupOldestFrame() {
    std::lock_guard<std::mutex> lock(mLock);
    if (mQueue.empty()) return nullptr;
    CQueuedFrame* frame = mQueue.front();
    frame->mRefCount.fetch_add(1);
    return frame;
}

CQueuedFrame* CFrameQueue::LookupFrame(uint64_t wanted) {
    std::lock_guard<std::mutex> lock(mLock);
    const int64_t next = int64_t(mNextSequence);
    const int64_t first = next - int64_t(mQueue.size());
    const int64_t w = int64_t(wanted);
    CQueuedFrame* frame = nullptr;
    if (w < first) {
        if (mQueue.empty()) return nullptr;
        frame = mQueue.front();
    } else if (w >= next) {
        return nullptr;
    } else {
        frame = mQueue[size_t(w - first)];
    }
    frame->mRefCount.fetch_add(1);
    return frame;
}

CQueuedFrame* CFrameQueue::LookupVideoStartFrame() {
    std::lock_guard<std::mutex> lock(mLock);
    if (mQueue.empty()) return nullptr;
    size_t start = 0;  // the oldest when no frame starts decoding
    for (size_t i = mQueue.size(); i-- > 0;) {
        if ((mQueue[i]->mFlags & CQueuedFrame::kStartsPicture) == 0) continue;
        // Back over the parameter sets, SEI and delimiters queued right
        // before the picture, which the decoder needs first.
        constexpr uint8_t kLeading = CQueuedFrame::kParameterSet | CQueuedFrame::kPrecedesPicture;
        size_t j = i;
        while (j > 0 && (mQueue[j - 1]->mFlags & kLeading) != 0) --j;
        start = j;
        break;
    }
    CQueuedFrame* frame = mQueue[start];
    frame->mRefCount.fetch_add(1);
    return frame;
}

CQueuedFrame* CFrameQueue::LookupFrameAtOrAfter(const struct timeval& time) {
    std::lock_guard<std::mutex> lock(mLock);
    for (CQueuedFrame* frame : mQueue) {
        if (Before(frame->mPresentationTime, time)) continue;
        frame->mRefCount.fetch_add(1);
        return frame;
    }
    return nullptr;
}

CQueuedFrame* CFrameQueue::LookupNewestFrame() {
    std::lock_guard<std::mutex> lock(mLock);
    if (mQueue.empty()) return nullptr;
    CQueuedFrame* frame = mQueue.back();
    frame->mRefCount.fetch_add(1);
    return frame;
}

uint64_t CFrameQueue::Headroom(uint64_t sequence) {
    std::lock_guard<std::mutex> lock(mLock);
    const uint64_t front = mNextSequence - mQueue.size();
    return sequence > front ? sequence - front : 0;
}

uint64_t CFrameQueue::NextSequence() {
    std::lock_guard<std::mutex> lock(mLock);
    return mNextSequence;
}

bool CFrameQueue::WaitForFrame(FrameWaiter* waiter, uint64_t seenNext) {
    std::lock_guard<std::mutex> lock(mLock);
    if (mNextSequence != seenNext) return false;
    if (!waiter->parked) {
        FrameWaiter* head = &mWaiters;
        if (waiter->loop != nullptr) {
            // Out of room only past the loops a server may make.
            OtherLoopWaiters* group = OtherLoopGroup(waiter->loop);
            CHECK_HR(group != nullptr ? S_OK : E_OUTOFMEMORY);
            head = &group->head;
        }
        waiter->prev = head->prev;
        waiter->next = head;
        head->prev->next = waiter;
        head->prev = waiter;
        waiter->parked = true;
    }
    return true;
}

void CFrameQueue::LeaveWaiters(FrameWaiter* waiter) {
    std::lock_guard<std::mutex> lock(mLock);
    if (!waiter->parked) return;
    waiter->prev->next = waiter->next;
    waiter->next->prev = waiter->prev;
    waiter->next = waiter->prev = nullptr;
    waiter->parked = false;
}

void CFrameQueue::WakeWaiters(CLoop& loop) {
    std::lock_guard<std::mutex> lock(mLock);
    mWakePosted = false;
    while (mWaiters.next != &mWaiters) {
        FrameWaiter* waiter = mWaiters.next;
        mWaiters.next = waiter->next;
        waiter->next->prev = &mWaiters;
        waiter->next = waiter->prev = nullptr;
        waiter->parked = false;
        // The ready list is the loop thread's own; no lock of the loop's.
        loop.PostReady(waiter->readyItem);
    }
}

void CFrameQueue::ReleaseFrame(CQueuedFrame* frame) {
    if (frame->mRefCount.fetch_sub(1) != 1) return;
    delete[] frame->mData;
    frame->mFrameQueuedCounter->fetch_sub(1);
    frame->mDataQueuedCounter->fetch_add(-int32_t(frame->mSize));
    delete frame;
}

}  // namespace tarpon
