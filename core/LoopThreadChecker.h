// LoopThreadChecker: turns "loop thread only" comments into assertions in
// debug builds, like a sequence checker.
//
// Owned by the scheduler, which binds it to the loop thread while the loop
// runs.  While no loop runs, the one thread that then drives library objects
// (the host thread closing or creating them directly) passes too.
#pragma once

#include <atomic>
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

namespace tarpon {
// Writes which check failed where, and aborts.
[[noreturn]] void LoopThreadCheckFailed(const char* file, int line);
}  // namespace tarpon

// Asserts, in builds with loop checks (the default for the builds the tests
// run) or debug builds, that the caller runs where checker allows.
#if defined(TARPON_LOOP_CHECKS) || !defined(NDEBUG)
#define TARPON_DCHECK_LOOP_THREAD(checker) \
    ((checker).CalledOnValidThread() ? (void)0 : ::tarpon::LoopThreadCheckFailed(__FILE__, __LINE__))
#else
#define TARPON_DCHECK_LOOP_THREAD(checker) ((void)0)
#endif
