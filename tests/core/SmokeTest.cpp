/*
 * Creates a manager, runs it and stops it, checking that both calls return S_OK.
 */
#include <gtest/gtest.h>

#include "core/ManagerImpl.h"

TEST(Smoke, ManagerRunsAndStops) {
    IManager* m = nullptr;
    {
        auto* impl = new tarpon::CManager();
        impl->AddRef();
        m = impl;
    }
    EXPECT_EQ(m->Run(), S_OK);
    EXPECT_EQ(m->Stop(), S_OK);
    m->Release();
}
