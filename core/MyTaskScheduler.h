// CMyTaskScheduler: the LIVE555 task scheduler of one manager, and the owner of
// that manager's loop thread.
//
// Created by CManager (one each) on the host thread.  StartThread and
// StopThread are called from the host thread, never from the loop thread.
// ScheduleTask, ScheduleCall and UnscheduleTask may be called from any
// thread.  Everything else, the library's own scheduling included, runs on
// the loop thread, which alternates first in first out between queued tasks
// and single steps of the library's event loop of at most 1 microsecond.
#pragma once

#include <BasicUsageEnvironment.hh>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "../platform/AutoResetEvent.h"
#include "../platform/WinTypes.h"

namespace tarpon {

// One task waiting for the loop.  Allocated by whoever queues it and freed by
// the scheduler once it has run or been removed; clientData is never freed.
struct QueuedTask {
    TaskFunc* proc;
    void* clientData;
    // Called instead of proc when the task is drained at stop, so that a
    // caller waiting for it can be released; null for plain tasks.
    TaskFunc* discard = nullptr;
    // Tells this task apart from a later one at the same address.
    uint64_t serial = 0;
};

// Identifies one queued task.  Once its task has run or been removed it
// never matches a later task, even one allocated at the same address.
struct QueuedTaskToken {
    QueuedTask* task = nullptr;
    uint64_t serial = 0;
    explicit operator bool() const { return task != nullptr; }
};

class CMyTaskScheduler : public BasicTaskScheduler {
public:
    CMyTaskScheduler();
    ~CMyTaskScheduler() override;

    CMyTaskScheduler(const CMyTaskScheduler&) = delete;
    CMyTaskScheduler& operator=(const CMyTaskScheduler&) = delete;

    // S_OK when the thread runs (also when it already ran); the mapped system
    // error, after its error line, when it cannot be created.
    HRESULT StartThread();
    // Asks the loop to stop after the task in progress and waits for it; the
    // tasks still queued are discarded.  Does nothing when stopped.
    void StopThread();

    // Appends a task at the back of the queue.  Tasks queued while the loop
    // is stopped wait for the next StartThread.
    QueuedTaskToken ScheduleTask(TaskFunc* proc, void* clientData);
    // Appends task (taking ownership) only while the loop runs and returns
    // true; otherwise frees it, queues nothing and returns false.  A task
    // accepted here either runs or has its discard routine called.
    bool ScheduleCall(QueuedTask* task);
    // Removes a queued task without running it; writes the "no such task"
    // line when it has already run or been removed.  A null token does nothing.
    void UnscheduleTask(QueuedTaskToken token);

    // True on this scheduler's loop thread.
    bool IsLoopThread() const;
    // True between StartThread and StopThread.
    bool IsRunning() const { return mThread.joinable(); }
    // True from the moment a stop is asked until the loop has stopped.  Any
    // thread.
    bool StopRequested() const { return mStopRequested.load(std::memory_order_acquire); }

    // The library's single step, for tests and the step task.
    void Step(unsigned maxDelayMicroseconds) { SingleStep(maxDelayMicroseconds); }

private:
    static void SingleStepTask(void* clientData);
    void LoopThreadProc();
    void Append(QueuedTask* task);

    std::thread mThread;  // host thread only; not joinable while stopped
    AutoResetEvent mStoppedEvent;
    std::atomic<bool> mStopRequested{false};

    std::mutex mTaskLock;  // guards mTasks, mAcceptsCalls and mNextSerial
    std::deque<QueuedTask*> mTasks;
    bool mAcceptsCalls = false;
    uint64_t mNextSerial = 1;
};

}  // namespace tarpon
