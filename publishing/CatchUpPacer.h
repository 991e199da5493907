// CCatchUpPacer: decides when a viewer's next frame may leave while the
// viewer catches up from its start frame to the newest one.  Frames then go
// at kSpeed times real time by their presentation times, so a backlog of one
// key-frame interval leaves as a stream of single frames instead of one
// burst that overflows the viewer's socket buffer; live frames are always
// due and leave at once (and CPushSource stops asking once its viewer has
// caught up).
//
// One per CPushSource, used on the loop thread only.
#pragma once

#include <cstdint>

namespace tarpon {

class CCatchUpPacer {
public:
    static constexpr int64_t kSpeed = 4;
    // A gap in queueing times beyond this (a host that paused), or a frame
    // overdue by more, is not waited for: the pacer starts over from that
    // frame.
    static constexpr int64_t kMaxWaitMicroseconds = 250000;

    // Microseconds to wait before the frame queued at queuedAt may be
    // delivered at now (both on one monotonic clock, microseconds), 0 for
    // "now".  The first frame asked about is always due and anchors the pace.
    int64_t WaitBefore(int64_t queuedAt, int64_t now);

private:
    bool mAnchored = false;
    int64_t mAnchorNow = 0;   // clock when the anchor frame was due
    int64_t mAnchorTime = 0;  // when the anchor frame was queued
};

}  // namespace tarpon
