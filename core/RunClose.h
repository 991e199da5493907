// RunClose: how a component's destructor closes its library objects.  The
// library objects belong to the loop thread, so the close runs there and the
// destructor waits for it (the task keeps nothing alive); an object that
// never had a loop (made by the class factory, or whose set-up failed) closes
// on the calling thread, where nothing else can reach its library objects.
#pragma once

#include "core/Loop.h"

namespace tarpon {

inline void RunClose(CLoop* loop, TaskFunc* close, void* context) {
    if (loop != nullptr) {
        loop->RunOnLoop(close, context);
    } else {
        close(context);
    }
}

}  // namespace tarpon
