// CHostTaskQueue: the host tasks of one loop (marshalled calls, RunOnLoop,
// tests' tasks), first in first out, posted from any thread and taken by the
// loop thread one at a time between library steps.  While closed (the loop
// stopped) it refuses calls but keeps plain tasks for the next start.
//
// Owned by CMyTaskScheduler, which wakes the loop when a post finds the
// queue empty; posted to through CLoop.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

#include <UsageEnvironment.hh>

namespace tarpon {

// One task waiting for the loop.  Allocated by whoever queues it and freed by
// the queue's owner once it has run or been removed; clientData is never
// freed.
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

class CHostTaskQueue {
public:
    CHostTaskQueue() = default;
    CHostTaskQueue(const CHostTaskQueue&) = delete;
    CHostTaskQueue& operator=(const CHostTaskQueue&) = delete;
    // Frees the tasks still queued without running them.
    ~CHostTaskQueue();

    // Any thread.  *wasEmpty tells whether the loop may be asleep on it.
    QueuedTaskToken Push(TaskFunc* proc, void* clientData, bool* wasEmpty);
    // Takes task; while closed frees it and returns false.
    bool PushCall(QueuedTask* task, bool* wasEmpty);
    // Removes and frees a queued task; false when it has run or gone.
    bool Remove(QueuedTaskToken token);

    // Calls are accepted from Open until CloseAndDrain.
    void Open();
    // Refuses calls from now on; the tasks queued are handed to the caller,
    // in order, in the same step so that no call slips in between.
    std::deque<QueuedTask*> CloseAndDrain();
    // Undoes Open when the loop thread could not start.
    void Close();

    // Tasks waiting now, without the lock (it may change at once).
    size_t Size() const { return mSize.load(std::memory_order_relaxed); }
    // The same under the lock: how many the loop takes in this batch.
    size_t SizeNow();
    // The oldest task, unlinked, or null.  Loop thread.
    QueuedTask* PopFront();

private:
    void Append(QueuedTask* task, bool* wasEmpty);

    std::mutex mLock;  // guards mTasks, mAcceptsCalls and mNextSerial
    std::deque<QueuedTask*> mTasks;
    std::atomic<size_t> mSize{0};  // mTasks.size(), for looking without the lock
    bool mAcceptsCalls = false;
    uint64_t mNextSerial = 1;
};

}  // namespace tarpon
