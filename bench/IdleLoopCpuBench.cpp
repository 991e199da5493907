// IdleLoopCpuBench: the CPU time of one running, idle manager.
//
// CPU time that one running manager with nothing to do uses per second of
// wall time.
//
// The loop thread never blocks for long: each library step waits in select()
// for at most 1 microsecond, and the kernel stretches that wait by the
// thread's timer slack.  This program measures what that costs:
//   1. a control: the process with a stopped manager (no loop thread);
//   2. the running, idle manager as the module runs it;
//   3. the same loop with its thread's timer slack set to 1 ns, which is how
//      the loop would behave if its waits were as short as asked.
// Each phase reads the loop thread's own CPU clock and resource usage from
// a task queued on the loop at its start and end, and the process's usage
// around the same interval.  The main thread only sleeps meanwhile.

#include <sys/prctl.h>
#include <sys/resource.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "bench/BenchSupport.h"
#include "core/ComObject.h"
#include "module/ManagerImpl.h"

namespace {

constexpr char kProgram[] = "IdleLoopCpuBench";

double Seconds(const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; }
double Seconds(const timespec& ts) { return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9; }

struct ProcessUsage {
    double userSeconds = 0, systemSeconds = 0;
    static ProcessUsage Now() {
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        return {Seconds(u.ru_utime), Seconds(u.ru_stime)};
    }
};

// One reading of the loop thread's own clocks, taken on the loop thread.
struct LoopReading {
    bool lowerSlack = false;  // in: set the thread's timer slack to 1 ns first
    int slackError = 0;
    tarpon_bench::Clock::time_point wall;
    double cpuSeconds = 0;
    rusage usage{};
};

void TakeReading(const tarpon_test::RunningManager& manager, LoopReading& reading) {
    manager.OnLoop([&reading] {
        if (reading.lowerSlack && prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) != 0) reading.slackError = errno;
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        reading.cpuSeconds = Seconds(ts);
        getrusage(RUSAGE_THREAD, &reading.usage);
        reading.wall = tarpon_bench::Clock::now();
    });
}

void PrintHeader() {
    std::printf(
        "%-44s %12s %10s %10s %12s %12s\n", "phase", "CPU s per s", "user", "system", "vol. cs/s", "invol. cs/s");
}

void PrintControl(double seconds, const ProcessUsage& from, const ProcessUsage& to) {
    const double user = (to.userSeconds - from.userSeconds) / seconds;
    const double system = (to.systemSeconds - from.systemSeconds) / seconds;
    std::printf("%-44s %12.4f %10.4f %10.4f %12s %12s\n", "stopped manager (whole process)", user + system, user,
        system, "-", "-");
}

void PrintLoopPhase(const char* label, const LoopReading& from, const LoopReading& to, const ProcessUsage& pFrom,
    const ProcessUsage& pTo) {
    const double wall = tarpon_bench::NanosecondsBetween(from.wall, to.wall) / 1e9;
    const double cpu = (to.cpuSeconds - from.cpuSeconds) / wall;
    const double user = (Seconds(to.usage.ru_utime) - Seconds(from.usage.ru_utime)) / wall;
    const double system = (Seconds(to.usage.ru_stime) - Seconds(from.usage.ru_stime)) / wall;
    const double voluntary = double(to.usage.ru_nvcsw - from.usage.ru_nvcsw) / wall;
    const double involuntary = double(to.usage.ru_nivcsw - from.usage.ru_nivcsw) / wall;
    std::printf("%-44s %12.4f %10.4f %10.4f %12.0f %12.0f\n", label, cpu, user, system, voluntary, involuntary);
    const double process = (pTo.userSeconds + pTo.systemSeconds - pFrom.userSeconds - pFrom.systemSeconds) / wall;
    std::printf("%-44s %12.4f\n", "  whole process over the same interval", process);
}

}  // namespace

int main(int argc, char** argv) {
    long seconds = 3;
    long controlSeconds = 1;
    long settleMs = 200;
    tarpon_bench::Options options(kProgram,
        "Measures the CPU time that one running, idle manager uses per second of wall time (its\n"
        "loop thread's CPU clock and getrusage), after a control phase with the manager stopped,\n"
        "and again with the loop thread's timer slack at 1 ns for comparison.",
        {{"seconds", &seconds, "seconds measured in each running phase"},
            {"control-seconds", &controlSeconds, "seconds measured with the manager stopped"},
            {"settle-ms", &settleMs, "milliseconds after Run before measuring"}});
    options.ParseOrExit(argc, argv);

    tarpon_bench::QuietDebugSink sink;
    tarpon_test::RunningManager manager(tarpon_test::RunningManager::Start::kStopped);

    const ProcessUsage controlFrom = ProcessUsage::Now();
    std::this_thread::sleep_for(std::chrono::seconds(controlSeconds));
    const ProcessUsage controlTo = ProcessUsage::Now();

    manager.Run();
    std::this_thread::sleep_for(std::chrono::milliseconds(settleMs));

    LoopReading idleFrom, idleTo;
    TakeReading(manager, idleFrom);
    const ProcessUsage idleProcessFrom = ProcessUsage::Now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    TakeReading(manager, idleTo);
    const ProcessUsage idleProcessTo = ProcessUsage::Now();

    LoopReading lowerSlack, slackFrom, slackTo;
    lowerSlack.lowerSlack = true;
    TakeReading(manager, lowerSlack);
    std::this_thread::sleep_for(std::chrono::milliseconds(settleMs));
    TakeReading(manager, slackFrom);
    const ProcessUsage slackProcessFrom = ProcessUsage::Now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    TakeReading(manager, slackTo);
    const ProcessUsage slackProcessTo = ProcessUsage::Now();
    manager->Stop();

    tarpon_bench::PrintMachineLine(kProgram);
    std::printf("%s: %lds stopped, then %lds per running phase; CPU seconds per second of wall time\n", kProgram,
        controlSeconds, seconds);
    PrintHeader();
    PrintControl(double(controlSeconds), controlFrom, controlTo);
    PrintLoopPhase("running idle manager (loop thread)", idleFrom, idleTo, idleProcessFrom, idleProcessTo);
    if (lowerSlack.slackError != 0) {
        std::printf("%s: could not set the loop thread's timer slack (%s); no comparison\n", kProgram,
            std::strerror(lowerSlack.slackError));
    } else {
        PrintLoopPhase(
            "same, loop timer slack 1 ns (loop thread)", slackFrom, slackTo, slackProcessFrom, slackProcessTo);
    }
    return 0;
}
