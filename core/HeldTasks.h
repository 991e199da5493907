// CHeldTasks: the tasks of no delay held back for one full connection, so
// that a sender its connection cannot keep up with waits, keeping its place
// in its track's queue, instead of sending into a buffer that grows.
//
// HoldNext makes the next task of no delay that library code schedules in
// the current dispatch (a packetiser's "send the next packet") wait here
// instead of on the ready list; Release moves what waits to the ready list,
// in order, and the sender goes on where it stopped.  The hold ends with
// the dispatch that set it, however that dispatch ends, and a CHeldTasks
// that goes away releases what it held and drops its hold: nothing can be
// left held or holding by an exception or a closed connection.  Cancelling
// a held task works as usual.
//
// Owned by whoever stalls (the interleaved send routine's stall of one
// connection, live555/PacketSendRoutines.cpp); made, used and destroyed on
// the loop thread of the loop given to it.
#pragma once

#include "core/LoopItem.h"

namespace tarpon {

class CLoop;
class CImmediateTasks;

class CHeldTasks {
public:
    // loop is borrowed: it outlives every connection on its thread.
    explicit CHeldTasks(CLoop& loop);
    ~CHeldTasks();
    CHeldTasks(const CHeldTasks&) = delete;
    CHeldTasks& operator=(const CHeldTasks&) = delete;

    void HoldNext();
    void Release();
    bool Empty() const { return mHeld.Empty(); }

private:
    CImmediateTasks& mTasks;  // borrowed: the loop's
    LoopItemList mHeld;
};

}  // namespace tarpon
