// StatusLine: tarpon-serve's line on standard error, every --status-every
// seconds, of what it serves: the viewers now, the bit rate going out to
// them and the frames fed.  The main thread counts what it feeds and asks
// for the line between packets; the viewer count comes from ViewerReporter.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tarpon_tools {

class StatusLine {
public:
    using Clock = std::chrono::steady_clock;

    // interval 0: never a line.
    explicit StatusLine(uint32_t intervalSeconds, Clock::time_point start = Clock::now());

    // One frame of size bytes was fed to a track.
    void Fed(uint64_t bytes) {
        ++mFrames;
        mBytes += bytes;
    }
    // The line when its time has come (empty otherwise), for viewers
    // watching now.  The outgoing rate is the rate fed since the last line
    // times the viewers: each viewer gets every frame of every track it set
    // up, so this is what the server sends when viewers take every track.
    std::string Due(Clock::time_point now, unsigned viewers);

private:
    const Clock::duration mInterval;
    Clock::time_point mLast;
    uint64_t mFrames = 0;
    uint64_t mBytes = 0;
    uint64_t mFramesAtLast = 0;
    uint64_t mBytesAtLast = 0;
};

}  // namespace tarpon_tools
