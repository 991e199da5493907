// A viewer's push source: reads the track's queue by sequence number, parks when caught up.
#include "PushSource.h"

#include <cstring>

#include "ServerMediaSubsessionImpl.h"

namespace tarpon {

CPushSource* CPushSource::createNew(UsageEnvironment& env, CServerMediaSubsession* owner) {
    return new CPushSource(env, owner);
}

CPushSource::CPushSource(UsageEnvironment& env, CServerMediaSubsession* owner) : FramedSource(env), mOwner(owner) {
    mReadyItem.proc = &ReadyTask;
    mReadyItem.clientData = this;
    mWaiter.readyItem = &mReadyItem;
    mOwner->AddRef();
    mOwner->mNumClients.fetch_add(1);
}

CPushSource::~CPushSource() {
    // Neither a delivery nor a wake-up may reach a destroyed source.
    Scheduler().CancelReady(&mReadyItem);
    mOwner->LeaveWaiters(&mWaiter);
    mOwner->mNumClients.fetch_sub(1);
    mOwner->Release();
}

CMyTaskScheduler& CPushSource::Scheduler() { return static_cast<CMyTaskScheduler&>(envir().taskScheduler()); }

void CPushSource::Withdraw() {
    Scheduler().CancelReady(&mReadyItem);
    mOwner->LeaveWaiters(&mWaiter);
    if (mDelivering) {
        mFirst = mFirstBefore;
        mLastSequence = mLastSequenceBefore;
        mDelivering = false;
    }
}

void CPushSource::doGetNextFrame() {
    // A reader that restarts without stopping first must not wait twice.
    Withdraw();
    Read(false);
}

void CPushSource::doStopGettingFrames() { Withdraw(); }

void CPushSource::Read(bool announceNow) {
    CQueuedFrame* frame = nullptr;
    for (;;) {
        frame = mFirst ? mOwner->LookupOldestFrame() : mOwner->LookupFrame(mLastSequence + 1);
        if (frame != nullptr) break;
        // Parks unless a frame came in since the lookup; AddFrame wakes it.
        if (mOwner->WaitForFrame(&mWaiter, mFirst, mLastSequence + 1)) return;
    }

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
    CServerMediaSubsession::ReleaseFrame(frame);
    if (announceNow) {
        FramedSource::afterGetting(this);
        return;
    }
    mDelivering = true;
    Scheduler().PostReady(&mReadyItem);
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

}  // namespace tarpon
