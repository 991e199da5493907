// CMyTaskScheduler: the LIVE555 task scheduler of one loop, and the owner of
// that loop's thread.  It composes the loop's pieces: the epoll reactor
// (descriptors and the wake-up, core/EpollReactor.h), the host task queue
// (core/HostTaskQueue.h), the loop work posted from any thread
// (core/LoopWorkList.h), the ready list (core/ReadyList.h) and the library's
// tasks of no delay on it (core/ImmediateTasks.h), and runs every piece of
// work through one dispatch guard.  The library's own delay queue keeps the
// delayed tasks.  What each kind of posted work may expect is written once,
// at the top of core/Loop.h; components reach the scheduler only through
// CLoop.
//
// Created by CLoop (one each) on the host thread.  StartThread and
// StopThread are called from the host thread, never from the loop thread.
// ScheduleTask, ScheduleCall, UnscheduleTask, PostLoopWork, CancelLoopWork
// and triggerEvent may be called from any thread.  Everything else, the
// library's own scheduling included, runs on the loop thread.
//
// How the loop finds work: host tasks queued so far, one at a time, then
// one library step, which waits in epoll until a descriptor is ready, the
// next delayed task is due or another thread posts something, and then
// serves every ready descriptor once, the loop work, the event triggers,
// the ready list and the delayed tasks already due.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

#include <BasicUsageEnvironment.hh>
#include <tarpon/WinTypes.h>

#include "core/EpollReactor.h"
#include "core/HostTaskQueue.h"
#include "core/ImmediateTasks.h"
#include "core/LoopItem.h"
#include "core/LoopThreadChecker.h"
#include "core/LoopWorkList.h"
#include "core/ReadyList.h"
#include "platform/AutoResetEvent.h"

namespace tarpon {

class CLoop;

class CMyTaskScheduler : public BasicTaskScheduler {
public:
    // owner (borrowed; it owns this scheduler) is what Owner() gives back.
    explicit CMyTaskScheduler(CLoop* owner = nullptr);
    ~CMyTaskScheduler() override;

    CMyTaskScheduler(const CMyTaskScheduler&) = delete;
    CMyTaskScheduler& operator=(const CMyTaskScheduler&) = delete;

    // S_OK when the thread runs (also when it already ran); the mapped system
    // error, after its error line, when it cannot be created.
    HRESULT StartThread();
    // Asks the loop to stop after the task in progress and waits for it; the
    // host tasks still queued are discarded.  A nested event loop in progress
    // returns at once, so a blocking request cannot hold the stop up.  Does
    // nothing when stopped.
    void StopThread();

    // Host tasks (core/Loop.h says what they may expect).  ScheduleTask keeps
    // a task queued while stopped for the next StartThread; ScheduleCall
    // takes task over and refuses it (freeing it, returning false) while the
    // loop is stopped.
    QueuedTaskToken ScheduleTask(TaskFunc* proc, void* clientData);
    bool ScheduleCall(QueuedTask* task);
    // Removes a queued host task without running it; writes the "no such
    // task" line when it has already run or been removed.  A null token does
    // nothing.
    void UnscheduleTask(QueuedTaskToken token);

    // Loop work, any thread.  Posting an item already linked does nothing.
    void PostLoopWork(LoopItem* item);
    void CancelLoopWork(LoopItem* item);

    // The loop-thread pieces, for CLoop.
    CReadyList& Ready() { return mReady; }
    CImmediateTasks& Immediate() { return mImmediate; }
    // Calls proc(clientData) once on the loop thread when socket becomes
    // writable, independently of the library's handler for that socket.  A
    // second call for the same socket replaces the first; a null proc stops
    // watching.  Loop thread only.
    void WatchWritable(int socket, BackgroundHandlerProc* proc, void* clientData);

    // True on this scheduler's loop thread.
    bool IsLoopThread() const;
    // The scheduler whose loop runs on the calling thread, or null.
    static CMyTaskScheduler* Current();
    CLoop* Owner() const { return mOwner; }
    // True from the moment StopThread asks the loop to stop until it has.
    bool StopRequested() const { return mStopRequested.load(std::memory_order_acquire); }
    const LoopThreadChecker& LoopChecker() const { return mLoopChecker; }

    // True between StartThread and StopThread.
    bool IsRunningForTesting() const { return mThread.joinable(); }
    // Host tasks waiting in the queue now (not the one running); any thread,
    // and it may change at once.
    size_t QueuedTaskCountForTesting() const { return mTasks.Size(); }
    // One library step that waits at most maxDelayMicroseconds (0: as long
    // as nothing is due), on a scheduler whose thread is not started.
    void StepForTesting(unsigned maxDelayMicroseconds) { SingleStep(maxDelayMicroseconds); }

    // The library's scheduling, replaced or extended.
    void setBackgroundHandling(
        int socketNum, int conditionSet, BackgroundHandlerProc* handlerProc, void* clientData) override;
    void moveSocketHandling(int oldSocketNum, int newSocketNum) override;
    void doEventLoop(EventLoopWatchVariable* watchVariable) override;
    void triggerEvent(EventTriggerId eventTriggerId, void* clientData) override;
    TaskToken scheduleDelayedTask(int64_t microseconds, TaskFunc* proc, void* clientData) override;
    void unscheduleDelayedTask(TaskToken& prevTask) override;

protected:
    void SingleStep(unsigned maxDelayTime) override;

private:
    // The one dispatch of every piece of work the loop runs: the guard
    // (core/ComError.h) and the end of any hold set inside it.
    template <class Body>
    void Dispatch(const char* what, Body&& body);
    static void DispatchHandler(void* self, const char* what, BackgroundHandlerProc* proc, void* clientData, int mask);

    void LoopThreadProc();
    void RunHostTasks(size_t batch);
    void DrainHostTasks();
    void WakeFromOtherThread();
    void WakeUnlessSpinning();
    // Waits for and serves one round of work; a negative wait sleeps until
    // something happens.
    void StepOnce(int64_t maxWaitMicroseconds);
    void RunLoopWork();
    void RunReady();
    void RunTriggers();
    void RunDueDelayedTasks();
    bool HasPendingLoopWork();
    bool PendingTriggers() const;
    // After host tasks: true as soon as more work is queued, false when none
    // came within a few tens of microseconds.
    bool SpinForTask();

    CLoop* const mOwner;  // borrowed; may be null (a scheduler of its own, in tests)
    LoopThreadChecker mLoopChecker;
    std::thread mThread;  // host thread only; not joinable while stopped
    AutoResetEvent mStoppedEvent;
    std::atomic<bool> mStopRequested{false};
    std::atomic<bool> mSpinning{false};  // the loop looks for a task without sleeping

    CEpollReactor mReactor;
    CHostTaskQueue mTasks;
    CLoopWorkList mWork;
    CReadyList mReady{mLoopChecker};
    CImmediateTasks mImmediate{mReady};
};

}  // namespace tarpon
