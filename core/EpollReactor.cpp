// The loop's descriptors: epoll registration, the wake-up eventfd, handler dispatch.
#include "core/EpollReactor.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

#include "core/DebugPrintf.h"

namespace tarpon {

namespace {

// epoll data of the wake-up descriptor; socket entries carry their number in
// the low half, which never reaches this value.
constexpr uint64_t kWakeData = ~uint64_t(0);
constexpr int kMaxEvents = 512;

int WaitForEvents(int epoll, epoll_event* events, int64_t waitMicroseconds) {
    if (waitMicroseconds < 0) return ::epoll_wait(epoll, events, kMaxEvents, -1);
    // Read and written by loop threads only; a lost race costs one ENOSYS.
    static std::atomic<bool> sNoPwait2{false};
    if (!sNoPwait2.load(std::memory_order_relaxed)) {
        timespec ts{time_t(waitMicroseconds / 1000000), long(waitMicroseconds % 1000000) * 1000};
        const int n = ::epoll_pwait2(epoll, events, kMaxEvents, &ts, nullptr);
        if (n >= 0 || errno != ENOSYS) return n;
        sNoPwait2.store(true, std::memory_order_relaxed);
    }
    // Rounded up, so that a delayed task is never run early.
    return ::epoll_wait(epoll, events, kMaxEvents, int((waitMicroseconds + 999) / 1000));
}

}  // namespace

CEpollReactor::CEpollReactor() {
    mEpoll = ::epoll_create1(EPOLL_CLOEXEC);
    mWakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (Valid()) {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u64 = kWakeData;
        ::epoll_ctl(mEpoll, EPOLL_CTL_ADD, mWakeFd, &e);
    }
}

CEpollReactor::~CEpollReactor() {
    if (mWakeFd >= 0) ::close(mWakeFd);
    if (mEpoll >= 0) ::close(mEpoll);
}

void CEpollReactor::Wake() {
    const uint64_t one = 1;
    // A full counter already wakes the loop; nothing else can fail here.
    (void)!::write(mWakeFd, &one, sizeof one);
}

void CEpollReactor::Poll(int64_t waitMicroseconds, Dispatch dispatch, void* context) {
    // On the stack: a handler may run a nested loop, which polls again.
    epoll_event events[kMaxEvents];
    const int n = WaitForEvents(mEpoll, events, waitMicroseconds);
    if (n < 0 && errno != EINTR) {
        DebugPrintf("CMyTaskScheduler: epoll_wait failed (errno %d)\n", errno);
    }
    for (int i = 0; i < n; ++i) Serve(events[i].data.u64, events[i].events, dispatch, context);
}

CEpollReactor::Handler& CEpollReactor::HandlerFor(int socket) {
    if (size_t(socket) >= mHandlers.size()) mHandlers.resize(size_t(socket) + 64);
    return mHandlers[size_t(socket)];
}

void CEpollReactor::Serve(uint64_t data, uint32_t events, Dispatch dispatch, void* context) {
    if (data == kWakeData) {
        uint64_t count = 0;
        (void)!::read(mWakeFd, &count, sizeof count);
        return;
    }
    const int socket = int(uint32_t(data));
    const uint32_t generation = uint32_t(data >> 32);
    if (size_t(socket) >= mHandlers.size()) return;
    {
        const Handler& h = mHandlers[size_t(socket)];
        // An event of an earlier owner of this socket number.
        if (h.generation != generation) return;
        int ready = 0;
        if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) ready |= SOCKET_READABLE;
        if ((events & (EPOLLOUT | EPOLLERR)) != 0) ready |= SOCKET_WRITABLE;
        if ((events & EPOLLPRI) != 0) ready |= SOCKET_EXCEPTION;
        ready &= h.conditions;
        // Copied out: the handler may change the table (and so move it).
        if (ready != 0 && h.proc != nullptr)
            dispatch(context, "CMyTaskScheduler: a socket handler", h.proc, h.clientData, ready);
    }
    if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) == 0 || size_t(socket) >= mHandlers.size()) return;
    Handler& h = mHandlers[size_t(socket)];
    if (h.generation != generation || h.writableProc == nullptr) return;
    BackgroundHandlerProc* proc = h.writableProc;
    void* clientData = h.writableData;
    h.writableProc = nullptr;
    h.writableData = nullptr;
    Update(socket);
    dispatch(context, "CMyTaskScheduler: a writable handler", proc, clientData, SOCKET_WRITABLE);
}

