// Carrying a method call from the host thread to a manager's loop thread.
//
// A marshalled method of object X is written as
//     HRESULT CClient::Describe(BSTR url, BSTR* ret) {
//         return MarshalCall(this, &CClient::DescribeImpl, url, ret);
//     }
// The call's arguments are copied into a CallRecord (pointers as pointers),
// a task for it is posted to the object's loop (CLoop::Post) and the caller waits on
// a completion of its own; on the loop thread the task runs the Impl
// operation, stores its HRESULT in that completion and signals it.  Each call
// has its own completion, so host threads calling at once never wake on each
// other's result.
//
// Called on the loop thread itself (from inside a host callback), the Impl
// operation runs at once.  Either way it runs inside Guard, so what it throws
// becomes its code and, when unexpected, the "MarshalCall: unexpected
// exception" line.  With the loop stopped, nothing is queued and the
// result is TARPON_E_NOT_RUNNING; a task discarded by Stop releases its
// caller with the same code.  An object without a manager gives E_POINTER.
#pragma once

#include <new>
#include <tuple>
#include <utility>

#include <tarpon/Tarpon.h>

#include "core/ComError.h"
#include "core/Loop.h"
#include "platform/AutoResetEvent.h"

namespace tarpon {

// The waiting caller's half of one call, on the caller's stack.
struct CallCompletion {
    AutoResetEvent done;
    HRESULT hr = S_OK;  // written by the loop before done is set

    void Complete(HRESULT result) {
        hr = result;
        done.Set();
    }
};

// The boundary's name in the line of an unexpected exception.
constexpr char kMarshalledCall[] = "MarshalCall";

template <class Obj, class... Args>
struct CallRecord {
    Obj* object;
    HRESULT (Obj::*impl)(Args...);
    CallCompletion* completion;
    std::tuple<Args...> arguments;

    // Keeps nothing alive: the caller holds its reference to object and waits.
    static void Run(void* clientData) {
        auto* record = static_cast<CallRecord*>(clientData);
        const HRESULT hr = Guard(kMarshalledCall, [record] {
            return std::apply([record](Args... a) { return (record->object->*record->impl)(a...); }, record->arguments);
        });
        CallCompletion* completion = record->completion;
        delete record;
        completion->Complete(hr);
    }

    static void Discard(void* clientData) {
        auto* record = static_cast<CallRecord*>(clientData);
        CallCompletion* completion = record->completion;
        delete record;
        completion->Complete(TARPON_E_NOT_RUNNING);
    }
};

template <class Obj, class... Args, class... Passed>
HRESULT MarshalCall(Obj* object, HRESULT (Obj::*impl)(Args...), Passed&&... passed) {
    CLoop* loop = object->MarshalLoop();
    if (loop == nullptr) return E_POINTER;
    if (loop->IsLoopThread())
        return Guard(kMarshalledCall, [&] { return (object->*impl)(std::forward<Passed>(passed)...); });

    CallCompletion completion;
    auto* record = new (std::nothrow)
        CallRecord<Obj, Args...>{object, impl, &completion, std::tuple<Args...>(std::forward<Passed>(passed)...)};
    if (record == nullptr) return E_OUTOFMEMORY;
    auto* task =
        new (std::nothrow) QueuedTask{&CallRecord<Obj, Args...>::Run, record, &CallRecord<Obj, Args...>::Discard};
    if (task == nullptr) {
        delete record;
        return E_OUTOFMEMORY;
    }
    if (!loop->Post(task)) {
        delete record;
        return TARPON_E_NOT_RUNNING;
    }
    completion.done.Wait();
    return completion.hr;
}

}  // namespace tarpon
