// CMyTaskScheduler: the LIVE555 task scheduler of one manager, and the owner of
// that manager's loop thread.
//
// Created by CManager (one each) on the host thread.  StartThread and
// StopThread are called from the host thread, never from the loop thread.
// ScheduleTask, ScheduleCall, UnscheduleTask, PostLoopWork and triggerEvent
// may be called from any thread.  Everything else, the library's own
// scheduling included, runs on the loop thread.
//
// How the loop finds work.  The loop thread sleeps in epoll_wait until a
// descriptor is ready, the next delayed task is due, or another thread posts
// something (an eventfd that the scheduler owns wakes it).  Each step serves
// every ready descriptor once, then every delayed task already due, so the
// cost of a step follows the work done, not the number of descriptors.  The
// class keeps the library's task-scheduler interface and delay queue; it
// replaces the select()-based step of its BasicTaskScheduler base, which
// serves descriptors below 1024 only and scans all of them on every step.
//
// Posting contract.
// - Host tasks (ScheduleTask, ScheduleCall) run on the loop thread one at a
//   time, first in first out, between library steps: a task queued from
//   another thread runs after at most the current task or step.  They never
//   run inside a nested event loop (a blocking client request): they wait
//   until that request returns.  ScheduleCall refuses a task (freeing it,
//   returning false) while the loop is stopped; ScheduleTask keeps it for the
//   next StartThread.  A task accepted by ScheduleCall either runs or, if
//   StopThread drains it, has its discard routine called.  The scheduler
//   owns the QueuedTask, never its clientData: whatever clientData points to
//   must be kept alive by the poster until the task has run or been
//   discarded (each poster says how).
// - Loop work (PostLoopWork) runs on the loop thread within library steps,
//   nested event loops included, in the order posted.  It is never discarded
//   by a stop: it waits for the next StartThread.  The item is the poster's
//   and stays linked until it runs or CancelLoopWork removes it.
// - Ready items (PostReady, loop thread only) run within the current or the
//   next library step, nested loops included, in the order posted.  O(1) to
//   post and to cancel.
// - A task, handler or item that throws is stopped there: the exception is
//   written as an error line and the loop goes on.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <BasicUsageEnvironment.hh>
#include <tarpon/WinTypes.h>

#include "core/LoopThreadChecker.h"
#include "platform/AutoResetEvent.h"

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

// An intrusive link for loop work and ready items; owned by the poster.
struct LoopItem {
    TaskFunc* proc = nullptr;
    void* clientData = nullptr;
    LoopItem* next = nullptr;
    LoopItem* prev = nullptr;
    bool linked = false;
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
    // host tasks still queued are discarded.  A nested event loop in progress
    // returns at once, so a blocking request cannot hold the stop up.  Does
    // nothing when stopped.
    void StopThread();

    // Appends a host task at the back of the queue.  Tasks queued while the
    // loop is stopped wait for the next StartThread.
    QueuedTaskToken ScheduleTask(TaskFunc* proc, void* clientData);
    // Appends task (taking ownership) only while the loop runs and returns
    // true; otherwise frees it, queues nothing and returns false.
    bool ScheduleCall(QueuedTask* task);
    // Removes a queued host task without running it; writes the "no such
    // task" line when it has already run or been removed.  A null token does
    // nothing.
    void UnscheduleTask(QueuedTaskToken token);

    // Loop work from any thread (see the contract above).  Posting an item
    // that is already linked does nothing.
    void PostLoopWork(LoopItem* item);
    // Unlinks item if still waiting; any thread, but see the poster's rules
    // on when its memory may go.
    void CancelLoopWork(LoopItem* item);

    // Ready items, loop thread only.
    void PostReady(LoopItem* item);
    void CancelReady(LoopItem* item);

    // Calls proc(clientData) once on the loop thread when socket becomes
    // writable, independently of the library's handler for that socket.  A
    // second call for the same socket replaces the first; a null proc stops
    // watching.  Loop thread only.
    void WatchWritable(int socket, BackgroundHandlerProc* proc, void* clientData);

    // Holds back a sender that its connection cannot keep up with: the next
    // delayed task of no delay that library code schedules before control
    // returns to the loop (a packetiser's "send the next packet") is linked
    // on held instead of the ready list, and runs only once ReleaseHeld(held)
    // moves it there.  Cancelling it works as usual.  held is an item used
    // as a list head, owned by the caller.  Loop thread only.
    void HoldNextImmediate(LoopItem* held);
    void ReleaseHeld(LoopItem* held);

