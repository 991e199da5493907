// CMyUsageEnvironment: the LIVE555 usage environment of one loop.
//
// Created by CLoop on the host thread, beside the loop's scheduler, and
// reclaimed (only through the library's reclaim) by the loop's last release.
// Used on the loop thread in between.  It keeps the
// library's result messages, which the module quotes in its own lines, and
// silences the library's console output and background-error reports.
#pragma once

#include <BasicUsageEnvironment0.hh>

namespace tarpon {

class CMyUsageEnvironment : public BasicUsageEnvironment0 {
public:
    static CMyUsageEnvironment* createNew(TaskScheduler& scheduler) { return new CMyUsageEnvironment(scheduler); }

    void reportBackgroundError() override;
    int getErrno() const override;

    UsageEnvironment& operator<<(char const* str) override;
    UsageEnvironment& operator<<(int i) override;
    UsageEnvironment& operator<<(unsigned u) override;
    UsageEnvironment& operator<<(double d) override;
    UsageEnvironment& operator<<(void* p) override;

protected:
    explicit CMyUsageEnvironment(TaskScheduler& scheduler);
    ~CMyUsageEnvironment() override;
};

}  // namespace tarpon
