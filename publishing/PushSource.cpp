// A viewer's push source: reads the track's queue by sequence number, parks when caught up.
#include "publishing/PushSource.h"

#include <chrono>
#include <cstring>

#include "core/ComError.h"
#include "core/Loop.h"
#include "core/PostedFunction.h"
#include "platform/PageRelease.h"
#include "publishing/FrameQueue.h"
#include "publishing/LiveEdgeFanOut.h"
#include "publishing/ServerMediaSubsessionImpl.h"
#include "publishing/SharedPacketSink.h"

namespace tarpon {

CPushSource* CPushSource::createNew(UsageEnvironment& env, CServerMediaSubsession* owner) {
    return new CPushSource(env, owner);
}

namespace {

// The loop that runs env: the track's, or another loop of a server that
// spreads its viewers (the source is made on that loop's thread).
CLoop& LoopOf(UsageEnvironment& env, CServerMediaSubsession* owner) {
    CLoop* current = CLoop::Current();
    if (current != nullptr && current != &owner->Loop() && current->Runs(env)) return *current;
    return owner->Loop();
}

}  // namespace

CPushSource::CPushSource(UsageEnvironment& env, CServerMediaSubsession* owner)
    : FramedSource(env), mOwner(owner), mQueue(owner->Queue()), mLoop(LoopOf(env, owner)) {
    mReadyItem.proc = &ReadyTask;
    mReadyItem.clientData = this;
    mWaiter.readyItem = &mReadyItem;
    if (&mLoop != &owner->Loop()) mWaiter.loop = &mLoop;
    mOwner->AddLibraryRef();
    mQueue.CountReader(1);
}

CPushSource::~CPushSource() {
    // Neither a delivery nor a wake-up may reach a destroyed source.
    LeaveLiveEdge();
    mLoop.CancelReady(&mReadyItem);
    mQueue.LeaveWaiters(&mWaiter);
    CancelPacedRetry();
    mQueue.CountReader(-1);
    if (mWaiter.loop == nullptr) {
        mOwner->ReleaseLibraryRef();
        return;
    }
    // On another loop the reference goes back on the track's own: the last
    // one closes the track's library objects there and waits for it, and
    // that loop may be waiting for this one.  A stopped loop refuses the
    // task; nothing waits on it then.
    CServerMediaSubsession* owner = mOwner;
    if (!PostFunction(owner->Loop(), [owner] { owner->ReleaseLibraryRef(); })) owner->ReleaseLibraryRef();
}

void CPushSource::Withdraw() {
    LeaveLiveEdge();
    CancelPacedRetry();
    mLoop.CancelReady(&mReadyItem);
    mQueue.LeaveWaiters(&mWaiter);
    if (mDelivering) {
        mFirst = mFirstBefore;
        mLastSequence = mLastSequenceBefore;
        mDelivering = false;
    }
}

void CPushSource::doGetNextFrame() try {
    // A reader that restarts without stopping first must not wait twice.
    Withdraw();
    Read(false);
}
TARPON_GUARD_CATCH("CPushSource::doGetNextFrame")

void CPushSource::doStopGettingFrames() try { Withdraw(); }
TARPON_GUARD_CATCH("CPushSource::doStopGettingFrames")

void CPushSource::Read(bool announceNow) {
    TARPON_DCHECK_ON_LOOP(&mLoop);
    CQueuedFrame* frame = nullptr;
    for (;;) {
        const uint64_t seenNext = mQueue.NextSequence();
        frame = mFirst ? mOwner->LookupStartFrame(mMadeFor) : mQueue.LookupFrame(mLastSequence + 1);
        if (frame != nullptr) break;
        if (!mFirst) mCaughtUp = true;  // nothing newer: the catch-up is over
        if (!mFirst && JoinLiveEdge()) return;
        // Parks unless a frame came in since the lookup; AddFrame wakes it.
        if (mQueue.WaitForFrame(&mWaiter, seenNext)) return;
    }
    if (PaceCatchUp(frame)) return;

    if (frame->mSize > fMaxSize) {
        fFrameSize = fMaxSize;
        fNumTruncatedBytes = frame->mSize - fMaxSize;
    } else {
        fFrameSize = frame->mSize;
        fNumTruncatedBytes = 0;
    }
    fPresentationTime = frame->mPresentationTime;
    fDurationInMicroseconds = 0;
    if (fFrameSize != 0) std::memcpy(fTo, frame->mData, fFrameSize);
    mFirstBefore = mFirst;
    mLastSequenceBefore = mLastSequence;
    mFirst = false;
    mLastSequence = frame->mSequence;
    mLastEndsAccessUnit = (frame->mFlags & CQueuedFrame::kEndsAccessUnit) != 0;
    mRestAfterStall = false;
    CFrameQueue::ReleaseFrame(frame);
    if (announceNow) {
        FramedSource::afterGetting(this);
        return;
    }
    mDelivering = true;
    mLoop.PostReady(&mReadyItem);
}

void CPushSource::ReadyTask(void* clientData) {
    auto* self = static_cast<CPushSource*>(clientData);
    if (self->mDelivering) {
        self->mDelivering = false;
        FramedSource::afterGetting(self);
        return;
    }
    self->Read(true);
}

// ---- The live edge ----

bool CPushSource::JoinLiveEdge() {
    if (mSink == nullptr || mRestAfterStall || !mSink->TakesSharedPackets()) return false;
    CLiveEdgeFanOut* fanOut = LiveEdge();
    if (fanOut == nullptr || !fanOut->Join(this, mLastSequence + 1)) return false;
    mAtLiveEdge = true;
    GiveBackBuffer();
    return true;
}

void CPushSource::GiveBackBuffer() {
    // A viewer's reader buffer is as large as the biggest frame the manager
    // allows (megabytes): the keyframe its catch-up started from left tens
    // of kilobytes of it resident, and the allocator hands the same memory
    // from viewer to viewer, so a new viewer's buffer also holds the pages
    // earlier viewers touched.  Across thousands of viewers, or hours of
    // viewers coming and going, that is most of the server's memory, for a
    // buffer the fan-out never reads.  The reader's request stays open, so
    // [fTo, fTo + fMaxSize) is this source's to write and nothing in it is
    // read before the next copy; its pages come back zeroed if they are used
    // again.
    ReleaseWholePages(fTo, fMaxSize);
}

CLiveEdgeFanOut* CPushSource::LiveEdge() {
    // The track's own on its loop; on another loop, the queue's for that loop.
    return mWaiter.loop == nullptr ? mOwner->LiveEdge() : mQueue.OtherLoopFanOut(mLoop);
}

void CPushSource::LeaveLiveEdge() {
    if (!mAtLiveEdge) return;
    mAtLiveEdge = false;
    if (CLiveEdgeFanOut* fanOut = LiveEdge()) fanOut->Leave(this);
}

void CPushSource::HandBack(bool stalled) {
    mAtLiveEdge = false;
    mRestAfterStall = stalled;
    mDelivering = false;
    mLoop.PostReady(&mReadyItem);
}

// ---- Catch-up pacing ----

bool CPushSource::PaceCatchUp(CQueuedFrame* frame) {
    // Only the catch-up from the start frame is paced, and never so that it
    // costs a frame: a reader near the queue's oldest end (any reader of a
    // small queue) goes as fast as it is read, since a burst of AddFrame
    // calls could otherwise drop what it waits to read.
    if (mCaughtUp || mQueue.Headroom(frame->mSequence) < kMinPacingHeadroom) return false;
    const int64_t now =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    const int64_t wait = mPacer.WaitBefore(frame->mQueuedAt, now);
    if (wait <= 0) return false;
    CFrameQueue::ReleaseFrame(frame);
    mDelivering = false;
    mPacedRetry = envir().taskScheduler().scheduleDelayedTask(wait, &PacedRetryTask, this);
    return true;
}

void CPushSource::CancelPacedRetry() {
    if (mPacedRetry != nullptr) envir().taskScheduler().unscheduleDelayedTask(mPacedRetry);
}

void CPushSource::PacedRetryTask(void* clientData) {
    auto* self = static_cast<CPushSource*>(clientData);
    self->mPacedRetry = nullptr;
    self->Read(true);
}

}  // namespace tarpon
