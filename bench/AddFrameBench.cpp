// AddFrame throughput: frames and bytes per second that host threads can
// queue on one published track, for 1 KB, 64 KB and 1 MB frames, from one
// and from four producer threads.  The queue is at its default limit, so
// every call also drops (and frees) the oldest frame, as it does in a
// steadily fed stream that nobody watches.
#include <benchmark/benchmark.h>

#include <vector>

#include "module/ManagerImpl.h"
#include "include/Tarpon.h"
#include "platform/Bstr.h"

namespace {

// One running manager and one H.264 track for the whole run.
IServerMediaSubsession* Track() {
    static IServerMediaSubsession* track = [] {
        auto* manager = new tarpon::CManager();
        manager->AddRef();
        manager->Run();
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

BENCHMARK_MAIN();
