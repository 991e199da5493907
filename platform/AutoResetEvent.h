// An auto-reset event: Set lets exactly one Wait through (or the next one, if
// nobody waits yet), then the event is non-signalled again.  Created
// non-signalled.  Any thread may use it.
#pragma once

#include <condition_variable>
#include <mutex>

namespace tarpon {

class AutoResetEvent {
public:
    // Notifies under the lock: a waiter that owns the event (one on its
    // stack, say) may destroy it as soon as Wait returns, which must not
    // happen while notify_one is still using it.
    void Set() {
        std::lock_guard<std::mutex> lock(mMutex);
        mSignalled = true;
        mCondition.notify_one();
    }

    // Waits without time limit.
    void Wait() {
        std::unique_lock<std::mutex> lock(mMutex);
        mCondition.wait(lock, [this] { return mSignalled; });
        mSignalled = false;
    }

private:
    std::mutex mMutex;  // guards mSignalled
    std::condition_variable mCondition;
    bool mSignalled = false;
};

}  // namespace tarpon
