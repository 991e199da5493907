// RunningManager: the manager a test or a bench program works with, made by
// the module's own class and released (so stopped) with the object.  It
// runs from construction, or, for a program that measures a stopped manager
// first, from its Run call.  A manager that cannot run makes every later
// check meaningless, so a failing Run ends the program with a message.
//
// Made and driven by the program's main thread; OnLoop may be called from
// any thread but the loop's own.  Needs no test framework, so the bench
// programs share it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>

#include <tarpon/Tarpon.h>

#include "module/ManagerImpl.h"

namespace tarpon_test {

class RunningManager {
public:
    enum class Start { kRunning, kStopped };

    explicit RunningManager(Start start = Start::kRunning) : mImpl(new tarpon::CManager()) {
        mImpl->AddRef();
        mManager = mImpl;
        if (start == Start::kRunning) Run();
    }
    ~RunningManager() { mManager->Release(); }
    RunningManager(const RunningManager&) = delete;
    RunningManager& operator=(const RunningManager&) = delete;

    void Run() {
        const HRESULT hr = mManager->Run();
        if (hr == S_OK) return;
        std::fprintf(stderr, "RunningManager: IManager::Run failed (hr=0x%08x): the loop thread could not start\n",
            unsigned(hr));
        std::abort();
    }

    // Runs fn on the loop thread and waits for it (directly when the loop is
    // stopped); fn is borrowed for the call.
    void OnLoop(const std::function<void()>& fn) const {
        mImpl->RunOnLoopForTesting([](void* f) { (*static_cast<const std::function<void()>*>(f))(); },
            const_cast<std::function<void()>*>(&fn));
    }

    IManager* operator->() const { return mManager; }
    IManager* Get() const { return mManager; }
    tarpon::CManager* Impl() const { return mImpl; }

private:
    tarpon::CManager* mImpl;  // the object behind mManager
    IManager* mManager;       // owns one reference
};

}  // namespace tarpon_test
