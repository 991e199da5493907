#include "PushSource.h"

#include <chrono>
#include <cstring>
#include <mutex>

#include "ServerMediaSubsessionImpl.h"

namespace tarpon {

namespace {

std::mutex gDeviceSourceLock;  // guards the DeviceSource base's static members

}  // namespace

DeviceSourceGuard::DeviceSourceGuard() { gDeviceSourceLock.lock(); }
DeviceSourceGuard::~DeviceSourceGuard() { gDeviceSourceLock.unlock(); }
void DeviceSourceGuard::Unlock() { gDeviceSourceLock.unlock(); }

CPushSource* CPushSource::createNew(UsageEnvironment& env, CServerMediaSubsession* owner) {
    return new CPushSource(env, owner);
}

CPushSource::CPushSource(UsageEnvironment& env, CServerMediaSubsession* owner)
    : DeviceSource(env, DeviceParameters()), mOwner(owner) {
    Unlock();
    mOwner->AddRef();
    mOwner->mNumClients.fetch_add(1);
}

CPushSource::~CPushSource() {
    // A task of ours still queued must never run on a destroyed source.
    Scheduler().UnscheduleTask(mPendingTask);
    CancelPacedRetry();
    mOwner->mNumClients.fetch_sub(1);
    mOwner->Release();
    // The DeviceSource base is destroyed next, then the guard's destructor
    // unlocks: lock now.
    gDeviceSourceLock.lock();
}

CMyTaskScheduler& CPushSource::Scheduler() { return static_cast<CMyTaskScheduler&>(envir().taskScheduler()); }

void CPushSource::Queue(TaskFunc* proc) {
    mPendingTask = Scheduler().ScheduleTask(proc, this);
    mTaskQueued = true;
}

void CPushSource::WithdrawPendingTask() {
    CancelPacedRetry();
    if (!mTaskQueued) return;
    Scheduler().UnscheduleTask(mPendingTask);
    mPendingTask = QueuedTaskToken();
    mTaskQueued = false;
    if (mDelivering) {
        mFirst = mFirstBefore;
        mLastSequence = mLastSequenceBefore;
        mDelivering = false;
    }
}

void CPushSource::doGetNextFrame() {
    // A reader that restarts without stopping first must not add a second chain.
    WithdrawPendingTask();

    CQueuedFrame* frame = nullptr;
    if (mFirst) {
        frame = mOwner->LookupStartFrame();
    } else {
        frame = mOwner->LookupFrame(mLastSequence + 1);
    }
    if (frame == nullptr) {
        if (!mFirst) mCaughtUp = true;  // nothing newer: the catch-up is over
        mDelivering = false;
        Queue(&RetryTask);
        return;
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
    CServerMediaSubsession::ReleaseFrame(frame);
    mDelivering = true;
    Queue(&DeliverTask);
}

void CPushSource::doStopGettingFrames() { WithdrawPendingTask(); }

void CPushSource::DeliverTask(void* clientData) {
    auto* self = static_cast<CPushSource*>(clientData);
    self->mTaskQueued = false;
    self->mDelivering = false;
    FramedSource::afterGetting(self);
}

void CPushSource::RetryTask(void* clientData) {
    auto* self = static_cast<CPushSource*>(clientData);
    self->mTaskQueued = false;
    self->doGetNextFrame();
}

// ---- Catch-up pacing ----

bool CPushSource::PaceCatchUp(CQueuedFrame* frame) {
    // Only the catch-up from the start frame is paced, and never so that it
    // costs a frame: a reader near the queue's oldest end (any reader of a
    // small queue) goes as fast as it is read, since a burst of AddFrame
    // calls could otherwise drop what it waits to read.
    if (mCaughtUp || mOwner->Headroom(frame->mSequence) < kMinPacingHeadroom) return false;
    const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    const int64_t wait = mPacer.WaitBefore(frame->mQueuedAt, now);
    if (wait <= 0) return false;
    CServerMediaSubsession::ReleaseFrame(frame);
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
    self->doGetNextFrame();
}

}  // namespace tarpon
