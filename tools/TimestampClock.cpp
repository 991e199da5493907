// TimestampClock: input packet times on one timeline that runs on across the passes of a looping input.
#include "TimestampClock.h"

#include <algorithm>

namespace tarpon_tools {
namespace {

constexpr AVRational kMicroseconds{1, 1000000};

// The frame spacing that a video stream announces, for packets that carry
// neither timestamps nor durations; 0 when it announces none.
int64_t FrameIntervalUs(const AVStream* stream) {
    AVRational rate = stream->avg_frame_rate;
    if (rate.num <= 0 || rate.den <= 0) rate = stream->r_frame_rate;
    if (rate.num <= 0 || rate.den <= 0) return 0;
    return av_rescale(1000000, rate.den, rate.num);
}

}  // namespace

TimestampClock::TimestampClock(size_t streams) : mStreams(streams) {}

TimestampClock::Times TimestampClock::Place(unsigned index, const AVStream* stream, const AVPacket& packet) {
    const AVRational tb = stream->time_base;
    StreamClock& clock = mStreams[index];
    const int64_t dts = packet.dts != AV_NOPTS_VALUE ? packet.dts : packet.pts;
    const int64_t pts = packet.pts != AV_NOPTS_VALUE ? packet.pts : packet.dts;
    int64_t dtsUs, ptsUs;
    if (dts == AV_NOPTS_VALUE) {
        // Raw streams (an Annex B .h264) have durations but no
        // timestamps: each packet follows the previous one of its stream.
        dtsUs = ptsUs = clock.nextDtsUs;
    } else {
        dtsUs = av_rescale_q(dts, tb, kMicroseconds);
        ptsUs = av_rescale_q(pts, tb, kMicroseconds);
    }
    if (clock.lastDtsUs != AV_NOPTS_VALUE && dtsUs > clock.lastDtsUs) clock.lastDeltaUs = dtsUs - clock.lastDtsUs;
    clock.lastDtsUs = dtsUs;
    int64_t durationUs = packet.duration > 0 ? av_rescale_q(packet.duration, tb, kMicroseconds) : 0;
    if (durationUs <= 0) durationUs = clock.lastDeltaUs > 0 ? clock.lastDeltaUs : FrameIntervalUs(stream);
    clock.nextDtsUs = dtsUs + durationUs;
    const int64_t first = std::min(dtsUs, ptsUs);
    const int64_t end = std::max(dtsUs, ptsUs) + durationUs;
    if (mPassFirstUs == AV_NOPTS_VALUE || first < mPassFirstUs) mPassFirstUs = first;
    if (mPassEndUs == AV_NOPTS_VALUE || end > mPassEndUs) mPassEndUs = end;
    ++mPassPackets;
    return Times{dtsUs + mLoopOffsetUs, ptsUs + mLoopOffsetUs};
}

bool TimestampClock::StartNextPass() {
    if (mPassPackets == 0 || mPassEndUs == AV_NOPTS_VALUE || mPassEndUs <= mPassFirstUs) return false;
    mLoopOffsetUs += mPassEndUs - mPassFirstUs;
    mStreams.assign(mStreams.size(), StreamClock{});
    mPassFirstUs = mPassEndUs = AV_NOPTS_VALUE;
    mPassPackets = 0;
    return true;
}

}  // namespace tarpon_tools
