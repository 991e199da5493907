// CCatchUpPacer: the pace of a viewer's catch-up.
#include "publishing/CatchUpPacer.h"

namespace tarpon {

int64_t CCatchUpPacer::WaitBefore(int64_t time, int64_t nowMicroseconds) {
    if (mAnchored && time >= mAnchorTime) {
        const int64_t due = mAnchorNow + (time - mAnchorTime) / kSpeed;
        const int64_t wait = due - nowMicroseconds;
        // A frame overdue by little leaves now; one overdue by more restarts
        // the pace from it, so a viewer that fell behind later (the loop was
        // held up) catches up paced as well.  Live frames are due whatever
        // the anchor: they were queued no later than now.
        if (wait <= 0 && wait >= -kMaxWaitMicroseconds) return 0;
        if (wait > 0 && wait <= kMaxWaitMicroseconds) return wait;
    }
    // First frame, a queueing time that went back (a frame of an older
    // viewer position), a jump forward, or a frame overdue by much.
    mAnchored = true;
    mAnchorNow = nowMicroseconds;
    mAnchorTime = time;
    return 0;
}

}  // namespace tarpon
