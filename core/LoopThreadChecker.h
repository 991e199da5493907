// LoopThreadChecker: turns "loop thread only" comments into assertions in
// debug builds, like a sequence checker.
//
// Owned by the scheduler, which binds it to the loop thread while the loop
// runs.  While no loop runs, the one thread that then drives library objects
// (the host thread closing or creating them directly) passes too.
#pragma once

#include <atomic>
#include <cassert>
#include <thread>

namespace tarpon {

class LoopThreadChecker {
public:
    void Bind() { mOwner.store(std::this_thread::get_id(), std::memory_order_release); }
    void Unbind() { mOwner.store(std::thread::id(), std::memory_order_release); }

    bool CalledOnValidThread() const {
        const std::thread::id owner = mOwner.load(std::memory_order_acquire);
        return owner == std::thread::id() || owner == std::this_thread::get_id();
    }

private:
    std::atomic<std::thread::id> mOwner{};
};

}  // namespace tarpon

// Asserts, in debug builds, that the caller runs where checker allows.
#define TARPON_DCHECK_LOOP_THREAD(checker) assert((checker).CalledOnValidThread())
