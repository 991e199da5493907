// TimestampClock: puts the decode and presentation times of tarpon-serve's
// input packets on one timeline, in microseconds, that runs on across the
// passes of a looping input (--loop), so that viewers see one stream whose
// times only go forward.  Packets of raw streams, which carry no timestamps,
// follow the previous packet of their stream by its duration, or else by the
// frame spacing that the stream announces.
//
// Created, used and destroyed on the main thread of tarpon-serve.
#pragma once

#include <cstdint>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

namespace tarpon_tools {

class TimestampClock {
public:
    // streams is the number of streams in the input.
    explicit TimestampClock(size_t streams);

    struct Times {
        int64_t decodeUs;
        int64_t presentationUs;
    };

    // Where packet, of the input's stream number index (stream, borrowed),
    // stands on the timeline.  Also widens the span of the current pass.
    Times Place(unsigned index, const AVStream* stream, const AVPacket& packet);

    // Called when the input ends and is to start again: the next pass goes on
    // where this one ended.  False, with nothing changed, when this pass gave
    // no timed packets to measure it by.
    bool StartNextPass();

private:
    // Timestamps of one stream within the current pass.
    struct StreamClock {
        int64_t lastDtsUs = AV_NOPTS_VALUE;
        int64_t lastDeltaUs = 0;  // spacing of the last two packets, for packets without duration
        int64_t nextDtsUs = 0;    // where a packet without timestamps goes
    };

    std::vector<StreamClock> mStreams;
    int64_t mLoopOffsetUs = 0;  // the length of the passes before this one
    int64_t mPassFirstUs = AV_NOPTS_VALUE;
    int64_t mPassEndUs = AV_NOPTS_VALUE;
    uint64_t mPassPackets = 0;
};

}  // namespace tarpon_tools
