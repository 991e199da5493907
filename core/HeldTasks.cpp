// Held tasks: a full connection's senders wait here until it has room.
#include "core/HeldTasks.h"

#include "core/ImmediateTasks.h"
#include "core/Loop.h"

namespace tarpon {

CHeldTasks::CHeldTasks(CLoop& loop) : mTasks(loop.ImmediateTasks()) {}

CHeldTasks::~CHeldTasks() {
    mTasks.DropHold(&mHeld);
    Release();
}

void CHeldTasks::HoldNext() { mTasks.SetHold(&mHeld); }

void CHeldTasks::Release() { mTasks.Ready().PostAll(mHeld); }

}  // namespace tarpon
