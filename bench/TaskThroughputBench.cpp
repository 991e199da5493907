// TaskThroughputBench: tasks per second through the scheduler queue, from 1 to 8 producers.
//
// Task throughput through the scheduler queue of a running manager:
// CMyTaskScheduler::ScheduleTask called from one producer thread and from
// several at once, every task running on the loop thread.
//
// For each number of producers, the producers are released together and
// share a fixed number of tasks; each task counts itself on the loop thread
// and the last one signals the end.  Two rates come out of each case: how
// fast the producers got their tasks into the queue, and how fast the loop
// ran them all (from the release to the last task's end).  Each case is
// repeated and the median repetition printed.

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "core/ComObject.h"
#include "module/ManagerImpl.h"

namespace {

constexpr char kProgram[] = "TaskThroughputBench";

// The tasks of one case.  Shared by the producers (which only pass its
// address) and the loop thread (which alone touches the count).
struct Batch {
    uint64_t total = 0;
    uint64_t done = 0;  // loop thread only
    tarpon::AutoResetEvent finished;

    // Runs on the loop thread; keeps nothing alive: the batch outlives its
    // tasks because main waits for finished, and then for one more task
    // behind the last of them, before it goes.
    static void Count(void* clientData) {
        auto* self = static_cast<Batch*>(clientData);
        if (++self->done == self->total) self->finished.Set();
    }
};

// Lets every producer start at the same moment.
class StartGate {
public:
    void Open() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mOpen = true;
        }
        mSignal.notify_all();
    }
    void Wait() {
        std::unique_lock<std::mutex> lock(mMutex);
        mSignal.wait(lock, [this] { return mOpen; });
    }

private:
    std::mutex mMutex;  // guards mOpen
    std::condition_variable mSignal;
    bool mOpen = false;
};

struct CaseResult {
    double queuedPerSecond = 0;
    double runPerSecond = 0;
    double elapsedMs = 0;
};

CaseResult RunCase(const tarpon_test::RunningManager& manager, unsigned producers, uint64_t tasks) {
    tarpon::CMyTaskScheduler& scheduler = manager.Impl()->SchedulerForTesting();
    Batch batch;
    batch.total = tasks - tasks % producers;
    const uint64_t share = batch.total / producers;
    StartGate gate;
    std::vector<std::thread> threads;
    threads.reserve(producers);
    for (unsigned p = 0; p < producers; ++p) {
        threads.emplace_back([&] {
            gate.Wait();
            for (uint64_t i = 0; i < share; ++i) scheduler.ScheduleTask(&Batch::Count, &batch);
        });
    }
    // Give the producers time to reach the gate, so the clock starts with
    // all of them ready rather than with thread creation.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto start = tarpon_bench::Clock::now();
    gate.Open();
    for (std::thread& t : threads) t.join();
    const auto queued = tarpon_bench::Clock::now();
    batch.finished.Wait();
    const auto finished = tarpon_bench::Clock::now();
    // The last task may still be inside finished.Set(); the loop runs tasks
    // one at a time in order, so once this one has run that task is done.
    manager.OnLoop([] {});

    CaseResult r;
    const double total = double(batch.total);
    r.queuedPerSecond = total / (tarpon_bench::NanosecondsBetween(start, queued) / 1e9);
    r.elapsedMs = tarpon_bench::NanosecondsBetween(start, finished) / 1e6;
    r.runPerSecond = total / (r.elapsedMs / 1e3);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    long tasks = 500000;
    long maxProducers = 8;
    long repeat = 5;
    tarpon_bench::Options options(kProgram,
        "Measures tasks per second through CMyTaskScheduler::ScheduleTask of a running manager,\n"
        "from 1, 2, 4, ... producer threads at once, every task running on the loop thread.",
        {{"tasks", &tasks, "tasks per case, shared by its producers"},
            {"max-threads", &maxProducers, "largest number of producer threads (doubling from 1)"},
            {"repeat", &repeat, "repetitions of each case (the median is printed)"}});
    options.ParseOrExit(argc, argv);
    if (tasks < maxProducers) {
        std::fprintf(stderr, "%s: --tasks (%ld) must be at least --max-threads (%ld)\n", kProgram, tasks, maxProducers);
        return 2;
    }

    tarpon_bench::QuietDebugSink sink;
    tarpon_test::RunningManager manager;

    tarpon_bench::PrintMachineLine(kProgram);
    std::printf("%s: %ld tasks per case; the repetition with the median run rate of %ld, and the extremes\n", kProgram,
        tasks, repeat);
    std::printf("%-10s %16s %16s %16s %16s %12s\n", "producers", "queued tasks/s", "run tasks/s", "run (slowest)",
        "run (fastest)", "elapsed ms");
    for (unsigned producers = 1; producers <= unsigned(maxProducers); producers *= 2) {
        std::vector<CaseResult> results;
        for (long r = 0; r < repeat; ++r) results.push_back(RunCase(manager, producers, uint64_t(tasks)));
        std::sort(results.begin(), results.end(),
            [](const CaseResult& a, const CaseResult& b) { return a.runPerSecond < b.runPerSecond; });
        const CaseResult& median = results[results.size() / 2];
        std::printf("%-10u %16.0f %16.0f %16.0f %16.0f %12.1f\n", producers, median.queuedPerSecond,
            median.runPerSecond, results.front().runPerSecond, results.back().runPerSecond, median.elapsedMs);
        std::fflush(stdout);
    }
    manager->Stop();
    return 0;
}
