// StatusLine: tarpon-serve's periodic line of viewers, outgoing bit rate and frames fed.
#include "StatusLine.h"

#include <cstdio>

namespace tarpon_tools {

StatusLine::StatusLine(uint32_t intervalSeconds, Clock::time_point start)
    : mInterval(std::chrono::seconds(intervalSeconds)), mLast(start) {}

std::string StatusLine::Due(Clock::time_point now, unsigned viewers) {
    // Past this test the elapsed time is at least a nonzero interval, so the divisions below never
    // divide by zero.
    if (mInterval == Clock::duration::zero() || now - mLast < mInterval) return {};
    const double seconds = std::chrono::duration<double>(now - mLast).count();
    // 1,250,000 bytes over 10 s give 1000 kbit/s, printed as 3000 going out with 3 viewers.
    const double fedKbps = 8.0 * double(mBytes - mBytesAtLast) / seconds / 1000.0;
    const double fps = double(mFrames - mFramesAtLast) / seconds;
    char line[256];
    std::snprintf(line, sizeof line,
        "tarpon-serve: status: %u viewer%s, out %.0f kbit/s, %llu frames fed (%.1f/s, %.0f kbit/s)\n", viewers,
        viewers == 1 ? "" : "s", fedKbps * viewers, static_cast<unsigned long long>(mFrames), fps, fedKbps);
    // The time and both counts move together, so the next rates cover just what is fed after this
    // line.
    mLast = now;
    mFramesAtLast = mFrames;
    mBytesAtLast = mBytes;
    return line;
}

}  // namespace tarpon_tools
