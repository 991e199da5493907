// The event-loop scheduler: task order, removal, the stop and restart cycle,
// and the held tasks of a full connection.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/HeldTasks.h"
#include "core/Loop.h"
#include "core/MyTaskScheduler.h"
#include "support/DebugCapture.h"

using tarpon::CMyTaskScheduler;
using tarpon::QueuedTaskToken;
using namespace std::chrono_literals;

namespace {

// Waits (bounded) until pred holds.
template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = 5000ms) {
    // The deadline uses the steady clock, so a change of the system time cannot stretch or cut the
    // wait.
    const auto end = std::chrono::steady_clock::now() + limit;
    // The predicate is tried before the clock, so a condition that already holds succeeds even
    // with a limit of zero, and it gets one last try after the final sleep. It runs on the calling
    // thread, so whatever it reads from the loop thread must be atomic or locked.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Written by RecordTask on the loop thread and read by the test. The tests read the vectors
// without the lock, so they do it only after count has reached its total and StopThread has
// returned.
struct Recorder {
    std::mutex lock;  // guards order and threads
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    // Bodies of RecordTask in progress; anything but 0 on entry means that two of them overlapped.
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::atomic<int> count{0};
};

// The client data of one RecordTask. The scheduler is given only its address, so an Item must stay
// alive and in place until its task has run or been dropped. The tests therefore fill their
// vectors completely before they take the address of an element.
struct Item {
    Recorder* recorder;
    int value;
    CMyTaskScheduler* scheduler;
};

void RecordTask(void* clientData) {
    auto* item = static_cast<Item*>(clientData);
    Recorder* r = item->recorder;
    // fetch_add returns the value from before the addition, so a task running alone sees 0 here.
    if (r->running.fetch_add(1) != 0) r->overlapped = true;
    {
        std::lock_guard<std::mutex> g(r->lock);
        r->order.push_back(item->value);
        r->threads.push_back(std::this_thread::get_id());
    }
    EXPECT_TRUE(item->scheduler->IsLoopThread());
    r->running.fetch_sub(1);
    // Raised last, after the vectors are written, so a test that sees the full count knows that
    // every record is in.
    r->count.fetch_add(1);
}

// Occupies the loop until released, so that tasks queue up behind it.
struct Gate {
    std::atomic<bool> entered{false};
    std::atomic<bool> open{false};
    static void Task(void* clientData) {
        auto* g = static_cast<Gate*>(clientData);
        // Setting entered tells the test that the loop thread is now held here; whatever is queued
        // from then on cannot start before open is set.
        g->entered = true;
        while (!g->open) std::this_thread::sleep_for(100us);
    }
};

}  // namespace

TEST(Scheduler, TasksFromSeveralThreadsRunInOrderOnceOnTheLoopThread) {
    CMyTaskScheduler scheduler;
    ASSERT_EQ(scheduler.StartThread(), S_OK);
    Recorder recorder;
    constexpr int kThreads = 4, kPerThread = 250;
    std::vector<std::vector<Item>> items(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        // The value carries both the producer and its position: 3249 is item 249 of thread 3. This
        // decodes uniquely as long as kPerThread stays at or below 1000.
        for (int i = 0; i < kPerThread; ++i) items[t].push_back({&recorder, t * 1000 + i, &scheduler});
    }
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop variable changes while the producers run.
        producers.emplace_back([&, t] {
            for (Item& item : items[t]) scheduler.ScheduleTask(RecordTask, &item);
        });
    }
    for (auto& p : producers) p.join();
    ASSERT_TRUE(WaitFor([&] { return recorder.count == kThreads * kPerThread; }));
    scheduler.StopThread();

    EXPECT_FALSE(recorder.overlapped);
    // Starting at -1 makes 0 the first position expected from each producer.
    std::vector<int> last(kThreads, -1);
    for (int v : recorder.order) {
        const int t = v / 1000, i = v % 1000;
        // Producers may interleave freely, so only the order within each one is checked. Asking
        // for exactly the next number catches a lost or repeated task as well as a swapped one:
        // after 1004 only 1005 will do for thread 1.
        EXPECT_EQ(i, last[t] + 1) << "thread " << t << " out of order";
        last[t] = i;
    }
    for (auto id : recorder.threads) EXPECT_EQ(id, recorder.threads.front());
    EXPECT_NE(recorder.threads.front(), std::this_thread::get_id());
}

