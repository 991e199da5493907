// AddFrameBench: frames and bytes per second that host threads queue on one track.
//
// AddFrame throughput: frames and bytes per second that host threads can
// queue on one published track, for 1 KB, 64 KB and 1 MB frames, from one
// and from four producer threads.  The queue is at its default limit, so
// every call also drops (and frees) the oldest frame, as it does in a
// steadily fed stream that nobody watches.
#include <cstdio>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>
#include <tarpon/Tarpon.h>

#include "platform/Bstr.h"
#include "support/RunningManager.h"

namespace {

// One running manager and one H.264 track for the whole run.
IServerMediaSubsession* Track() {
    static IServerMediaSubsession* track = [] {
        // Kept for the whole run, as the track is.
        static tarpon_test::RunningManager manager;
        IServerMediaSubsession* t = nullptr;
        BSTR format = tarpon::BstrFromNarrow("H264");
        manager->CreateServerVideoSubsession(0, 1920, 1080, 90000, format, 0, 4000, &t);
        SysFreeString(format);
        return t;
    }();
    return track;
}

void BM_AddFrame(benchmark::State& state) {
    IServerMediaSubsession* track = Track();
    std::vector<BYTE> frame(size_t(state.range(0)), 0x41);
    for (auto _ : state) {
        const HRESULT hr = track->AddFrame(frame.data(), ULONG(frame.size()), nullptr, 0, 0);
        benchmark::DoNotOptimize(hr);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_AddFrame)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") != 0 && std::strcmp(argv[i], "-h") != 0) continue;
        std::printf(
            "Usage: AddFrameBench [Google Benchmark options]\n"
            "\n"
            "Measures the frames and bytes per second that host threads queue with AddFrame on one\n"
            "H.264 track of a running manager that nobody watches (1 KB, 64 KB and 1 MB frames;\n"
            "one and four threads).  The queue is at its default limit, so each call also drops\n"
            "the oldest frame.  scripts/bench.sh runs it with the Python module's figures.\n"
            "\n"
            "Options most often wanted: --benchmark_min_time=SECONDS (time per case; 0.05 for a\n"
            "quick look), --benchmark_filter=REGEX, --benchmark_format=console|json|csv.\n"
            "Google Benchmark's full list:\n\n");
        std::fflush(stdout);
        char help[] = "--help";
        char* helpArgv[] = {argv[0], help, nullptr};
        int helpArgc = 2;
        benchmark::Initialize(&helpArgc, helpArgv);  // prints its options and exits
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
