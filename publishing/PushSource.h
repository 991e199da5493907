// CPushSource: the frame source of one viewer of one published track.  It
// reads the track's queue by sequence number, independently of every other
// viewer, copies each frame into its reader's buffer and completes every
// delivery (or retries when nothing new is queued) from a task queued on the
// manager's scheduler, so a reader never sees a nested doGetNextFrame.  A new
// viewer's first frame is the track's choice (LookupStartFrame); the
// catch-up from there to the newest frame is paced by CCatchUpPacer, waiting
// in a delayed task of the library's scheduler.
//
// Created by the track kinds' createNewStreamSource and closed by the library
// (Medium::close), both on the loop thread, which is the only thread it runs on.
#pragma once

#include <liveMedia.hh>

#include <cstdint>

#include "../core/MyTaskScheduler.h"
#include "CatchUpPacer.h"

namespace tarpon {

class CServerMediaSubsession;
struct CQueuedFrame;

// Serialises the DeviceSource base's process-wide instance count and event
// trigger, which the loop threads of several managers would otherwise change
// at once.  Held from before the base is built until after it is destroyed.
class DeviceSourceGuard {
protected:
    DeviceSourceGuard();
    ~DeviceSourceGuard();
    static void Unlock();
};

class CPushSource : private DeviceSourceGuard, public DeviceSource {
public:
    // owner is borrowed; the source holds a reference on it while it exists.
    static CPushSource* createNew(UsageEnvironment& env, CServerMediaSubsession* owner);

    // Whether the frame delivered last was the last NAL unit of an H.264
    // access unit (its RTP packet carries the marker bit).
    bool LastEndedAccessUnit() const { return mLastEndsAccessUnit; }

protected:
    CPushSource(UsageEnvironment& env, CServerMediaSubsession* owner);
    ~CPushSource() override;

    void doGetNextFrame() override;
    // Withdraws the pending task, so that a later restart of reading starts
    // exactly one new chain of tasks.
    void doStopGettingFrames() override;

private:
    // Both keep the source alive by being withdrawn when it is destroyed.
    static void DeliverTask(void* clientData);
    static void RetryTask(void* clientData);
    CMyTaskScheduler& Scheduler();
    void Queue(TaskFunc* proc);
    void WithdrawPendingTask();

    CServerMediaSubsession* mOwner;  // one reference held (AddRef in the constructor)
    bool mFirst = true;
    uint64_t mLastSequence = 0;
    QueuedTaskToken mPendingTask;  // the task posted last; it may have run already
    bool mTaskQueued = false;      // whether mPendingTask is still waiting in the queue
    bool mDelivering = false;      // whether that task is a delivery
    // Reading position before the pending delivery, to go back to when the
    // delivery is withdrawn, so that a restart does not skip its frame.
    bool mFirstBefore = true;
    uint64_t mLastSequenceBefore = 0;
    bool mLastEndsAccessUnit = false;

    // Catch-up pacing: a frame not yet due is released again and asked for
    // once it is, from a delayed task of the library's scheduler.
    bool PaceCatchUp(CQueuedFrame* frame);  // true when it waits
    void CancelPacedRetry();
    static void PacedRetryTask(void* clientData);
    CCatchUpPacer mPacer;
    TaskToken mPacedRetry = nullptr;  // the delayed task while one is pending
    bool mCaughtUp = false;           // found nothing newer once: no more pacing
    static constexpr uint64_t kMinPacingHeadroom = 32;  // frames
};

}  // namespace tarpon
