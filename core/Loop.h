// CLoop: one event loop as the components see it, and their one way to post
// work to it.  It owns the loop's scheduler (and so its thread,
// core/MyTaskScheduler.h) and the library environment that lives on it;
// components never reach the scheduler otherwise.
//
// Created by CManager, which holds one reference; every component made by
// that manager holds another (LoopRef), so a component the host keeps past
// its manager finds a stopped loop, whose marshalled calls are refused with
// TARPON_E_NOT_RUNNING, rather than freed memory.  The last reference
// (normally the manager's) frees the scheduler and reclaims the environment.
// Start and Stop run on the host thread; the rest on any thread, as each
// says.
//
// Posting contract.  Nothing posted runs inside the call that posts it.
// (RunOnLoop and MarshalCall, which wait for their result, are built on Post
// from other threads and run their function at once on the loop thread.)
// - Host tasks (Post) run on the loop thread one at a time, first in first
//   out, between library steps: a task queued from another thread runs
//   after at most the current task or step.  They never run inside a
//   nested event loop (a blocking client request): they wait until that
//   request returns.  Post refuses a task (freeing it, returning false)
//   while the loop is stopped.  A task accepted either runs or, if Stop
//   drains it, has its discard routine called.  The loop owns the
//   QueuedTask, never its clientData: whatever clientData points to must be
//   kept alive by the poster until the task has run or been discarded (each
//   poster says how).
// - Loop work (PostWork, any thread) runs on the loop thread within library
//   steps, nested event loops included, in the order posted.  A stop never
//   discards it: it waits for the next Start.  The item is the poster's and
//   stays linked until it runs or CancelWork removes it.
// - Ready items (PostReady, loop thread only) run within the current or the
//   next library step, nested loops included, in the order posted, after
//   the loop work of that step.  O(1) to post and to cancel.
// - The library's delayed tasks of no delay go on the ready list too; a
//   sender held back by a full connection (core/HeldTasks.h) has its next
//   one wait until the connection has room.
// - A task, handler or item that throws is stopped there: the exception
//   writes its one line (core/ComError.h, GuardDispatch) and the loop goes
//   on.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <vector>

#include <tarpon/WinTypes.h>

#include "core/LoopItem.h"
#include "core/LoopThreadChecker.h"
#include "core/MyTaskScheduler.h"
#include "core/MyUsageEnvironment.h"

class UsageEnvironment;

namespace tarpon {

class CImmediateTasks;

class CLoop {
public:
    // One reference, the caller's.
    CLoop();
    CLoop(const CLoop&) = delete;
    CLoop& operator=(const CLoop&) = delete;

    // The loop whose thread runs on the calling thread, or null.
    static CLoop* Current();

    CMyUsageEnvironment* Environment() const { return mEnvironment; }
    // Whether env's library objects are this loop's.  Any thread.
    bool Runs(const UsageEnvironment& env) const;
    // Any thread.
    bool IsLoopThread() const { return mScheduler->IsLoopThread(); }
    // True from the moment Stop asks the loop to stop until it has: a
    // nested event loop gives up then.  Any thread.
    bool StopRequested() const { return mScheduler->StopRequested(); }
    // Debug-build check of loop-thread-only members.
    const LoopThreadChecker& Checker() const { return mScheduler->LoopChecker(); }

    // ---- Posting (the contract is at the top of this file) ----
    // Host task; takes task over.  Any thread.
    bool Post(QueuedTask* task) { return mScheduler->ScheduleCall(task); }
    // Loop work; posting an item already linked does nothing.  Any thread.
    void PostWork(LoopItem* item) { mScheduler->PostLoopWork(item); }
    void CancelWork(LoopItem* item) { mScheduler->CancelLoopWork(item); }
    // Ready items.  Loop thread only.
    void PostReady(LoopItem* item) { mScheduler->Ready().Post(item); }
    void CancelReady(LoopItem* item) { mScheduler->Ready().Cancel(item); }
    // Calls proc(clientData) once when socket becomes writable (see
    // CMyTaskScheduler::WatchWritable).  Loop thread only.
    void WatchWritable(int socket, TaskScheduler::BackgroundHandlerProc* proc, void* clientData) {
        mScheduler->WatchWritable(socket, proc, clientData);
    }

    // Runs fn(context) on the loop thread and waits for it: for closing a
    // library object when a component object goes away.  Runs it directly
    // when called on the loop thread or while the loop is stopped, so it never
    // overlaps a library step.  Any thread; uses its own completion, so it
    // may overlap a marshalled call of the host thread.
    void RunOnLoop(TaskFunc* fn, void* context);

    // Host thread.  The followers start after this loop and stop before it.
    HRESULT Start();
    void Stop();
    // Loops that start and stop with this one (a server's other loops,
    // server/ServerLoops.h).  follower is borrowed: whoever adds it removes
    // it before it goes.  Any thread but the loop's.
    void AddFollower(CLoop* follower);
    void RemoveFollower(CLoop* follower);

    // Any thread.  The last Release stops the loop, frees the scheduler and
    // reclaims the environment (the library deletes it once it holds no
    // more state); never on the loop thread.
    void AddRef() { mRefs.fetch_add(1, std::memory_order_relaxed); }
    void Release() {
        if (mRefs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

    // The scheduler itself, for the tests and benchmarks that drive it.
    CMyTaskScheduler& SchedulerForTesting() const { return *mScheduler; }

private:
    friend class CHeldTasks;  // holds back the loop's tasks of no delay
    CImmediateTasks& ImmediateTasks() { return mScheduler->Immediate(); }

    ~CLoop();

    std::atomic<int> mRefs{1};
    CMyTaskScheduler* mScheduler;       // owns
    CMyUsageEnvironment* mEnvironment;  // owns; given back through reclaim(), never deleted directly
    std::mutex mFollowersLock;          // guards mFollowers; nothing is called under it
    std::vector<CLoop*> mFollowers;     // each borrowed (see AddFollower)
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

// The checker of loop's objects.  An object without a loop (made by the
// class factory, or whose set-up failed) belongs to whichever thread has
// it, like any object while its loop is stopped.
inline const LoopThreadChecker& LoopCheckerOf(const CLoop* loop) {
    static const LoopThreadChecker kNoLoop;  // never bound: passes on any thread
    return loop != nullptr ? loop->Checker() : kNoLoop;
}
inline const LoopThreadChecker& LoopCheckerOf(const LoopRef& loop) { return LoopCheckerOf(loop.Get()); }

// Asserts, in debug builds, that the caller may touch loop-thread-only
// members of loop's objects (loop: a CLoop* or a LoopRef).
#define TARPON_DCHECK_ON_LOOP(loop) TARPON_DCHECK_LOOP_THREAD(::tarpon::LoopCheckerOf(loop))

}  // namespace tarpon
