// FrameLatencyBench: AddFrame on our server to Receive on our client, median and 99th percentile.
//
// Latency from IServerMediaSubsession::AddFrame on our server to
// IMediaSubsessionCB::Receive on our client, on loopback, over UDP and over
// TCP: median and 99th percentile.
//
// Two managers run in this process, one serving an H.264 track and one
// receiving it.  A feeder thread adds one NAL unit at a time at a steady rate
// and notes the steady clock just before each AddFrame; the frame carries its
// own number in its payload, and the client's Receive (on the client's loop
// thread) notes the steady clock when that number arrives.  Two frame sizes:
// one that fits one RTP packet and one that the sink splits into about
// twenty fragmentation units (the latency then is that of the last one).

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "support/ClientServerKit.h"

namespace {

constexpr char kProgram[] = "FrameLatencyBench";

using tarpon_test::Bytes;
using tarpon_test::FrameRecorder;
using tarpon_test::PublishedStream;
using tarpon_test::SteadyNanoseconds;
using tarpon_test::Viewer;

HRESULT MakeTrack(IManager* manager, IServerMediaSubsession** track) {
    tarpon_test::Text format("H264");
    return manager->CreateServerVideoSubsession(0, 320, 240, 90000, format, 0, 20000, track);
}

struct Result {
    tarpon_bench::Summary summary;
    size_t fed = 0;
    size_t received = 0;
    std::string note;
};

Result Measure(IManager* serverManager, IManager* clientManager, bool tcp, size_t frameSize, size_t frames, long rate,
    long warmup) {
    Result result;
    PublishedStream stream;
    result.note = stream.Start(serverManager, MakeTrack, false);
    if (!result.note.empty()) return result;

    const size_t total = size_t(warmup) + frames;
    std::vector<int64_t> fedAt(total, 0);
    // Written on the client's loop thread, read after the viewer has closed.
    std::vector<std::atomic<int64_t>> receivedAt(total);
    for (auto& r : receivedAt) r.store(0);
    FrameRecorder recorder(1 << 20, false);
    recorder.onFrame = [&](const BYTE* data, ULONG size, hyper) {
        const int64_t now = SteadyNanoseconds();
        uint32_t number = 0;
        if (size < 5) return;
        std::memcpy(&number, data + 1, sizeof number);
        if (number < receivedAt.size()) receivedAt[number].store(now);
    };
    Viewer viewer;
    Viewer::Options options;
    options.tcp = tcp;
    result.note = viewer.Open(clientManager, stream.Url(false), options, &recorder);
    if (!result.note.empty()) return result;

    // A non-IDR slice header, the frame number, then filler.
    Bytes frame(frameSize, 0x5A);
    frame[0] = 0x41;
    const int64_t periodNs = 1000000000LL / rate;
    const int64_t t0 = SteadyNanoseconds();
    for (uint32_t k = 0; k < total; ++k) {
        const int64_t due = t0 + int64_t(k) * periodNs;
        while (SteadyNanoseconds() < due) std::this_thread::sleep_for(std::chrono::microseconds(200));
        std::memcpy(frame.data() + 1, &k, sizeof k);
        fedAt[k] = SteadyNanoseconds();
        stream.Track()->AddFrame(frame.data(), ULONG(frame.size()), nullptr, 0, 0);
    }
    recorder.WaitFor([&](size_t n, uint64_t) { return n >= total; }, std::chrono::seconds(3));
    viewer.Close();

    std::vector<double> samples;
    for (size_t k = size_t(warmup); k < total; ++k) {
        const int64_t r = receivedAt[k].load();
        if (r != 0) samples.push_back(double(r - fedAt[k]));
    }
    result.fed = frames;
    result.received = samples.size();
    result.summary = tarpon_bench::Summarize(samples);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    long frames = 600, rate = 200, warmup = 50, smallBytes = 1000, largeBytes = 28000;
    tarpon_bench::Options options(kProgram,
        "Latency from AddFrame on our server to Receive on our client, on loopback, over UDP and TCP.",
        {{"frames", &frames, "frames measured per case"}, {"rate", &rate, "frames fed per second"},
            {"warmup", &warmup, "frames fed first and not counted"},
            {"small-bytes", &smallBytes, "size of the frame that fits one packet"},
            {"large-bytes", &largeBytes, "size of the frame split into fragments"}});
    options.ParseOrExit(argc, argv);

    tarpon_bench::PrintMachineLine(kProgram);
    tarpon_bench::QuietDebugSink quiet;
    tarpon_test::RunningManager serverManager;
    tarpon_test::RunningManager clientManager;
    std::printf(
        "%s: %ld frames per case at %ld per second, after %ld warm-up frames\n\n", kProgram, frames, rate, warmup);
    std::printf("| transport | frame bytes | received | median (us) | p99 (us) | mean (us) | min (us) | max (us) |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    int failures = 0;
    for (int tcp = 0; tcp < 2; ++tcp) {
        for (long bytes : {smallBytes, largeBytes}) {
            const Result r = Measure(serverManager.Get(), clientManager.Get(), tcp != 0, size_t(std::max(bytes, 5L)),
                size_t(frames), rate, warmup);
            if (!r.note.empty()) {
                std::fprintf(stderr, "%s: %s\n", kProgram, r.note.c_str());
                ++failures;
                continue;
            }
            const auto& s = r.summary;
            std::printf("| %s | %ld | %zu of %zu | %.1f | %.1f | %.1f | %.1f | %.1f |\n", tcp ? "TCP" : "UDP", bytes,
                r.received, r.fed, s.medianUs, s.p99Us, s.meanUs, s.minUs, s.maxUs);
            std::fflush(stdout);
        }
    }
    clientManager->Stop();
    serverManager->Stop();
    return failures == 0 ? 0 : 1;
}