TEST(Scheduler, LibraryTimersRunWhileTheLoopRuns) {
    CMyTaskScheduler scheduler;
    std::atomic<int> fired{0};
    // Scheduled before the start, while no loop thread exists that could touch the timer queue at
    // the same time. The delay is in microseconds, so it falls due after 2 ms.
    scheduler.scheduleDelayedTask(
        2000, [](void* c) { static_cast<std::atomic<int>*>(c)->fetch_add(1); }, &fired);
    ASSERT_EQ(scheduler.StartThread(), S_OK);
    EXPECT_TRUE(WaitFor([&] { return fired == 1; }));
    scheduler.StopThread();
}

TEST(Scheduler, UnscheduleRemovesOneTaskAndKeepsTheOrder) {
    tarpon_test::DebugCapture capture;
    CMyTaskScheduler scheduler;
    Recorder recorder;
    std::vector<Item> items;
    for (int i = 0; i < 5; ++i) items.push_back({&recorder, i, &scheduler});
    std::vector<QueuedTaskToken> tokens;
    // Queued while the loop is stopped, so no task can run before the removals below are done.
    for (Item& item : items) tokens.push_back(scheduler.ScheduleTask(RecordTask, &item));

    scheduler.UnscheduleTask(tokens[2]);
    scheduler.UnscheduleTask(QueuedTaskToken{});  // does nothing, writes nothing
    EXPECT_TRUE(capture.Lines().empty());
    // The same token a second time: its task is already gone, so this call writes the one line
    // that is counted next.
    scheduler.UnscheduleTask(tokens[2]);
    EXPECT_EQ(capture.Count("CMyTaskScheduler::UnscheduleTask: no such task\n"), 1u);

    ASSERT_EQ(scheduler.StartThread(), S_OK);
    // Five tasks were queued and one removed, which leaves four to wait for.
    ASSERT_TRUE(WaitFor([&] { return recorder.count == 4; }));
    scheduler.StopThread();
    EXPECT_EQ(recorder.order, (std::vector<int>{0, 1, 3, 4}));

    // A token whose task has run no longer matches anything.
    capture.Clear();
    scheduler.UnscheduleTask(tokens[0]);
    EXPECT_EQ(capture.Count("CMyTaskScheduler::UnscheduleTask: no such task\n"), 1u);
}

TEST(Scheduler, StaleTokenNeverMatchesALaterTaskAtTheSameAddress) {
    tarpon_test::DebugCapture capture;
    CMyTaskScheduler scheduler;
    Recorder recorder;
    Item item{&recorder, 7, &scheduler};
    // Both tasks in this test have the same function and client data, so only the token can tell
    // them apart.
    QueuedTaskToken stale = scheduler.ScheduleTask(RecordTask, &item);
    scheduler.UnscheduleTask(stale);
    // The allocator is likely to hand the same block out again.
    QueuedTaskToken fresh = scheduler.ScheduleTask(RecordTask, &item);
    // Must miss the fresh task. If it matched, no line would be written here and the count would
    // stay at 0.
    scheduler.UnscheduleTask(stale);
    EXPECT_EQ(capture.Count("CMyTaskScheduler::UnscheduleTask: no such task\n"), 1u);
    // The count staying at 1 shows that the fresh task was still queued and that its own token
    // removed it.
    scheduler.UnscheduleTask(fresh);
    EXPECT_EQ(capture.Count("CMyTaskScheduler::UnscheduleTask: no such task\n"), 1u);
}

TEST(Scheduler, StartAndStopStates) {
    CMyTaskScheduler scheduler;
    scheduler.StopThread();  // stopped: nothing to do
    EXPECT_FALSE(scheduler.IsRunningForTesting());
    EXPECT_EQ(scheduler.StartThread(), S_OK);
    EXPECT_EQ(scheduler.StartThread(), S_OK);  // already running
    EXPECT_TRUE(scheduler.IsRunningForTesting());
    scheduler.StopThread();  // right after the start: the request is not lost
    EXPECT_FALSE(scheduler.IsRunningForTesting());
    // Quick cycles with no work in between let the stop request reach the new thread at different
    // points of its start.
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(scheduler.StartThread(), S_OK);
        scheduler.StopThread();
    }
}

