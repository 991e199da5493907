// RealTimePacer: maps a stream's timestamps onto the monotonic clock so that
// packets leave at the pace they were recorded at, waits until each one is
// due, and turns presentation times into the "offset from now" that
// AddFrame takes.  The timestamps come from TimestampClock.
//
// Used by the feeding (main) thread of tarpon-serve only.
#pragma once

#include <csignal>
#include <cstdint>

namespace tarpon_tools {

class RealTimePacer {
public:
    // Monotonic clock in microseconds.
    static int64_t NowUs();

    // When the packet with decode time streamUs is due.  The first call
    // anchors the stream at now; a jump of the timestamps far ahead of or
    // behind the clock (a discontinuity, or an input that arrives too slowly)
    // anchors it afresh, so the pace never stalls or races for long.
    int64_t DueAt(int64_t streamUs);

    // Sleeps until the packet with decode time streamUs is due (DueAt);
    // false when stop was set meanwhile.
    bool WaitUntilDue(int64_t streamUs, const volatile sig_atomic_t* stop) { return SleepUntil(DueAt(streamUs), stop); }

    // Presentation time streamUs as an offset from now, in 100-nanosecond units.
    int64_t OffsetFromNow100ns(int64_t streamUs) const;

    // Sleeps until monotonic time dueUs; false when stop was set meanwhile.
    static bool SleepUntil(int64_t dueUs, const volatile sig_atomic_t* stop);
    static bool SleepFor(int64_t us, const volatile sig_atomic_t* stop) { return SleepUntil(NowUs() + us, stop); }

private:
    bool mAnchored = false;
    int64_t mStreamOrigin = 0;  // stream time that maps to mClockOrigin
    int64_t mClockOrigin = 0;
};

}  // namespace tarpon_tools
