// The manager's event loop: host task queue, epoll step and wake-ups.
#include "core/MyTaskScheduler.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <exception>
#include <system_error>

#include "core/ComError.h"
#include "core/DebugPrintf.h"

namespace tarpon {

namespace {

constexpr char kSourceFile[] = "MyTaskScheduler";

// epoll data of the wake-up descriptor; socket entries carry their number in
// the low half, which never reaches this value.
constexpr uint64_t kWakeData = ~uint64_t(0);
constexpr int kMaxEvents = 512;
// Work items run per step at most, so that sockets are looked at again even
// while a long backlog is being caught up.
constexpr int kReadyBudget = 4096;
constexpr int kDelayedBudget = 4096;
// The library's delay queue says "end of time" with a huge delay.
constexpr long kNoDelaySeconds = 1000000;
// Tokens of immediate tasks: bit 62 set (the library's own tokens count up
// from 1 and never get there), a generation above bit 32, the slot below.
constexpr uint64_t kImmediateTag = uint64_t(1) << 62;
// How long the loop looks for the next host call after running one.
constexpr int kSpinMicroseconds = 50;

// The scheduler whose loop runs on this thread, if any.
thread_local const CMyTaskScheduler* tLoopScheduler = nullptr;

void Link(LoopItem& head, LoopItem* item) {
    item->prev = head.prev;
    item->next = &head;
    head.prev->next = item;
    head.prev = item;
    item->linked = true;
}

void Unlink(LoopItem* item) {
    item->prev->next = item->next;
    item->next->prev = item->prev;
    item->next = item->prev = nullptr;
    item->linked = false;
}

bool Empty(const LoopItem& head) { return head.next == &head; }

void InitHead(LoopItem& head) { head.next = head.prev = &head; }

int WaitForEvents(int epoll, epoll_event* events, int64_t waitMicroseconds) {
    if (waitMicroseconds < 0) return ::epoll_wait(epoll, events, kMaxEvents, -1);
    static bool sNoPwait2 = false;
    if (!sNoPwait2) {
        timespec ts{time_t(waitMicroseconds / 1000000), long(waitMicroseconds % 1000000) * 1000};
        const int n = ::epoll_pwait2(epoll, events, kMaxEvents, &ts, nullptr);
        if (n >= 0 || errno != ENOSYS) return n;
        sNoPwait2 = true;
    }
    // Rounded up, so that a delayed task is never run early.
    return ::epoll_wait(epoll, events, kMaxEvents, int((waitMicroseconds + 999) / 1000));
}

}  // namespace

// No tick task: nothing needs the loop to wake up on its own.
CMyTaskScheduler::CMyTaskScheduler() : BasicTaskScheduler(0) {
    InitHead(mWork);
    InitHead(mReady);
    mEpoll = ::epoll_create1(EPOLL_CLOEXEC);
    mWakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (mEpoll >= 0 && mWakeFd >= 0) {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u64 = kWakeData;
        ::epoll_ctl(mEpoll, EPOLL_CTL_ADD, mWakeFd, &e);
    }
}

CMyTaskScheduler::~CMyTaskScheduler() {
    StopThread();
    {
        std::lock_guard<std::mutex> lock(mTaskLock);
        for (QueuedTask* t : mTasks) delete t;
        mTasks.clear();
    }
    {
        std::lock_guard<std::mutex> lock(mWorkLock);
        while (!Empty(mWork)) Unlink(mWork.next);
    }
    while (!Empty(mReady)) Unlink(mReady.next);
    if (mWakeFd >= 0) ::close(mWakeFd);
    if (mEpoll >= 0) ::close(mEpoll);
}

HRESULT CMyTaskScheduler::StartThread() {
    if (mThread.joinable()) return S_OK;
    try {
        CHECK_HR(mEpoll >= 0 && mWakeFd >= 0 ? S_OK : E_OUTOFMEMORY);
        {
            std::lock_guard<std::mutex> lock(mTaskLock);
            mAcceptsCalls = true;
        }
        try {
            mThread = std::thread([this] { LoopThreadProc(); });
        } catch (const std::system_error& e) {
            std::lock_guard<std::mutex> lock(mTaskLock);
            mAcceptsCalls = false;
            CHECK_HR(HRESULT_FROM_WIN32(e.code().value()));
        }
        return S_OK;
    } catch (const ComError& e) {
        return e.Hr();
    }
}

void CMyTaskScheduler::StopThread() {
    if (!mThread.joinable()) return;
    mStopRequested.store(true, std::memory_order_release);
    Wake();
    mStoppedEvent.Wait();
    mThread.join();
}

void CMyTaskScheduler::Wake() {
    const uint64_t one = 1;
    // A full counter already wakes the loop; nothing else can fail here.
    (void)!::write(mWakeFd, &one, sizeof one);
}

void CMyTaskScheduler::Append(QueuedTask* task, bool* wasEmpty) {
    *wasEmpty = mTasks.empty();
    task->serial = mNextSerial++;
    mTasks.push_back(task);
    mQueuedTasks.store(mTasks.size(), std::memory_order_relaxed);
}

QueuedTaskToken CMyTaskScheduler::ScheduleTask(TaskFunc* proc, void* clientData) {
    auto* task = new QueuedTask{proc, clientData};
    bool wasEmpty = false;
    QueuedTaskToken token;
    {
        std::lock_guard<std::mutex> lock(mTaskLock);
        Append(task, &wasEmpty);
        // Once unlocked the task may have run and been freed.
        token = QueuedTaskToken{task, task->serial};
    }
    // The loop looks at the queue before it sleeps; only a post from another
    // thread to an empty queue can find it asleep.
    if (wasEmpty && !IsLoopThread()) WakeUnlessSpinning();
    return token;
}

bool CMyTaskScheduler::ScheduleCall(QueuedTask* task) {
    bool wasEmpty = false;
    {
        std::lock_guard<std::mutex> lock(mTaskLock);
        if (mAcceptsCalls) {
            Append(task, &wasEmpty);
        } else {
            delete task;
            return false;
        }
    }
    if (wasEmpty && !IsLoopThread()) WakeUnlessSpinning();
    return true;
}

void CMyTaskScheduler::UnscheduleTask(QueuedTaskToken token) {
    if (!token) return;
    {
        std::lock_guard<std::mutex> lock(mTaskLock);
        for (auto it = mTasks.begin(); it != mTasks.end(); ++it) {
            if (*it == token.task && (*it)->serial == token.serial) {
                delete *it;
                mTasks.erase(it);
                mQueuedTasks.store(mTasks.size(), std::memory_order_relaxed);
                return;
            }
        }
    }
    DebugPrintf("CMyTaskScheduler::UnscheduleTask: no such task\n");
}

void CMyTaskScheduler::PostLoopWork(LoopItem* item) {
    {
        std::lock_guard<std::mutex> lock(mWorkLock);
        if (item->linked) return;
        Link(mWork, item);
    }
    mWorkPending.store(true, std::memory_order_release);
    if (!IsLoopThread()) Wake();
}

void CMyTaskScheduler::CancelLoopWork(LoopItem* item) {
    std::lock_guard<std::mutex> lock(mWorkLock);
    if (item->linked) Unlink(item);
}

void CMyTaskScheduler::PostReady(LoopItem* item) {
    TARPON_DCHECK_LOOP_THREAD(mLoopChecker);
    if (!item->linked) Link(mReady, item);
}

void CMyTaskScheduler::CancelReady(LoopItem* item) {
    TARPON_DCHECK_LOOP_THREAD(mLoopChecker);
    if (item->linked) Unlink(item);
}

void CMyTaskScheduler::HoldNextImmediate(LoopItem* held) {
    TARPON_DCHECK_LOOP_THREAD(mLoopChecker);
    if (held->next == nullptr) InitHead(*held);
    mHoldTarget = held;
}

void CMyTaskScheduler::ReleaseHeld(LoopItem* held) {
    TARPON_DCHECK_LOOP_THREAD(mLoopChecker);
    if (held->next == nullptr) return;
    while (!Empty(*held)) {
        LoopItem* item = held->next;
        Unlink(item);
        Link(mReady, item);
    }
}

bool CMyTaskScheduler::IsLoopThread() const { return tLoopScheduler == this; }

CMyTaskScheduler* CMyTaskScheduler::Current() { return const_cast<CMyTaskScheduler*>(tLoopScheduler); }

void CMyTaskScheduler::Guarded(TaskFunc* proc, void* clientData, const char* what) {
    struct ClearHold {
        ~ClearHold() {
            if (tLoopScheduler != nullptr) const_cast<CMyTaskScheduler*>(tLoopScheduler)->mHoldTarget = nullptr;
        }
    } clear;
    try {
        proc(clientData);
    } catch (const std::exception& e) {
        DebugPrintf("CMyTaskScheduler: %s ended by an exception: %s\n", what, e.what());
    } catch (...) {
        DebugPrintf("CMyTaskScheduler: %s ended by an exception\n", what);
    }
}

void CMyTaskScheduler::LoopThreadProc() {
    tLoopScheduler = this;
    mLoopChecker.Bind();
    while (!StopRequested()) {
        // The tasks queued so far, one at a time, then one library step.
        size_t batch = 0;
        {
            std::lock_guard<std::mutex> lock(mTaskLock);
            batch = mTasks.size();
        }
        const bool ranTasks = batch > 0;
        for (; batch > 0 && !StopRequested(); --batch) {
            QueuedTask* task = nullptr;
            {
                std::lock_guard<std::mutex> lock(mTaskLock);
                if (mTasks.empty()) break;
                task = mTasks.front();
                mTasks.pop_front();
                mQueuedTasks.store(mTasks.size(), std::memory_order_relaxed);
            }
            Guarded(task->proc, task->clientData, "a queued task");
            delete task;
        }
        if (StopRequested()) break;
        // A host that has just had a call answered often makes the next at
        // once: after host tasks the loop looks for one for a moment before
        // it sleeps, which saves a sleep and a wake-up per call.  An idle
        // loop never spins.
        if (ranTasks && SpinForTask()) continue;  // the step follows the next batch
        StepOnce(HasQueuedTask() ? 0 : -1);
    }
    // Drain: nothing queued now runs, and calls are refused until the next
    // start, in one step under the lock so that no call slips in between.
    std::deque<QueuedTask*> drained;
    {
        std::lock_guard<std::mutex> lock(mTaskLock);
        drained.swap(mTasks);
        mQueuedTasks.store(0, std::memory_order_relaxed);
        mAcceptsCalls = false;
    }
    for (QueuedTask* t : drained) {
        if (t->discard != nullptr) Guarded(t->discard, t->clientData, "a discarded task");
        delete t;
    }
    mStopRequested.store(false, std::memory_order_release);
    mLoopChecker.Unbind();
    tLoopScheduler = nullptr;
    mStoppedEvent.Set();
}

bool CMyTaskScheduler::HasQueuedTask() const { return mQueuedTasks.load(std::memory_order_relaxed) != 0; }

void CMyTaskScheduler::WakeUnlessSpinning() {
    // Pairs with the fence in SpinForTask: either the spinning loop sees the
    // task, or this thread sees that it no longer spins and wakes it.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!mSpinning.load(std::memory_order_relaxed)) Wake();
}

bool CMyTaskScheduler::SpinForTask() {
    mSpinning.store(true, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(kSpinMicroseconds);
    bool found = false;
    do {
        found = HasQueuedTask() || HasPendingLoopWork() || StopRequested();
        if (found) break;
        for (int i = 0; i < 32; ++i) __builtin_ia32_pause();
    } while (std::chrono::steady_clock::now() < end);
    mSpinning.store(false, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return found || HasQueuedTask();
}

// ---- The library's scheduling ----

void CMyTaskScheduler::SingleStep(unsigned maxDelayTime) { StepOnce(maxDelayTime == 0 ? -1 : int64_t(maxDelayTime)); }

void CMyTaskScheduler::doEventLoop(EventLoopWatchVariable* watchVariable) {
    // A stop ends a nested wait too: the caller finds its watch variable
    // unset and gives up its request.
    for (;;) {
        if (watchVariable != nullptr && *watchVariable != 0) break;
        if (StopRequested()) break;
        StepOnce(-1);
    }
}

bool CMyTaskScheduler::HasPendingLoopWork() {
    return !Empty(mReady) || mWorkPending.load(std::memory_order_acquire) || PendingTriggers();
}

void CMyTaskScheduler::StepOnce(int64_t maxWaitMicroseconds) {
    TARPON_DCHECK_LOOP_THREAD(mLoopChecker);
    int64_t wait = HasPendingLoopWork() ? 0 : maxWaitMicroseconds;
    if (wait != 0) {
        DelayInterval const& due = fDelayQueue.timeToNextAlarm();
        if (due.seconds() < kNoDelaySeconds) {
            const int64_t dueIn = int64_t(due.seconds()) * 1000000 + int64_t(due.useconds());
            if (wait < 0 || dueIn < wait) wait = dueIn < 0 ? 0 : dueIn;
        }
    }
    epoll_event events[kMaxEvents];
    const int n = WaitForEvents(mEpoll, events, wait);
    if (n < 0 && errno != EINTR) {
        DebugPrintf("CMyTaskScheduler: epoll_wait failed (errno %d)\n", errno);
    }
    for (int i = 0; i < n; ++i) ServeEvent(events[i].data.u64, events[i].events);
    RunLoopWork();
    RunTriggers();
    RunReady();
    RunDueDelayedTasks();
}

CMyTaskScheduler::Handler& CMyTaskScheduler::HandlerFor(int socket) {
    if (size_t(socket) >= mHandlers.size()) mHandlers.resize(size_t(socket) + 64);
    return mHandlers[size_t(socket)];
}

void CMyTaskScheduler::ServeEvent(uint64_t data, uint32_t events) {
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
        if (ready != 0 && h.proc != nullptr) {
            BackgroundHandlerProc* proc = h.proc;
            void* clientData = h.clientData;
            // The handler may change the table (and so move it in memory).
            try {
                proc(clientData, ready);
                mHoldTarget = nullptr;
            } catch (const std::exception& e) {
                DebugPrintf("CMyTaskScheduler: a socket handler ended by an exception: %s\n", e.what());
            } catch (...) {
                DebugPrintf("CMyTaskScheduler: a socket handler ended by an exception\n");
            }
        }
    }
    if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) == 0 || size_t(socket) >= mHandlers.size()) return;
    Handler& h = mHandlers[size_t(socket)];
    if (h.generation != generation || h.writableProc == nullptr) return;
    BackgroundHandlerProc* proc = h.writableProc;
    void* clientData = h.writableData;
    h.writableProc = nullptr;
    h.writableData = nullptr;
    UpdateEpoll(socket);
    try {
        proc(clientData, SOCKET_WRITABLE);
        mHoldTarget = nullptr;
    } catch (...) {
        DebugPrintf("CMyTaskScheduler: a writable handler ended by an exception\n");
    }
}