TEST(Scheduler, StopDiscardsQueuedTasksAndARestartRunsOnlyLaterOnes) {
    CMyTaskScheduler scheduler;
    ASSERT_EQ(scheduler.StartThread(), S_OK);
    Gate gate;
    // Holds the loop thread inside a task, so that the three tasks queued next are certainly still
    // waiting when the stop comes.
    scheduler.ScheduleTask(Gate::Task, &gate);
    ASSERT_TRUE(WaitFor([&] { return gate.entered.load(); }));

    Recorder recorder;
    std::vector<Item> items;
    for (int i = 0; i < 6; ++i) items.push_back({&recorder, i, &scheduler});
    for (int i = 0; i < 3; ++i) scheduler.ScheduleTask(RecordTask, &items[i]);

    // StopThread waits for the task in progress, and that task waits for this thread to open the
    // gate. Calling it here directly would block for good, hence the extra thread.
    std::thread stopper([&] { scheduler.StopThread(); });
    // Gives the stopper time to make its request. If the gate opened first, the loop could go on
    // to the queued tasks and the count would not be 0.
    std::this_thread::sleep_for(20ms);
    gate.open = true;  // the task in progress finishes, then the loop stops
    stopper.join();
    EXPECT_EQ(recorder.count, 0);

    // Tasks queued while stopped wait for the next start.
    for (int i = 3; i < 6; ++i) scheduler.ScheduleTask(RecordTask, &items[i]);
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(recorder.count, 0);
    ASSERT_EQ(scheduler.StartThread(), S_OK);
    ASSERT_TRUE(WaitFor([&] { return recorder.count == 3; }));
    scheduler.StopThread();
    // Items 0 to 2 were dropped by the stop, so only the three queued after it appear.
    EXPECT_EQ(recorder.order, (std::vector<int>{3, 4, 5}));
}

TEST(Scheduler, CallsAreRefusedWhileStoppedAndReleasedWhenDiscarded) {
    CMyTaskScheduler scheduler;
    std::atomic<int> ran{0}, discarded{0};
    // Both counters travel through the single client data pointer, which run and discard share.
    struct Counters {
        std::atomic<int>* ran;
        std::atomic<int>* discarded;
    } counters{&ran, &discarded};
    auto run = [](void* c) { static_cast<Counters*>(c)->ran->fetch_add(1); };
    auto discard = [](void* c) { static_cast<Counters*>(c)->discarded->fetch_add(1); };

    // ScheduleTask accepts tasks while the loop is stopped, but ScheduleCall answers false.
    EXPECT_FALSE(scheduler.ScheduleCall(new tarpon::QueuedTask{run, &counters, discard}));

    ASSERT_EQ(scheduler.StartThread(), S_OK);
    Gate gate;
    scheduler.ScheduleTask(Gate::Task, &gate);
    ASSERT_TRUE(WaitFor([&] { return gate.entered.load(); }));
    // Accepted because the loop is running, but stuck behind the gate, so the stop finds it still
    // queued.
    EXPECT_TRUE(scheduler.ScheduleCall(new tarpon::QueuedTask{run, &counters, discard}));
    std::thread stopper([&] { scheduler.StopThread(); });
    std::this_thread::sleep_for(20ms);
    gate.open = true;
    stopper.join();
    EXPECT_EQ(ran, 0);
    // Checked over both calls together: exactly one discard function ran, and no run function did.
    EXPECT_EQ(discarded, 1);
}

namespace {

// Marks the end of the thread that first touches it.
struct ThreadEnd {
    // Null until a task points it at a flag that must outlive the thread.
    std::atomic<bool>* ended = nullptr;
    ~ThreadEnd() {
        if (ended != nullptr) ended->store(true);
    }
};

}  // namespace

