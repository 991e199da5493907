// A manager's event loop as the components see it: scheduler, environment, run-on-loop.
#include "core/Loop.h"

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

CLoop::CLoop() : mScheduler(new CMyTaskScheduler()), mEnvironment(CMyUsageEnvironment::createNew(*mScheduler)) {}

CLoop::~CLoop() {
    mScheduler->StopThread();
    delete mScheduler;
    // Objects the host failed to release keep the environment alive.
    mEnvironment->reclaim();
}

void CLoop::RunOnLoop(TaskFunc* fn, void* context) {
    if (mScheduler->IsLoopThread()) {
        fn(context);
        return;
    }
    // Keeps nothing alive: this frame waits until the task has run.
    LoopRun run{fn, context, {}};
    if (!mScheduler->ScheduleCall(new QueuedTask{&LoopRun::Run, &run, &LoopRun::Run})) {
        fn(context);
        return;
    }
    run.done.Wait();
}

}  // namespace tarpon