    // True on this scheduler's loop thread.
    bool IsLoopThread() const;
    // The scheduler whose loop runs on the calling thread, or null.
    static CMyTaskScheduler* Current();
    // True between StartThread and StopThread.
    bool IsRunning() const { return mThread.joinable(); }
    // Host tasks waiting in the queue now (not the one running).  Any thread;
    // for tests and diagnostics, since it may change at once.
    size_t QueuedTaskCount() const { return mQueuedTasks.load(std::memory_order_acquire); }
    // True from the moment StopThread asks the loop to stop until it has.
    bool StopRequested() const { return mStopRequested.load(std::memory_order_acquire); }

    // One library step that waits at most maxDelayMicroseconds (0: as long
    // as nothing is due), for tests.
    void Step(unsigned maxDelayMicroseconds) { SingleStep(maxDelayMicroseconds); }

    const LoopThreadChecker& LoopChecker() const { return mLoopChecker; }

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
    struct Handler {
        BackgroundHandlerProc* proc = nullptr;
        void* clientData = nullptr;
        int conditions = 0;
        BackgroundHandlerProc* writableProc = nullptr;
        void* writableData = nullptr;
        uint32_t generation = 0;  // changes when the socket number gets a new owner
        bool registered = false;  // known to epoll
    };
    // A delayed task of no delay, kept out of the library's sorted list: it
    // goes on the ready list.  Slots are reused; a token names a slot and its
    // generation, so a token kept after its task ran matches nothing.
    static constexpr uint32_t kGenerationMask = (uint32_t(1) << 30) - 1;
    struct ImmediateTask : LoopItem {
        CMyTaskScheduler* owner = nullptr;
        TaskFunc* taskProc = nullptr;
        void* taskData = nullptr;
        uint32_t index = 0;
        uint32_t generation = 0;
        bool inUse = false;
    };
    ImmediateTask* ImmediateFor(TaskToken token);
    void FreeImmediate(ImmediateTask* task);

    void LoopThreadProc();
    void Append(QueuedTask* task, bool* wasEmpty);
    void Wake();
    // Waits for and serves one round of work; mayWait false never sleeps.
    void StepOnce(int64_t maxWaitMicroseconds);
    static void RunImmediate(void* clientData);
    void UpdateEpoll(int socket);
    void ServeEvent(uint64_t data, uint32_t events);
    void RunLoopWork();
    bool RunReady();
    void RunTriggers();
    void RunDueDelayedTasks();
    bool HasPendingLoopWork();
    bool HasQueuedTask() const;
    void WakeUnlessSpinning();
    // After host tasks: true as soon as more work is queued, false when none
    // came within a few tens of microseconds.
    bool SpinForTask();
    bool PendingTriggers() const;
    Handler& HandlerFor(int socket);
    static void Guarded(TaskFunc* proc, void* clientData, const char* what);

    LoopThreadChecker mLoopChecker;
    std::thread mThread;  // host thread only; not joinable while stopped
    AutoResetEvent mStoppedEvent;
    std::atomic<bool> mStopRequested{false};

    int mEpoll = -1;
    int mWakeFd = -1;

    std::mutex mTaskLock;  // guards mTasks, mAcceptsCalls and mNextSerial
    std::deque<QueuedTask*> mTasks;
    std::atomic<size_t> mQueuedTasks{0};  // mTasks.size(), for looking without the lock
    std::atomic<bool> mSpinning{false};   // the loop looks for a task without sleeping
    bool mAcceptsCalls = false;
    uint64_t mNextSerial = 1;

    std::mutex mWorkLock;  // guards the loop-work list and the links of its items
    LoopItem mWork;        // list head
    std::atomic<bool> mWorkPending{false};

    // Loop thread only.
    LoopItem mReady;                            // list head
    std::deque<ImmediateTask> mImmediateSlots;  // addresses stay put as it grows
    std::vector<uint32_t> mFreeImmediate;       // indices of unused slots
    std::vector<Handler> mHandlers;             // indexed by socket number
    LoopItem* mHoldTarget = nullptr;            // for the next immediate task, until the current dispatch returns
};

}  // namespace tarpon
