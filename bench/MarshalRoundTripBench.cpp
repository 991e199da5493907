// MarshalRoundTripBench: a marshalled call's round trip beside a bare two-thread hand-off.
//
// Round trip of a marshalled call: from the host thread to a running
// manager's loop thread and back, beside a bare hand-off between two threads
// through a mutex and a condition variable, measured in the same run.
//
// Three kinds of call are timed one by one, in interleaved rounds (the order
// rotating each round) so that a change in the machine's load during the run
// touches all of them alike:
//   - IManager::CreateClient(nullptr, 0, nullptr): a real marshalled method
//     of the public interface.  Its implementation runs on the loop thread,
//     finds the null out-pointer and writes one error line (to a quiet sink).
//   - an empty marshalled method of a small object of this program, carried
//     by the same MarshalCall as every class of the module: the cost of the
//     carrying alone.
//   - the bare hand-off: the caller wakes a worker thread that is waiting on
//     a condition variable and waits on a second one for its answer.
// The main thread is the host thread; it makes every call.
//
// A second table repeats the measurement with the loop thread's timer slack
// lowered to 1 ns, which shows how much of the round trip is the kernel
// stretching the loop's 1 microsecond select() wait.

#include <sys/prctl.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "core/ComObject.h"
#include "core/Marshal.h"
#include "module/ManagerImpl.h"

namespace {

constexpr char kProgram[] = "MarshalRoundTripBench";

// One marshalled method that does nothing, so the carrying shows apart from
// what CreateClient's implementation does.  Made and used on the host thread;
// its Impl runs on the loop thread.
class CEmptyCallTarget {
public:
    explicit CEmptyCallTarget(tarpon::CManager* manager) : mManager(manager) {}

    HRESULT Nothing() { return tarpon::MarshalCall(this, &CEmptyCallTarget::NothingImpl); }
    HRESULT NothingImpl() { return S_OK; }

    tarpon::CLoop* MarshalLoop() { return mManager != nullptr ? mManager->LoopForTesting() : nullptr; }

private:
    tarpon::CManager* mManager;  // borrowed: main keeps its reference to the manager for the whole run
};

// The bare hand-off: a worker thread that answers each request of the host
// thread.  Both sides block on a condition variable, as the host side of a
// marshalled call blocks on the manager's call event.
class CHandOff {
public:
    CHandOff() : mWorker([this] { Serve(); }) {}
    ~CHandOff() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mQuit = true;
        }
        mRequestSignal.notify_one();
        mWorker.join();
    }
    CHandOff(const CHandOff&) = delete;
    CHandOff& operator=(const CHandOff&) = delete;

    // Host thread: one request and its answer.
    void RoundTrip() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mRequest = true;
        }
        mRequestSignal.notify_one();
        std::unique_lock<std::mutex> lock(mMutex);
        mReplySignal.wait(lock, [this] { return mReply; });
        mReply = false;
    }

private:
    // Worker thread.
    void Serve() {
        std::unique_lock<std::mutex> lock(mMutex);
        for (;;) {
            mRequestSignal.wait(lock, [this] { return mRequest || mQuit; });
            if (mQuit) return;
            mRequest = false;
            mReply = true;
            // Notified after unlocking, as AutoResetEvent::Set does, so the
            // woken caller does not block again on the mutex.
            lock.unlock();
            mReplySignal.notify_one();
            lock.lock();
        }
    }

    std::mutex mMutex;  // guards mRequest, mReply and mQuit
    std::condition_variable mRequestSignal;
    std::condition_variable mReplySignal;
    bool mRequest = false;
    bool mReply = false;
    bool mQuit = false;
    std::thread mWorker;  // started last, once the fields above exist
};

struct Kind {
    const char* label;
    std::vector<double> samples;  // nanoseconds per round trip
};

}  // namespace

