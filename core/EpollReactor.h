// CEpollReactor: the descriptors one loop watches, and the wait for them.
// It keeps the library's background handlers (one per socket, by condition)
// and the writable watches beside them, tells a socket number's new owner
// from its old one by a generation, and sleeps in epoll_wait until a
// descriptor is ready, the caller's deadline comes or another thread wakes
// it through an eventfd of its own.  A wait serves every ready descriptor
// once, so its cost follows the work done, not the number of descriptors
// (the library's select()-based step serves descriptors below 1024 only and
// scans all of them each time).
//
// Owned by CMyTaskScheduler.  Wake runs on any thread; everything else on
// the loop thread, nested waits included.
#pragma once

#include <cstdint>
#include <vector>

#include <UsageEnvironment.hh>

namespace tarpon {

class CEpollReactor {
public:
    using BackgroundHandlerProc = TaskScheduler::BackgroundHandlerProc;
    // Runs one handler; the scheduler passes it through its dispatch guard.
    // what names the handler's kind for the error line.
    using Dispatch = void (*)(void* context, const char* what, BackgroundHandlerProc* proc, void* clientData, int mask);

    CEpollReactor();
    ~CEpollReactor();
    CEpollReactor(const CEpollReactor&) = delete;
    CEpollReactor& operator=(const CEpollReactor&) = delete;

    // False when the descriptors could not be made (out of descriptors).
    bool Valid() const { return mEpoll >= 0 && mWakeFd >= 0; }

    // Ends a wait in progress, or the next one.  Any thread.
    void Wake();

    // Waits at most waitMicroseconds (negative: until something happens)
    // and runs the handlers of what is ready through dispatch.
    void Poll(int64_t waitMicroseconds, Dispatch dispatch, void* context);

    // The library's handling of socket (conditionSet 0 or a null proc stops
    // it), and its move to a new socket number.
    void SetHandling(int socket, int conditionSet, BackgroundHandlerProc* proc, void* clientData);
    void MoveHandling(int oldSocket, int newSocket);
    // Calls proc(clientData) once when socket becomes writable, beside the
    // library's handler; a second call replaces the first, null stops it.
    void WatchWritable(int socket, BackgroundHandlerProc* proc, void* clientData);

private:
    struct Handler {
        BackgroundHandlerProc* proc = nullptr;
        void* clientData = nullptr;
        int conditions = 0;
        BackgroundHandlerProc* writableProc = nullptr;
        void* writableData = nullptr;
        uint32_t generation = 0;  // changes when the socket number gets a new owner
        bool registered = false;  // known to epoll
    };

    Handler& HandlerFor(int socket);
    void Update(int socket);
    void Serve(uint64_t data, uint32_t events, Dispatch dispatch, void* context);

    int mEpoll = -1;
    int mWakeFd = -1;
    std::vector<Handler> mHandlers;  // indexed by socket number; loop thread only
};

}  // namespace tarpon
