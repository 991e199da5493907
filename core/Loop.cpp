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
