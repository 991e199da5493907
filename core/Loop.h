// CLoop: one manager's event loop as the components see it.  It owns the
// loop's scheduler (and so its thread) and the library environment that
// lives on it, and offers what a component needs of them: posting a call,
// running a function on the loop and waiting for it, and telling whether the
// caller runs there.
//
// Created by CManager, which holds one reference; every component made by
// that manager holds another (LoopRef), so a component the host keeps past
// its manager finds a stopped loop, whose marshalled calls are refused with
// TARPON_E_NOT_RUNNING, rather than freed memory.  The last reference
// (normally the manager's) frees the scheduler and reclaims the environment.
// Start and Stop run on the host thread; the rest on any thread, as each
// says.
#pragma once

#include <atomic>
#include <cstddef>

#include <tarpon/WinTypes.h>

#include "core/LoopThreadChecker.h"
#include "core/MyTaskScheduler.h"
#include "core/MyUsageEnvironment.h"

namespace tarpon {

class CLoop {
public:
    // One reference, the caller's.
    CLoop();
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

    // Any thread.  The last Release stops the loop, frees the scheduler and
    // reclaims the environment (the library deletes it once it holds no
    // more state); never on the loop thread.
    void AddRef() { mRefs.fetch_add(1, std::memory_order_relaxed); }
    void Release() {
        if (mRefs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

private:
    ~CLoop();

    std::atomic<int> mRefs{1};
    CMyTaskScheduler* mScheduler;       // owns
    CMyUsageEnvironment* mEnvironment;  // owns; given back through reclaim(), never deleted directly
};

// A counted reference on a loop, for the components' members.
class LoopRef {
public:
    LoopRef() = default;
    LoopRef(const LoopRef&) = delete;
    LoopRef& operator=(const LoopRef&) = delete;
    ~LoopRef() { Reset(nullptr); }
    // Takes a new reference on loop (borrowed from the caller).
    LoopRef& operator=(CLoop* loop) {
        Reset(loop);
        return *this;
    }
    CLoop* Get() const { return mLoop; }
    CLoop* operator->() const { return mLoop; }
    explicit operator bool() const { return mLoop != nullptr; }
    bool operator==(std::nullptr_t) const { return mLoop == nullptr; }
    bool operator!=(std::nullptr_t) const { return mLoop != nullptr; }

private:
    void Reset(CLoop* loop) {
        if (loop != nullptr) loop->AddRef();
        CLoop* old = mLoop;
        mLoop = loop;
        if (old != nullptr) old->Release();
    }
    CLoop* mLoop = nullptr;  // owns one reference
};

// Asserts, in debug builds, that the caller may touch loop-thread-only
// members of loop's objects.
#define TARPON_DCHECK_ON_LOOP(loop) TARPON_DCHECK_LOOP_THREAD((loop)->Checker())

}  // namespace tarpon
