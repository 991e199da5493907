// EventQueue: the bounded hand-off of viewer events to Python.
#include "EventQueue.h"

namespace tarpon_py {

// Passes viewer events between threads through one locked deque. Push refuses the newest event
// once kBound are held, so with 4096 waiting the next one is only counted. Close wakes the waiters
// but keeps what is queued, and Wait goes on handing that out.
void EventQueue::Push(ViewerEvent event) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mClosed) return;
        if (mEvents.size() >= kBound) {
            ++mDropped;
            return;
        }
        mEvents.push_back(std::move(event));
    }
    mChanged.notify_one();
}

std::optional<ViewerEvent> EventQueue::Wait(double timeoutSeconds) {
    std::unique_lock<std::mutex> lock(mMutex);
    mChanged.wait_for(
        lock, std::chrono::duration<double>(timeoutSeconds), [this] { return mClosed || !mEvents.empty(); });
    // Tested before mClosed matters, so events queued before Close are still delivered.
    if (mEvents.empty()) return std::nullopt;
    ViewerEvent e = std::move(mEvents.front());
    mEvents.pop_front();
    return e;
}

void EventQueue::Close() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mClosed = true;
    }
    mChanged.notify_all();
}

bool EventQueue::Closed() {
    std::lock_guard<std::mutex> lock(mMutex);
    // Stays false while events remain, so a reader does not stop early.
    return mClosed && mEvents.empty();
}

unsigned long EventQueue::Dropped() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mDropped;
}

}  // namespace tarpon_py
