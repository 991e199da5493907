// ManagerHandle: one running Tarpon manager, shared by the native objects
// made with it.  Created by NativeServer and NativeClient on the Python
// thread that made them; the manager's loop thread is the library's own and
// never runs Python code.  The last owner stops the loop and releases it.
#pragma once

#include <atomic>
#include <memory>

#include <tarpon/ComPtr.h>
#include <tarpon/Tarpon.h>

namespace tarpon_py {

class ManagerHandle {
public:
    // A new, running manager; throws TarponError when none can be had.
    static std::shared_ptr<ManagerHandle> Start();
    ~ManagerHandle();
    ManagerHandle(const ManagerHandle&) = delete;
    ManagerHandle& operator=(const ManagerHandle&) = delete;

    IManager* Get() const { return mManager.Get(); }  // borrowed
    // Stops the loop (once, from any thread; a request waiting on another
    // thread ends with TARPON_E_CANCELLED); the manager itself lives until
    // the last owner goes.
    void Stop();

private:
    ManagerHandle() = default;
    tarpon::ComPtr<IManager> mManager;  // set once in Start
    std::atomic<bool> mRunning{false};
};

}  // namespace tarpon_py