void CEpollReactor::Update(int socket) {
    Handler& h = mHandlers[size_t(socket)];
    uint32_t wanted = 0;
    if ((h.conditions & SOCKET_READABLE) != 0) wanted |= EPOLLIN;
    if ((h.conditions & SOCKET_WRITABLE) != 0 || h.writableProc != nullptr) wanted |= EPOLLOUT;
    if ((h.conditions & SOCKET_EXCEPTION) != 0) wanted |= EPOLLPRI;
    if (wanted == 0) {
        // The socket may be closed already; then epoll forgot it by itself.
        if (h.registered) ::epoll_ctl(mEpoll, EPOLL_CTL_DEL, socket, nullptr);
        h.registered = false;
        return;
    }
    epoll_event e{};
    e.events = wanted;
    e.data.u64 = (uint64_t(h.generation) << 32) | uint32_t(socket);
    if (h.registered && ::epoll_ctl(mEpoll, EPOLL_CTL_MOD, socket, &e) == 0) return;
    if (::epoll_ctl(mEpoll, EPOLL_CTL_ADD, socket, &e) == 0 ||
        (errno == EEXIST && ::epoll_ctl(mEpoll, EPOLL_CTL_MOD, socket, &e) == 0)) {
        h.registered = true;
        return;
    }
    h.registered = false;
    if (errno != EBADF) DebugPrintf("CMyTaskScheduler: cannot watch socket %d (errno %d)\n", socket, errno);
}

void CEpollReactor::SetHandling(int socket, int conditionSet, BackgroundHandlerProc* proc, void* clientData) {
    if (socket < 0) return;
    Handler& h = HandlerFor(socket);
    const bool wasIdle = h.conditions == 0 && h.writableProc == nullptr;
    if (conditionSet == 0 || proc == nullptr) {
        h.proc = nullptr;
        h.clientData = nullptr;
        h.conditions = 0;
    } else {
        // A socket number that was idle may belong to a new socket: events
        // still in flight for the old one must not reach the new handler.
        if (wasIdle) ++h.generation;
        h.proc = proc;
        h.clientData = clientData;
        h.conditions = conditionSet;
    }
    Update(socket);
}

void CEpollReactor::MoveHandling(int oldSocket, int newSocket) {
    if (oldSocket < 0 || newSocket < 0 || size_t(oldSocket) >= mHandlers.size()) return;
    Handler moved = mHandlers[size_t(oldSocket)];
    Handler& old = mHandlers[size_t(oldSocket)];
    old.proc = nullptr;
    old.clientData = nullptr;
    old.conditions = 0;
    old.writableProc = nullptr;
    old.writableData = nullptr;
    Update(oldSocket);
    Handler& h = HandlerFor(newSocket);
    h.proc = moved.proc;
    h.clientData = moved.clientData;
    h.conditions = moved.conditions;
    h.writableProc = moved.writableProc;
    h.writableData = moved.writableData;
    ++h.generation;
    Update(newSocket);
}

void CEpollReactor::WatchWritable(int socket, BackgroundHandlerProc* proc, void* clientData) {
    if (socket < 0) return;
    Handler& h = HandlerFor(socket);
    if (proc != nullptr && h.conditions == 0 && h.writableProc == nullptr) ++h.generation;
    h.writableProc = proc;
    h.writableData = proc != nullptr ? clientData : nullptr;
    Update(socket);
}

}  // namespace tarpon
