// A loop as the components see it: its scheduler and environment, run-on-loop.
#include "core/Loop.h"

#include <UsageEnvironment.hh>

#include "platform/AutoResetEvent.h"

namespace tarpon {

namespace {

struct LoopRun {
    TaskFunc* fn;
    void* context;
    AutoResetEvent done;

    // Runs from the queue, or from the drain when Stop discards it: either
    // way the loop does no library work at that moment.
    static void Run(void* clientData) {
        auto* self = static_cast<LoopRun*>(clientData);
        self->fn(self->context);
        self->done.Set();
    }
};

}  // namespace

CLoop::CLoop() : mScheduler(new CMyTaskScheduler(this)), mEnvironment(CMyUsageEnvironment::createNew(*mScheduler)) {}

CLoop::~CLoop() {
    mScheduler->StopThread();
    delete mScheduler;
    // Objects the host failed to release keep the environment alive.
    mEnvironment->reclaim();
}

HRESULT CLoop::Start() {
    const HRESULT hr = mScheduler->StartThread();
    if (FAILED(hr)) return hr;
    std::vector<CLoop*> followers;
    {
        std::lock_guard<std::mutex> lock(mFollowersLock);
        followers = mFollowers;
    }
    for (CLoop* follower : followers) {
        const HRESULT started = follower->mScheduler->StartThread();
        if (FAILED(started)) return started;
    }
    return S_OK;
}

void CLoop::Stop() {
    std::vector<CLoop*> followers;
    {
        std::lock_guard<std::mutex> lock(mFollowersLock);
        followers = mFollowers;
    }
    for (CLoop* follower : followers) follower->mScheduler->StopThread();
    mScheduler->StopThread();
}

void CLoop::AddFollower(CLoop* follower) {
    std::lock_guard<std::mutex> lock(mFollowersLock);
    mFollowers.push_back(follower);
}

void CLoop::RemoveFollower(CLoop* follower) {
    std::lock_guard<std::mutex> lock(mFollowersLock);
    for (auto it = mFollowers.begin(); it != mFollowers.end(); ++it) {
        if (*it == follower) {
            mFollowers.erase(it);
            return;
        }
    }
}

CLoop* CLoop::Current() {
    CMyTaskScheduler* scheduler = CMyTaskScheduler::Current();
    return scheduler != nullptr ? scheduler->Owner() : nullptr;
}

bool CLoop::Runs(const UsageEnvironment& env) const {
    const TaskScheduler* ours = mScheduler;
    return &env.taskScheduler() == ours;
}

void CLoop::RunOnLoop(TaskFunc* fn, void* context) {
    if (mScheduler->IsLoopThread()) {
        fn(context);
        return;
    }
    // Keeps nothing alive: this frame waits until the task has run.
    LoopRun run{fn, context, {}};
    if (!Post(new QueuedTask{&LoopRun::Run, &run, &LoopRun::Run})) {
        fn(context);
        return;
    }
    run.done.Wait();
}

}  // namespace tarpon
