// The pieces every test program shares, in one namespace (tarpon_test): a
// BSTR owned by the test and a manager whose loop runs while the object
// lives.  The client tests reach them through client_test as well.
#pragma once

#include <gtest/gtest.h>

#include "include/Tarpon.h"
#include "module/ManagerImpl.h"
#include "platform/Bstr.h"

namespace tarpon_test {

// A BSTR made from UTF-8 text, freed with the helper.
class Text {
public:
    explicit Text(const char* text) : mText(tarpon::BstrFromNarrow(text)) {}
    ~Text() { SysFreeString(mText); }
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
    operator BSTR() const { return mText; }

private:
    BSTR mText;
};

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
