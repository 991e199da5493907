// FrameWaiter: the link by which a viewer's push source waits on its track
// for the next frame, in the intrusive list of the track's CFrameQueue (O(1)
// to park and to leave, however many viewers wait).
//
// Embedded in each CPushSource; linked and unlinked under the queue's lock,
// on the loop thread.  When AddFrame has queued a frame, the track's wake-up
// (on the loop) moves every waiter's ready item to the loop's ready list.  A
// push source on another loop than its track's (a server that spreads its
// viewers over several loops) names its loop, and is woken by that loop.
#pragma once

namespace tarpon {

class CLoop;
struct LoopItem;

struct FrameWaiter {
    LoopItem* readyItem = nullptr;  // borrowed from the push source that embeds both; posted on wake-up
    // The loop whose ready list takes readyItem; null: the track's own.
    // Borrowed: the push source's, which outlives its waits.
    CLoop* loop = nullptr;
    FrameWaiter* next = nullptr;
    FrameWaiter* prev = nullptr;
    bool parked = false;
};

}  // namespace tarpon