int main(int argc, char** argv) {
    long rounds = 20;
    long calls = 1000;
    long warmup = 2000;
    tarpon_bench::Options options(kProgram,
        "Times the round trip of a marshalled call (host thread to the loop thread of a running\n"
        "manager and back) and, in the same run, a bare hand-off between two threads through a\n"
        "mutex and a condition variable.  Prints median, 99th percentile, mean, minimum and\n"
        "maximum in microseconds.",
        {{"rounds", &rounds, "interleaved rounds"}, {"calls", &calls, "calls of each kind per round"},
            {"warmup", &warmup, "untimed calls of each kind before the first round"}});
    options.ParseOrExit(argc, argv);

    tarpon_bench::QuietDebugSink sink;
    tarpon_test::RunningManager manager;
    tarpon::CManager* impl = manager.Impl();
    CEmptyCallTarget target(impl);
    CHandOff handOff;

    // Each call is checked, so that a figure never comes from calls that
    // failed early or skipped the loop: CreateClient must come back with
    // E_POINTER after writing its one error line on the loop thread.
    bool failed = false;
    auto createClient = [&] {
        const unsigned long before = sink.Lines();
        const HRESULT hr = manager->CreateClient(nullptr, 0, nullptr);
        if (hr != E_POINTER || sink.Lines() != before + 1) failed = true;
    };
    auto nothing = [&] {
        if (target.Nothing() != S_OK) failed = true;
    };
    auto handOffOnce = [&] { handOff.RoundTrip(); };

    auto runOne = [&](size_t kind) {
        switch (kind) {
            case 0:
                createClient();
                break;
            case 1:
                nothing();
                break;
            default:
                handOffOnce();
                break;
        }
    };

    // Times rounds x calls of each kind, the order rotating each round.
    auto measure = [&](std::vector<Kind>& kinds) {
        for (Kind& k : kinds) k.samples.reserve(size_t(rounds) * size_t(calls));
        for (long i = 0; i < warmup; ++i) {
            for (size_t k = 0; k < kinds.size(); ++k) runOne(k);
        }
        for (long r = 0; r < rounds && !failed; ++r) {
            for (size_t j = 0; j < kinds.size(); ++j) {
                const size_t k = (size_t(r) + j) % kinds.size();
                for (long c = 0; c < calls; ++c) {
                    const auto start = tarpon_bench::Clock::now();
                    runOne(k);
                    const auto end = tarpon_bench::Clock::now();
                    kinds[k].samples.push_back(tarpon_bench::NanosecondsBetween(start, end));
                }
            }
        }
    };
    auto newKinds = [] {
        return std::vector<Kind>{{"IManager::CreateClient (marshalled)", {}}, {"empty marshalled method", {}},
            {"mutex + condition variable hand-off", {}}};
    };

    std::vector<Kind> asBuilt = newKinds();
    measure(asBuilt);

    // The loop's step waits in select() with a 1 microsecond timeout, but
    // the kernel lets a timed wait run late by the thread's timer slack
    // (50 microseconds unless changed), and a queued call waits for the step
    // in progress.  Measuring again with the loop thread's slack at 1 ns
    // shows how much of the round trip that is.
    std::vector<Kind> lowSlack = newKinds();
    if (!failed) {
        int slackError = 0;
        manager.OnLoop([&slackError] {
            if (prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) != 0) slackError = errno;
        });
        if (slackError != 0) {
            std::fprintf(stderr, "%s: could not set the loop thread's timer slack (%s); skipping that table\n",
                kProgram, std::strerror(slackError));
        } else {
            measure(lowSlack);
        }
    }
    manager->Stop();
    if (failed) {
        std::fprintf(stderr,
            "%s: a timed call did not behave as expected (CreateClient must return E_POINTER "
            "with one error line, the empty method S_OK); no figures\n",
            kProgram);
        return 1;
    }

    tarpon_bench::PrintMachineLine(kProgram);
    auto print = [&](const char* title, std::vector<Kind>& kinds) {
        if (kinds[0].samples.empty()) return;
        std::printf("\n%s: %s; %ld rounds x %ld calls of each kind, interleaved\n", kProgram, title, rounds, calls);
        std::printf(
            "%-38s %10s %10s %10s %10s %10s\n", "round trip", "median us", "p99 us", "mean us", "min us", "max us");
        std::vector<tarpon_bench::Summary> summaries;
        for (Kind& k : kinds) {
            const tarpon_bench::Summary s = tarpon_bench::Summarize(k.samples);
            summaries.push_back(s);
            std::printf(
                "%-38s %10.2f %10.2f %10.2f %10.2f %10.2f\n", k.label, s.medianUs, s.p99Us, s.meanUs, s.minUs, s.maxUs);
        }
        if (summaries[2].medianUs > 0) {
            std::printf(
                "CreateClient median / hand-off median = %.2f\n", summaries[0].medianUs / summaries[2].medianUs);
        }
    };
    print("loop thread as the module runs it (default timer slack)", asBuilt);
    print("loop thread timer slack set to 1 ns, for comparison", lowSlack);
    return 0;
}