// The probe is declared outside the scheduler's block, so the loop thread can still write to it
// while the scheduler is being destroyed.
TEST(Scheduler, DestroyingARunningSchedulerStopsItsLoop) {
    struct Probe {
        std::atomic<int> steps{0};
        std::atomic<bool> loopThreadEnded{false};
    } probe;
    {
        CMyTaskScheduler scheduler;
        ASSERT_EQ(scheduler.StartThread(), S_OK);
        scheduler.ScheduleTask(
            [](void* c) {
                auto* p = static_cast<Probe*>(c);
                // Constructed on the loop thread when this task first runs, and destroyed when
                // that thread exits, which is what sets the flag.
                thread_local ThreadEnd end;
                end.ended = &p->loopThreadEnded;
                p->steps.fetch_add(1);
            },
            &probe);
        ASSERT_TRUE(WaitFor([&] { return probe.steps == 1; }));
        EXPECT_FALSE(probe.loopThreadEnded);
    }
    // The destructor returned only after the loop thread had ended (its
    // thread-local objects are destroyed before a join returns).
    EXPECT_TRUE(probe.loopThreadEnded);
    EXPECT_EQ(probe.steps, 1);
}

// ---- How the loop finds work ----

namespace {

struct SocketPair {
    int a = -1;
    int b = -1;
    SocketPair() {
        int fds[2];
        // Non-blocking mode matters to the test below, whose handler reads until recv finds
        // nothing more; on a blocking socket that last call would hang the loop.
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
        a = fds[0];
        b = fds[1];
    }
    ~SocketPair() {
        ::close(a);
        ::close(b);
    }
};

}  // namespace

// 1023 is the highest descriptor that fits the fd_set of select() on Linux, so a loop built on
// select could not watch the one used here.
TEST(Scheduler, SocketsNumberedPast1023AreServed) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max < 1200) GTEST_SKIP() << "the hard descriptor limit is below 1200";
    const rlimit saved = limit;
    // The soft limit must lie above 1100, or the F_DUPFD_CLOEXEC call below fails.
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    SocketPair pair;
    // Returns the lowest free number from 1100 up. The duplicate shares the open socket with
    // pair.a, its non-blocking mode included, so what is sent on pair.b can be read from it.
    const int high = ::fcntl(pair.a, F_DUPFD_CLOEXEC, 1100);
    ASSERT_GE(high, 1100);

    CMyTaskScheduler scheduler;
    std::atomic<int> served{0};
    struct Context {
        std::atomic<int>* served;
        int socket;
    } context{&served, high};
    ASSERT_EQ(scheduler.StartThread(), S_OK);
    std::atomic<bool> registered{false};
    struct Registration {
        CMyTaskScheduler* scheduler;
        Context* context;
        std::atomic<bool>* registered;
    } registration{&scheduler, &context, &registered};
    // The handler is registered from a task because the library's scheduler is not made for calls
    // from several threads.
    scheduler.ScheduleTask(
        [](void* c) {
            auto* r = static_cast<Registration*>(c);
            r->scheduler->setBackgroundHandling(
                r->context->socket, SOCKET_READABLE,
                [](void* d, int) {
                    auto* ctx = static_cast<Context*>(d);
                    char buffer[16];
                    while (::recv(ctx->socket, buffer, sizeof buffer, 0) > 0) ctx->served->fetch_add(1);
                },
                r->context);
            r->registered->store(true);
        },
        &registration);
    ASSERT_TRUE(WaitFor([&] { return registered.load(); }));
    ASSERT_EQ(::send(pair.b, "x", 1, 0), 1);
    EXPECT_TRUE(WaitFor([&] { return served.load() == 1; }));
    // Withdrawn on the loop thread, and waited for, before the descriptor is closed; the loop must
    // not go on watching a number that is no longer open.
    scheduler.ScheduleTask(
        [](void* c) {
            auto* r = static_cast<Registration*>(c);
            r->scheduler->disableBackgroundHandling(r->context->socket);
            r->registered->store(false);
        },
        &registration);
    ASSERT_TRUE(WaitFor([&] { return !registered.load(); }));
    scheduler.StopThread();
    ::close(high);
    ::setrlimit(RLIMIT_NOFILE, &saved);
}