void CMyTaskScheduler::UpdateEpoll(int socket) {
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

void CMyTaskScheduler::setBackgroundHandling(
    int socketNum, int conditionSet, BackgroundHandlerProc* handlerProc, void* clientData) {
    TARPON_DCHECK_LOOP_THREAD(mLoopChecker);
    if (socketNum < 0) return;
    Handler& h = HandlerFor(socketNum);
    const bool wasIdle = h.conditions == 0 && h.writableProc == nullptr;
    if (conditionSet == 0 || handlerProc == nullptr) {
        h.proc = nullptr;
        h.clientData = nullptr;
        h.conditions = 0;
    } else {
        // A socket number that was idle may belong to a new socket: events
        // still in flight for the old one must not reach the new handler.
        if (wasIdle) ++h.generation;
        h.proc = handlerProc;
        h.clientData = clientData;
        h.conditions = conditionSet;
    }
    UpdateEpoll(socketNum);
}

void CMyTaskScheduler::moveSocketHandling(int oldSocketNum, int newSocketNum) {
    TARPON_DCHECK_LOOP_THREAD(mLoopChecker);
    if (oldSocketNum < 0 || newSocketNum < 0 || size_t(oldSocketNum) >= mHandlers.size()) return;
    Handler moved = mHandlers[size_t(oldSocketNum)];
    Handler& old = mHandlers[size_t(oldSocketNum)];
    old.proc = nullptr;
    old.clientData = nullptr;
    old.conditions = 0;
    old.writableProc = nullptr;
    old.writableData = nullptr;
    UpdateEpoll(oldSocketNum);
    Handler& h = HandlerFor(newSocketNum);
    h.proc = moved.proc;
    h.clientData = moved.clientData;
    h.conditions = moved.conditions;
    h.writableProc = moved.writableProc;
    h.writableData = moved.writableData;
    ++h.generation;
    UpdateEpoll(newSocketNum);
}

void CMyTaskScheduler::WatchWritable(int socket, BackgroundHandlerProc* proc, void* clientData) {
    TARPON_DCHECK_LOOP_THREAD(mLoopChecker);
    if (socket < 0) return;
    Handler& h = HandlerFor(socket);
    if (proc != nullptr && h.conditions == 0 && h.writableProc == nullptr) ++h.generation;
    h.writableProc = proc;
    h.writableData = proc != nullptr ? clientData : nullptr;
    UpdateEpoll(socket);
}

void CMyTaskScheduler::triggerEvent(EventTriggerId eventTriggerId, void* clientData) {
    BasicTaskScheduler0::triggerEvent(eventTriggerId, clientData);
    mWorkPending.store(true, std::memory_order_release);
    if (!IsLoopThread()) Wake();
}

bool CMyTaskScheduler::PendingTriggers() const {
    for (unsigned i = 0; i < MAX_NUM_EVENT_TRIGGERS; ++i) {
        if (fTriggersAwaitingHandling[i]) return true;
    }
    return false;
}

void CMyTaskScheduler::RunTriggers() {
    for (unsigned i = 0; i < MAX_NUM_EVENT_TRIGGERS; ++i) {
        if (!fTriggersAwaitingHandling[i]) continue;
        fTriggersAwaitingHandling[i] = False;
        if (fTriggeredEventHandlers[i] != nullptr) {
            Guarded(fTriggeredEventHandlers[i], fTriggeredEventClientDatas[i], "an event trigger");
        }
    }
}

void CMyTaskScheduler::RunLoopWork() {
    if (!mWorkPending.exchange(false, std::memory_order_acq_rel)) return;
    // What was posted before now; later posts set the flag again.
    LoopItem* last = nullptr;
    {
        std::lock_guard<std::mutex> lock(mWorkLock);
        if (Empty(mWork)) return;
        last = mWork.prev;
    }
    for (;;) {
        LoopItem* item = nullptr;
        TaskFunc* proc = nullptr;
        void* clientData = nullptr;
        {
            std::lock_guard<std::mutex> lock(mWorkLock);
            if (Empty(mWork)) return;
            item = mWork.next;
            proc = item->proc;
            clientData = item->clientData;
            Unlink(item);
        }
        // The poster may reuse or free item from here on.
        Guarded(proc, clientData, "loop work");
        if (item == last) return;
    }
}

bool CMyTaskScheduler::RunReady() {
    for (int budget = kReadyBudget; budget > 0; --budget) {
        if (Empty(mReady)) return false;
        LoopItem* item = mReady.next;
        Unlink(item);
        Guarded(item->proc, item->clientData, "a ready item");
    }
    return !Empty(mReady);
}

void CMyTaskScheduler::RunImmediate(void* clientData) {
    auto* task = static_cast<ImmediateTask*>(clientData);
    TaskFunc* proc = task->taskProc;
    void* data = task->taskData;
    task->owner->FreeImmediate(task);
    proc(data);
}

void CMyTaskScheduler::FreeImmediate(ImmediateTask* task) {
    task->inUse = false;
    task->generation = (task->generation + 1) & kGenerationMask;
    mFreeImmediate.push_back(task->index);
}

CMyTaskScheduler::ImmediateTask* CMyTaskScheduler::ImmediateFor(TaskToken token) {
    const auto value = uint64_t(reinterpret_cast<uintptr_t>(token));
    if ((value & kImmediateTag) == 0 || (value >> 63) != 0) return nullptr;
    const uint32_t index = uint32_t(value);
    const uint32_t generation = uint32_t(value >> 32) & kGenerationMask;
    if (index >= mImmediateSlots.size()) return nullptr;
    ImmediateTask& task = mImmediateSlots[index];
    return task.inUse && task.generation == generation ? &task : nullptr;
}

void CMyTaskScheduler::RunDueDelayedTasks() {
    for (int budget = kDelayedBudget; budget > 0; --budget) {
        if (!(fDelayQueue.timeToNextAlarm() == DELAY_ZERO)) return;
        try {
            fDelayQueue.handleAlarm();
            mHoldTarget = nullptr;
        } catch (const std::exception& e) {
            DebugPrintf("CMyTaskScheduler: a delayed task ended by an exception: %s\n", e.what());
        } catch (...) {
            DebugPrintf("CMyTaskScheduler: a delayed task ended by an exception\n");
        }
    }
}

TaskToken CMyTaskScheduler::scheduleDelayedTask(int64_t microseconds, TaskFunc* proc, void* clientData) {
    LoopItem* hold = mHoldTarget;
    mHoldTarget = nullptr;
    if (microseconds > 0) return BasicTaskScheduler0::scheduleDelayedTask(microseconds, proc, clientData);
    // Due at once: first in first out, without a walk of the sorted queue
    // and, once the slots are there, without an allocation.
    if (mFreeImmediate.empty()) {
        mImmediateSlots.emplace_back();
        ImmediateTask& slot = mImmediateSlots.back();
        slot.index = uint32_t(mImmediateSlots.size() - 1);
        slot.owner = this;
        slot.proc = &RunImmediate;
        slot.clientData = &slot;
        mFreeImmediate.push_back(slot.index);
    }
    ImmediateTask* task = &mImmediateSlots[mFreeImmediate.back()];
    mFreeImmediate.pop_back();
    task->inUse = true;
    task->taskProc = proc;
    task->taskData = clientData;
    if (hold != nullptr)
        Link(*hold, task);
    else
        PostReady(task);
    const uint64_t token = kImmediateTag | (uint64_t(task->generation) << 32) | task->index;
    return reinterpret_cast<TaskToken>(uintptr_t(token));
}

void CMyTaskScheduler::unscheduleDelayedTask(TaskToken& prevTask) {
    if (prevTask == nullptr) return;
    const auto value = uint64_t(reinterpret_cast<uintptr_t>(prevTask));
    if ((value & kImmediateTag) == 0 || (value >> 63) != 0) {
        BasicTaskScheduler0::unscheduleDelayedTask(prevTask);
        return;
    }
    // One of ours; a stale one (its task ran) matches no slot.
    if (ImmediateTask* task = ImmediateFor(prevTask)) {
        if (task->linked) Unlink(task);  // from the ready list or a held one
        FreeImmediate(task);
    }
    prevTask = nullptr;
}

}  // namespace tarpon
