#include "PushSource.h"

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
        frame = mOwner->LookupOldestFrame();
    } else {
        frame = mOwner->LookupFrame(mLastSequence + 1);
    }
    if (frame == nullptr) {
        mDelivering = false;
        Queue(&RetryTask);
        return;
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

}  // namespace tarpon