TEST(Scheduler, EveryDelayedTaskAlreadyDueRunsInOneStep) {
    CMyTaskScheduler scheduler;  // never started: the test drives the steps
    std::atomic<int> fired{0};
    auto count = [](void* c) { static_cast<std::atomic<int>*>(c)->fetch_add(1); };
    // Half of the tasks have no delay and half have 1 ms, so after the 5 ms sleep all 200 are due,
    // of both kinds.
    for (int i = 0; i < 200; ++i) scheduler.scheduleDelayedTask(i % 2 == 0 ? 0 : 1000, count, &fired);
    std::this_thread::sleep_for(5ms);
    scheduler.StepForTesting(1);
    EXPECT_EQ(fired.load(), 200);
    // A task of no delay can be withdrawn like any other.
    TaskToken token = scheduler.scheduleDelayedTask(0, count, &fired);
    scheduler.unscheduleDelayedTask(token);
    // The call takes the token by reference and clears it.
    EXPECT_EQ(token, nullptr);
    scheduler.StepForTesting(1);
    EXPECT_EQ(fired.load(), 200);
}

TEST(Scheduler, ATaskThatThrowsIsStoppedThereAndTheLoopGoesOn) {
    tarpon_test::DebugCapture capture;
    CMyTaskScheduler scheduler;
    ASSERT_EQ(scheduler.StartThread(), S_OK);
    std::atomic<int> after{0};
    scheduler.ScheduleTask([](void*) { throw std::bad_alloc(); }, nullptr);
    // An int does not derive from std::exception, unlike bad_alloc above, so both ways of catching
    // are exercised.
    scheduler.ScheduleTask([](void*) { throw 42; }, nullptr);
    // Queued behind the two that throw, so its run proves that the loop survived both.
    scheduler.ScheduleTask([](void* c) { static_cast<std::atomic<int>*>(c)->fetch_add(1); }, &after);
    EXPECT_TRUE(WaitFor([&] { return after.load() == 1; }));
    scheduler.StopThread();
    EXPECT_EQ(capture.Count("CMyTaskScheduler: a queued task: unexpected exception: .*\n"), 2u);
}

TEST(Scheduler, ATaskFromAnotherThreadWakesASleepingLoopAndAStopEndsANestedWait) {
    CMyTaskScheduler scheduler;
    ASSERT_EQ(scheduler.StartThread(), S_OK);
    std::this_thread::sleep_for(50ms);  // asleep by now: nothing is due
    std::atomic<int> ran{0};
    scheduler.ScheduleTask([](void* c) { static_cast<std::atomic<int>*>(c)->fetch_add(1); }, &ran);
    EXPECT_TRUE(WaitFor([&] { return ran.load() == 1; }, 2000ms));

    // A task that waits in a nested loop for something that never comes.
    struct Nested {
        CMyTaskScheduler* scheduler;
        std::atomic<bool> entered{false};
        std::atomic<bool> returned{false};
    } nested{&scheduler};
    scheduler.ScheduleTask(
        [](void* c) {
            auto* n = static_cast<Nested*>(c);
            n->entered = true;
            // Nothing ever sets this watch variable, so only the stop request can end the nested
            // loop.
            EventLoopWatchVariable never = 0;
            n->scheduler->doEventLoop(&never);
            n->returned = true;
        },
        &nested);
    ASSERT_TRUE(WaitFor([&] { return nested.entered.load(); }));
    scheduler.StopThread();
    // Already true here because StopThread returns only after the task in progress has finished.
    EXPECT_TRUE(nested.returned.load());
    // The request is cleared once the stop is complete, so it cannot end a later run.
    EXPECT_FALSE(scheduler.StopRequested());
}

TEST(Scheduler, AStaleTokenOfATaskOfNoDelayNeverWithdrawsALaterOne) {
    CMyTaskScheduler scheduler;  // never started: the test drives the steps
    std::atomic<int> fired{0};
    auto count = [](void* c) { static_cast<std::atomic<int>*>(c)->fetch_add(1); };
    TaskToken stale = scheduler.scheduleDelayedTask(0, count, &fired);
    scheduler.StepForTesting(1);
    ASSERT_EQ(fired.load(), 1);
    // The next task of no delay takes the same slot.
    scheduler.scheduleDelayedTask(0, count, &fired);
    scheduler.unscheduleDelayedTask(stale);
    EXPECT_EQ(stale, nullptr);
    scheduler.StepForTesting(1);
    // Had the stale token withdrawn the second task, the count would have stayed at 1.
    EXPECT_EQ(fired.load(), 2);
}

