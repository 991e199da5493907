// EventQueue: viewers joining and leaving published streams, handed from the
// library's loop thread (Push, a short locked append) to the Python thread
// that dispatches server.on_join / on_leave (Wait).  Made by NativeServer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace tarpon_py {

struct ViewerEvent {
    bool join = false;  // false: leave
    std::string stream, user, address;
};

class EventQueue {
public:
    // Loop thread.  Events past the bound are dropped (counted): a host that
    // stops dispatching must not make the loop thread hold memory without end.
    void Push(ViewerEvent event);
    // Any thread; waits at most timeoutSeconds.  Empty on timeout and once
    // closed with nothing left.
    std::optional<ViewerEvent> Wait(double timeoutSeconds);
    void Close();
    bool Closed();
    unsigned long Dropped();

private:
    static constexpr size_t kBound = 4096;
    std::mutex mMutex;  // guards mEvents, mClosed, mDropped
    std::condition_variable mChanged;
    std::deque<ViewerEvent> mEvents;
    bool mClosed = false;
    unsigned long mDropped = 0;
};

}  // namespace tarpon_py
