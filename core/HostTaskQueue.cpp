// The host task queue: tasks from any thread, run by the loop one at a time.
#include "core/HostTaskQueue.h"

namespace tarpon {

// Calls neither proc nor discard, so tasks whose callers wait on discard have to be taken out
// through CloseAndDrain first.
CHostTaskQueue::~CHostTaskQueue() {
    std::lock_guard<std::mutex> lock(mLock);
    for (QueuedTask* t : mTasks) delete t;
    mTasks.clear();
}

// The caller holds mLock. *wasEmpty is read before the push, so of several posts to an empty queue
// only the first reports true.
void CHostTaskQueue::Append(QueuedTask* task, bool* wasEmpty) {
    *wasEmpty = mTasks.empty();
    task->serial = mNextSerial++;
    mTasks.push_back(task);
    mSize.store(mTasks.size(), std::memory_order_relaxed);
}

QueuedTaskToken CHostTaskQueue::Push(TaskFunc* proc, void* clientData, bool* wasEmpty) {
    auto* task = new QueuedTask{proc, clientData};
    std::lock_guard<std::mutex> lock(mLock);
    Append(task, wasEmpty);
    // Once unlocked the task may have run and been freed.
    return QueuedTaskToken{task, task->serial};
}

bool CHostTaskQueue::PushCall(QueuedTask* task, bool* wasEmpty) {
    std::lock_guard<std::mutex> lock(mLock);
    // A refused task is freed without its discard being called and *wasEmpty stays unwritten; the
    // caller must not touch task afterwards.
    if (!mAcceptsCalls) {
        delete task;
        return false;
    }
    Append(task, wasEmpty);
    return true;
}

bool CHostTaskQueue::Remove(QueuedTaskToken token) {
    std::lock_guard<std::mutex> lock(mLock);
    for (auto it = mTasks.begin(); it != mTasks.end(); ++it) {
        // token.task may point to freed memory, so it is only compared; the serial is read through
        // the queued pointer.
        if (*it == token.task && (*it)->serial == token.serial) {
            delete *it;
            mTasks.erase(it);
            mSize.store(mTasks.size(), std::memory_order_relaxed);
            return true;
        }
    }
    return false;
}

void CHostTaskQueue::Open() {
    std::lock_guard<std::mutex> lock(mLock);
    mAcceptsCalls = true;
}

void CHostTaskQueue::Close() {
    std::lock_guard<std::mutex> lock(mLock);
    mAcceptsCalls = false;
}

// The caller now owns the returned tasks and must run or discard them and free them.
std::deque<QueuedTask*> CHostTaskQueue::CloseAndDrain() {
    std::deque<QueuedTask*> drained;
    std::lock_guard<std::mutex> lock(mLock);
    drained.swap(mTasks);
    mSize.store(0, std::memory_order_relaxed);
    mAcceptsCalls = false;
    return drained;
}

size_t CHostTaskQueue::SizeNow() {
    std::lock_guard<std::mutex> lock(mLock);
    return mTasks.size();
}

// Unlinks the task before it runs, so Remove no longer finds it, and the lock is free again by the
// time the caller runs it.
QueuedTask* CHostTaskQueue::PopFront() {
    std::lock_guard<std::mutex> lock(mLock);
    if (mTasks.empty()) return nullptr;
    QueuedTask* task = mTasks.front();
    mTasks.pop_front();
    mSize.store(mTasks.size(), std::memory_order_relaxed);
    return task;
}

}  // namespace tarpon