namespace {

// A loop of its own, never started: the test drives its steps.
struct StoppedLoop {
    tarpon::CLoop* loop = new tarpon::CLoop();
    // Gives back the reference that came with the new object; no AddRef was made.
    ~StoppedLoop() { loop->Release(); }
    void Step() { loop->SchedulerForTesting().StepForTesting(1); }
    TaskScheduler& Library() { return loop->Environment()->taskScheduler(); }
};

void CountTask(void* c) { static_cast<std::atomic<int>*>(c)->fetch_add(1); }

}  // namespace

TEST(HeldTasks, TheNextTaskOfNoDelayWaitsUntilReleasedAndAHeldListLetsGoAsItGoes) {
    StoppedLoop l;
    std::atomic<int> fired{0};
    struct Sender {
        tarpon::CHeldTasks* held;
        TaskScheduler* library;
        std::atomic<int>* fired;
    };
    auto send = [](void* c) {
        auto* s = static_cast<Sender*>(c);
        s->held->HoldNext();
        // The packetiser's "send the next packet", then one that is not held.
        s->library->scheduleDelayedTask(0, &CountTask, s->fired);
        s->library->scheduleDelayedTask(0, &CountTask, s->fired);
    };
    {
        tarpon::CHeldTasks held(*l.loop);
        Sender sender{&held, &l.Library(), &fired};
        l.Library().scheduleDelayedTask(0, send, &sender);
        l.Step();
        // One step runs send and then the second task it scheduled, the one not held: 0 becomes 1.
        // The first waits in held, and the next step leaves it there.
        EXPECT_EQ(fired.load(), 1);
        EXPECT_FALSE(held.Empty());
        l.Step();
        EXPECT_EQ(fired.load(), 1);
        // Hands the waiting task back to the loop; it runs in the next step, not inside this call.
        held.Release();
        l.Step();
        EXPECT_EQ(fired.load(), 2);

        l.Library().scheduleDelayedTask(0, send, &sender);
        l.Step();
        // The second round again runs only the task not held, 2 to 3, and the block ends with the
        // other still waiting.
        EXPECT_EQ(fired.load(), 3);
    }
    // The held list went with its holder, and let its task go.
    l.Step();
    EXPECT_EQ(fired.load(), 4);
}

// A dispatch that sets a hold and then throws must not leave the hold set
// for whatever the loop schedules next, whichever kind of dispatch it was.
// (A delayed task of the library's queue is left out: the library leaks its
// queue entry when the task throws.)
TEST(HeldTasks, AHoldEndsWithTheDispatchThatSetItEvenWhenItThrows) {
    // Captures nothing, so it converts to the plain function pointer a delayed task needs and can
    // also be called from the socket handler's lambda.
    static constexpr auto kHoldAndThrow = [](void* h) {
        static_cast<tarpon::CHeldTasks*>(h)->HoldNext();
        throw std::runtime_error("broken");
    };
    for (const bool fromSocket : {false, true}) {
        SCOPED_TRACE(fromSocket ? "a socket handler" : "a ready item");
        tarpon_test::DebugCapture capture;
        StoppedLoop l;
        // Declared after the loop, so it is destroyed first, while the loop still exists.
        tarpon::CHeldTasks held(*l.loop);
        int pair[2] = {-1, -1};
        if (fromSocket) {
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
            l.Library().setBackgroundHandling(
                pair[0], SOCKET_READABLE, [](void* h, int) { kHoldAndThrow(h); }, &held);
            // The handler never reads this byte, so the socket stays readable and later steps may
            // call it again; the lines are therefore counted right after the first step.
            ASSERT_EQ(::write(pair[1], "x", 1), 1);
        } else {
            l.Library().scheduleDelayedTask(0, kHoldAndThrow, &held);
        }
        l.Step();
        EXPECT_EQ(capture.Count("CMyTaskScheduler: a (ready item|socket handler): unexpected exception: broken\n"), 1u);
        std::atomic<int> fired{0};
        // If the hold had survived the exception, this task would land in held, fired would stay
        // at 0 and held would not be empty.
        l.Library().scheduleDelayedTask(0, &CountTask, &fired);
        l.Step();
        EXPECT_EQ(fired.load(), 1);
        EXPECT_TRUE(held.Empty());
        if (fromSocket) {
            l.Library().disableBackgroundHandling(pair[0]);
            ::close(pair[0]);
            ::close(pair[1]);
        }
    }
}
