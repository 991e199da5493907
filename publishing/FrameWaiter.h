// FrameWaiter: the link by which a viewer's push source waits on its track
// for the next frame, in the intrusive list of the track's CFrameQueue (O(1)
// to park and to leave, however many viewers wait).
//
// Embedded in each CPushSource; linked and unlinked under the queue's lock,
// on the loop thread.  When AddFrame has queued a frame, the track's wake-up
// (on the loop) moves every waiter's ready item to the loop's ready list.
#pragma once

namespace tarpon {

struct LoopItem;

struct FrameWaiter {
    LoopItem* readyItem = nullptr;  // borrowed from the push source that embeds both; posted on wake-up
    FrameWaiter* next = nullptr;
    FrameWaiter* prev = nullptr;
    bool parked = false;
};

}  // namespace tarpon
