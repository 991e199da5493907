// CLoop: one manager's event loop as the components see it.  It owns the
// loop's scheduler (and so its thread) and the library environment that
// lives on it, and offers what a component needs of them: posting a call,
// running a function on the loop and waiting for it, and telling whether the
// caller runs there.
//
// Created and owned by CManager; every component made by that manager keeps
// a borrowed pointer (the host keeps the manager alive longer than its
// objects).  Start, Stop and the destructor run on the host thread; the rest
// on any thread, as each says.
#pragma once

#include "../platform/WinTypes.h"
#include "LoopThreadChecker.h"
#include "MyTaskScheduler.h"
#include "MyUsageEnvironment.h"

namespace tarpon {

class CLoop {
public:
    CLoop();
    // Stops the loop, frees the scheduler and reclaims the environment (the
    // library deletes it once it holds no more state).
    ~CLoop();
    CLoop(const CLoop&) = delete;
    CLoop& operator=(const CLoop&) = delete;

    // The loop whose thread runs this object's marshalled calls.
    CLoop* MarshalLoop() { return this; }

    CMyTaskScheduler& Scheduler() const { return *mScheduler; }
    CMyUsageEnvironment* Environment() const { return mEnvironment; }
    // Any thread.
    bool IsLoopThread() const { return mScheduler->IsLoopThread(); }
    // Debug-build check of loop-thread-only members.
    const LoopThreadChecker& Checker() const { return mScheduler->LoopChecker(); }

    // Queues task (taking ownership) while the loop runs; see
    // CMyTaskScheduler::ScheduleCall.  Any thread.
    bool Post(QueuedTask* task) { return mScheduler->ScheduleCall(task); }

    // Runs fn(context) on the loop thread and waits for it: for closing a
    // library object when a component object goes away.  Runs it directly
    // when called on the loop thread or while the loop is stopped, so it never
    // overlaps a library step.  Any thread; uses its own completion, so it
    // may overlap a marshalled call of the host thread.
    void RunOnLoop(TaskFunc* fn, void* context);

    // Host thread.
    HRESULT Start() { return mScheduler->StartThread(); }
    void Stop() { mScheduler->StopThread(); }

private:
    CMyTaskScheduler* mScheduler;      // owned
    CMyUsageEnvironment* mEnvironment;  // reclaimed, never deleted directly
};

// Asserts, in debug builds, that the caller may touch loop-thread-only
// members of loop's objects.
#define TARPON_DCHECK_ON_LOOP(loop) TARPON_DCHECK_LOOP_THREAD((loop)->Checker())

}  // namespace tarpon
