// The pieces every test program shares, in the kit's one namespace
// (tarpon_test): a manager whose loop runs while the object lives, on top of
// the framework-free pieces of support/Basics.h.
#pragma once

#include <gtest/gtest.h>

#include <tarpon/Tarpon.h>

#include "module/ManagerImpl.h"
#include "support/Basics.h"

namespace tarpon_test {

// A running manager, released (and so stopped) with the object.
class RunningManager {
public:
    RunningManager() : mImpl(new tarpon::CManager()) {
        mImpl->AddRef();
        mManager = mImpl;
        EXPECT_EQ(mManager->Run(), S_OK);
    }
    ~RunningManager() { mManager->Release(); }
    RunningManager(const RunningManager&) = delete;
    RunningManager& operator=(const RunningManager&) = delete;
    IManager* operator->() const { return mManager; }
    IManager* Get() const { return mManager; }
    tarpon::CManager* Impl() const { return mImpl; }

private:
    tarpon::CManager* mImpl;
    IManager* mManager;
};

}  // namespace tarpon_test
