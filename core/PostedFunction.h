// PostFunction: posts a callable to a loop as a host task, for work that one
// loop hands to another without waiting for it (a server's loops telling
// each other of connections, streams and viewers).  The callable is moved
// into the task and destroyed with it, whether it runs or Stop discards it;
// whatever it captures is what the task keeps alive.
#pragma once

#include <new>
#include <type_traits>
#include <utility>

#include "core/Loop.h"

namespace tarpon {

namespace detail {

template <class F>
struct PostedFunction {
    F function;
    static void Run(void* clientData) {
        auto* self = static_cast<PostedFunction*>(clientData);
        self->function();
        delete self;
    }
    static void Discard(void* clientData) { delete static_cast<PostedFunction*>(clientData); }
};

}  // namespace detail

// Any thread.  False when loop refuses the task (stopped) or memory ran
// out: the callable is destroyed unrun before this returns.
template <class F>
bool PostFunction(CLoop& loop, F&& function) {
    using Record = detail::PostedFunction<std::decay_t<F>>;
    auto* record = new (std::nothrow) Record{std::forward<F>(function)};
    if (record == nullptr) return false;
    auto* task = new (std::nothrow) QueuedTask{&Record::Run, record, &Record::Discard};
    if (task == nullptr) {
        delete record;
        return false;
    }
    // A refused task is freed by the loop; its record is ours.
    if (!loop.Post(task)) {
        delete record;
        return false;
    }
    return true;
}

}  // namespace tarpon
