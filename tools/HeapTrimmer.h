// HeapTrimmer: tarpon-serve gives the heap memory its viewers freed back to
// the system every half minute.  Viewers come and go by the thousand on a
// long-running server; the C library keeps what they freed, so the
// process's resident memory follows the most viewers it ever had at once
// rather than those it has.  The main thread asks between packets.
#pragma once

#include <chrono>

namespace tarpon_tools {

class HeapTrimmer {
public:
    using Clock = std::chrono::steady_clock;

    explicit HeapTrimmer(Clock::time_point start = Clock::now()) : mLast(start) {}

    // Gives freed memory back when the interval has passed since the last time.
    void Due(Clock::time_point now);

    static constexpr std::chrono::seconds kInterval{30};

private:
    Clock::time_point mLast;
};

}  // namespace tarpon_tools
