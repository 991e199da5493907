// The loop's scheduler: the loop thread, the library step and the one dispatch of its work.
#include "core/MyTaskScheduler.h"

#include <chrono>
#include <deque>
#include <system_error>

#include "core/ComError.h"
#include "core/DebugPrintf.h"

namespace tarpon {

namespace {

constexpr char kSourceFile[] = "MyTaskScheduler";

// Work items run per step at most, so that sockets are looked at again even
// while a long backlog is being caught up.
constexpr int kReadyBudget = 4096;
constexpr int kDelayedBudget = 4096;
// The library's delay queue says "end of time" with a huge delay.
constexpr long kNoDelaySeconds = 1000000;
// How long the loop looks for the next host call after running one.
constexpr int kSpinMicroseconds = 50;

// The scheduler whose loop runs on this thread, if any.
thread_local const CMyTaskScheduler* tLoopScheduler = nullptr;

}  // namespace

// No tick task: nothing needs the loop to wake up on its own.
CMyTaskScheduler::CMyTaskScheduler(CLoop* owner) : BasicTaskScheduler(0), mOwner(owner) {}

CMyTaskScheduler::~CMyTaskScheduler() {
    StopThread();
    // Before the zero-delay slots on it go.
    mReady.Clear();
}

template <class Body>
void CMyTaskScheduler::Dispatch(const char* what, Body&& body) {
    CImmediateTasks::DispatchScope scope(mImmediate);
    GuardDispatch(what, std::forward<Body>(body));
}

void CMyTaskScheduler::DispatchHandler(
    void* self, const char* what, BackgroundHandlerProc* proc, void* clientData, int mask) {
    static_cast<CMyTaskScheduler*>(self)->Dispatch(what, [&] { proc(clientData, mask); });
}

HRESULT CMyTaskScheduler::StartThread() {
    if (mThread.joinable()) return S_OK;
    return Guard("CMyTaskScheduler::StartThread", [&]() -> HRESULT {
        CHECK_HR(mReactor.Valid() ? S_OK : E_OUTOFMEMORY);
        mTasks.Open();
        try {
            mThread = std::thread([this] { LoopThreadProc(); });
        } catch (const std::system_error& e) {
            mTasks.Close();
            CHECK_HR(HRESULT_FROM_WIN32(e.code().value()));
        }
        return S_OK;
    });
}

void CMyTaskScheduler::StopThread() {
    if (!mThread.joinable()) return;
    mStopRequested.store(true, std::memory_order_release);
    mReactor.Wake();
    mStoppedEvent.Wait();
    mThread.join();
}

void CMyTaskScheduler::WakeFromOtherThread() {
    if (!IsLoopThread()) mReactor.Wake();
}

QueuedTaskToken CMyTaskScheduler::ScheduleTask(TaskFunc* proc, void* clientData) {
    bool wasEmpty = false;
    const QueuedTaskToken token = mTasks.Push(proc, clientData, &wasEmpty);
    // The loop looks at the queue before it sleeps; only a post from another
    // thread to an empty queue can find it asleep.
    if (wasEmpty && !IsLoopThread()) WakeUnlessSpinning();
    return token;
}

bool CMyTaskScheduler::ScheduleCall(QueuedTask* task) {
    bool wasEmpty = false;
    if (!mTasks.PushCall(task, &wasEmpty)) return false;
    if (wasEmpty && !IsLoopThread()) WakeUnlessSpinning();
    return true;
}

void CMyTaskScheduler::UnscheduleTask(QueuedTaskToken token) {
    if (!token) return;
    if (!mTasks.Remove(token)) DebugPrintf("CMyTaskScheduler::UnscheduleTask: no such task\n");
}

void CMyTaskScheduler::PostLoopWork(LoopItem* item) {
    if (mWork.Post(item)) WakeFromOtherThread();
}

void CMyTaskScheduler::CancelLoopWork(LoopItem* item) { mWork.Cancel(item); }

void CMyTaskScheduler::WatchWritable(int socket, BackgroundHandlerProc* proc, void* clientData) {
    TARPON_DCHECK_LOOP_THREAD(mLoopChecker);
    mReactor.WatchWritable(socket, proc, clientData);
}

bool CMyTaskScheduler::IsLoopThread() const { return tLoopScheduler == this; }

CMyTaskScheduler* CMyTaskScheduler::Current() { return const_cast<CMyTaskScheduler*>(tLoopScheduler); }

// ---- The loop thread ----

void CMyTaskScheduler::LoopThreadProc() {
    tLoopScheduler = this;
    mLoopChecker.Bind();
    while (!StopRequested()) {
        // The tasks queued so far, one at a time, then one library step.
        const size_t batch = mTasks.SizeNow();
        RunHostTasks(batch);
        if (StopRequested()) break;
        // A host that has just had a call answered often makes the next at
        // once: after host tasks the loop looks for one for a moment before
        // it sleeps, which saves a sleep and a wake-up per call.  An idle
        // loop never spins.
        if (batch > 0 && SpinForTask()) continue;  // the step follows the next batch
        StepOnce(mTasks.Size() != 0 ? 0 : -1);
    }
    DrainHostTasks();
    mStopRequested.store(false, std::memory_order_release);
    mLoopChecker.Unbind();
    tLoopScheduler = nullptr;
    mStoppedEvent.Set();
}

void CMyTaskScheduler::RunHostTasks(size_t batch) {
    for (; batch > 0 && !StopRequested(); --batch) {
        QueuedTask* task = mTasks.PopFront();
        if (task == nullptr) break;
        Dispatch("CMyTaskScheduler: a queued task", [task] { task->proc(task->clientData); });
        delete task;
    }
}

void CMyTaskScheduler::DrainHostTasks() {
    // Nothing queued now runs, and calls are refused until the next start.
    for (QueuedTask* t : mTasks.CloseAndDrain()) {
        if (t->discard != nullptr) Dispatch("CMyTaskScheduler: a discarded task", [t] { t->discard(t->clientData); });
        delete t;
    }
}

void CMyTaskScheduler::WakeUnlessSpinning() {
    // Pairs with the fence in SpinForTask: either the spinning loop sees the
    // task, or this thread sees that it no longer spins and wakes it.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!mSpinning.load(std::memory_order_relaxed)) mReactor.Wake();
}

bool CMyTaskScheduler::SpinForTask() {
    mSpinning.store(true, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(kSpinMicroseconds);
    bool found = false;
    do {
        found = mTasks.Size() != 0 || HasPendingLoopWork() || StopRequested();
        if (found) break;
        for (int i = 0; i < 32; ++i) __builtin_ia32_pause();
    } while (std::chrono::steady_clock::now() < end);
    mSpinning.store(false, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return found || mTasks.Size() != 0;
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

bool CMyTaskScheduler::HasPendingLoopWork() { return !mReady.Empty() || mWork.Pending() || PendingTriggers(); }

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
    mReactor.Poll(wait, &DispatchHandler, this);
    RunLoopWork();
    RunTriggers();
    RunReady();
    RunDueDelayedTasks();
}

void CMyTaskScheduler::setBackgroundHandling(
    int socketNum, int conditionSet, BackgroundHandlerProc* handlerProc, void* clientData) {
    TARPON_DCHECK_LOOP_THREAD(mLoopChecker);
    mReactor.SetHandling(socketNum, conditionSet, handlerProc, clientData);
}

void CMyTaskScheduler::moveSocketHandling(int oldSocketNum, int newSocketNum) {
    TARPON_DCHECK_LOOP_THREAD(mLoopChecker);
    mReactor.MoveHandling(oldSocketNum, newSocketNum);
}

void CMyTaskScheduler::triggerEvent(EventTriggerId eventTriggerId, void* clientData) {
    BasicTaskScheduler0::triggerEvent(eventTriggerId, clientData);
    mWork.MarkPending();
    WakeFromOtherThread();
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
        TaskFunc* proc = fTriggeredEventHandlers[i];
        void* clientData = fTriggeredEventClientDatas[i];
        if (proc != nullptr) Dispatch("CMyTaskScheduler: an event trigger", [&] { proc(clientData); });
    }
}

void CMyTaskScheduler::RunLoopWork() {
    if (!mWork.TakePending()) return;
    mWork.RunPosted([this](TaskFunc* proc, void* clientData) {
        Dispatch("CMyTaskScheduler: loop work", [&] { proc(clientData); });
    });
}

void CMyTaskScheduler::RunReady() {
    for (int budget = kReadyBudget; budget > 0; --budget) {
        LoopItem* item = mReady.TakeNext();
        if (item == nullptr) return;
        Dispatch("CMyTaskScheduler: a ready item", [item] { item->proc(item->clientData); });
    }
}

void CMyTaskScheduler::RunDueDelayedTasks() {
    for (int budget = kDelayedBudget; budget > 0; --budget) {
        if (!(fDelayQueue.timeToNextAlarm() == DELAY_ZERO)) return;
        Dispatch("CMyTaskScheduler: a delayed task", [this] { fDelayQueue.handleAlarm(); });
    }
}

TaskToken CMyTaskScheduler::scheduleDelayedTask(int64_t microseconds, TaskFunc* proc, void* clientData) {
    // A hold is for the next task the dispatch schedules, of any delay.
    LoopItemList* held = mImmediate.TakeHold();
    if (microseconds > 0) return BasicTaskScheduler0::scheduleDelayedTask(microseconds, proc, clientData);
    TARPON_DCHECK_LOOP_THREAD(mLoopChecker);
    return mImmediate.Schedule(proc, clientData, held);
}

void CMyTaskScheduler::unscheduleDelayedTask(TaskToken& prevTask) {
    if (prevTask == nullptr) return;
    if (!CImmediateTasks::IsOurs(prevTask)) {
        BasicTaskScheduler0::unscheduleDelayedTask(prevTask);
        return;
    }
    mImmediate.Unschedule(prevTask);
    prevTask = nullptr;
}

}  // namespace tarpon
