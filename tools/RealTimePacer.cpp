// RealTimePacer: input timestamps mapped onto the monotonic clock, and the sleeps until each packet is due.
#include "RealTimePacer.h"

#include <time.h>

#include <algorithm>
#include <cerrno>

namespace tarpon_tools {
namespace {

constexpr int64_t kMaxAheadUs = 5 * 1000000;   // a longer wait means a timestamp jump
constexpr int64_t kMaxBehindUs = 2 * 1000000;  // further behind: catch up no more
constexpr int64_t kSleepSliceUs = 100 * 1000;  // how often a sleep looks at the stop flag

}  // namespace

int64_t RealTimePacer::NowUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t RealTimePacer::DueAt(int64_t streamUs) {
    const int64_t now = NowUs();
    int64_t due = mClockOrigin + (streamUs - mStreamOrigin);
    if (!mAnchored || due - now > kMaxAheadUs || now - due > kMaxBehindUs) {
        mAnchored = true;
        mStreamOrigin = streamUs;
        mClockOrigin = now;
        due = now;
    }
    return due;
}

int64_t RealTimePacer::OffsetFromNow100ns(int64_t streamUs) const {
    return (mClockOrigin + (streamUs - mStreamOrigin) - NowUs()) * 10;
}

bool RealTimePacer::SleepUntil(int64_t dueUs, const volatile sig_atomic_t* stop) {
    for (;;) {
        if (*stop != 0) return false;
        const int64_t now = NowUs();
        if (now >= dueUs) return true;
        const int64_t until = std::min(dueUs, now + kSleepSliceUs);
        timespec ts{};
        ts.tv_sec = until / 1000000;
        ts.tv_nsec = (until % 1000000) * 1000;
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);  // EINTR: look at stop again
    }
}

}  // namespace tarpon_tools
