#include "MyTaskScheduler.h"

#include <system_error>

#include "ComError.h"
#include "DebugPrintf.h"

namespace tarpon {

namespace {

constexpr char kSourceFile[] = "MyTaskScheduler";

// The scheduler whose loop runs on this thread, if any.
thread_local const CMyTaskScheduler* tLoopScheduler = nullptr;

}  // namespace

// The library's default granularity keeps its 10 ms tick task circulating.
CMyTaskScheduler::CMyTaskScheduler() : BasicTaskScheduler(10000) {}

CMyTaskScheduler::~CMyTaskScheduler() {
    StopThread();
    std::lock_guard<std::mutex> lock(mTaskLock);
    for (QueuedTask* t : mTasks) delete t;
    mTasks.clear();
}

HRESULT CMyTaskScheduler::StartThread() {
    if (mThread.joinable()) return S_OK;
    try {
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
    mStoppedEvent.Wait();
    mThread.join();
}

void CMyTaskScheduler::Append(QueuedTask* task) {
    task->serial = mNextSerial++;
    mTasks.push_back(task);
}

QueuedTaskToken CMyTaskScheduler::ScheduleTask(TaskFunc* proc, void* clientData) {
    auto* task = new QueuedTask{proc, clientData};
    std::lock_guard<std::mutex> lock(mTaskLock);
    Append(task);
    return QueuedTaskToken{task, task->serial};
}

bool CMyTaskScheduler::ScheduleCall(QueuedTask* task) {
    {
        std::lock_guard<std::mutex> lock(mTaskLock);
        if (mAcceptsCalls) {
            Append(task);
            return true;
        }
    }
    delete task;
    return false;
}

void CMyTaskScheduler::UnscheduleTask(QueuedTaskToken token) {
    if (!token) return;
    {
        std::lock_guard<std::mutex> lock(mTaskLock);
        for (auto it = mTasks.begin(); it != mTasks.end(); ++it) {
            if (*it == token.task && (*it)->serial == token.serial) {
                delete *it;
                mTasks.erase(it);
                return;
            }
        }
    }
    DebugPrintf("CMyTaskScheduler::UnscheduleTask: no such task\n");
}

bool CMyTaskScheduler::IsLoopThread() const { return tLoopScheduler == this; }

void CMyTaskScheduler::SingleStepTask(void* clientData) {
    auto* self = static_cast<CMyTaskScheduler*>(clientData);
    self->SingleStep(1);
    self->ScheduleTask(SingleStepTask, self);
}

void CMyTaskScheduler::LoopThreadProc() {
    tLoopScheduler = this;
    for (;;) {
        QueuedTask* task = nullptr;
        {
            std::lock_guard<std::mutex> lock(mTaskLock);
            if (!mTasks.empty()) {
                task = mTasks.front();
                mTasks.pop_front();
            } else {
                Append(new QueuedTask{SingleStepTask, this});
            }
        }
        if (task != nullptr) {
            task->proc(task->clientData);
            delete task;
        }
        if (mStopRequested.exchange(false, std::memory_order_acq_rel)) break;
    }
    // Drain: nothing queued now runs, and calls are refused until the next
    // start, in one step under the lock so that no call slips in between.
    std::deque<QueuedTask*> drained;
    {
        std::lock_guard<std::mutex> lock(mTaskLock);
        drained.swap(mTasks);
        mAcceptsCalls = false;
    }
    for (QueuedTask* t : drained) {
        if (t->discard != nullptr) t->discard(t->clientData);
        delete t;
    }
    tLoopScheduler = nullptr;
    mStoppedEvent.Set();
}

}  // namespace tarpon
