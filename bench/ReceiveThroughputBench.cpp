// ReceiveThroughputBench: our client's highest lossless receive rate beside ffmpeg's.
//
// Receive throughput on loopback: the highest frame rate (and the bit rate it
// makes) at which our client takes an H.264 stream from our server without
// losing a frame, over UDP and over TCP, beside ffmpeg receiving the same
// stream (-c copy -f null) in the same run.
//
// The stream is a 640x360 x264 clip of about 10 kB per access unit (2 Mbit/s
// at 25 frames per second) made by Debian's ffmpeg, fed in a loop
// one access unit at a time from a feeder thread, paced to the trial's rate.
// Each trial gets a fresh server (so no frame of an earlier trial is still
// queued for the new viewer), one receiver, and the same number of seconds of
// feeding; the rate doubles from trial to trial until a frame is lost or the
// ceiling is reached.  Our client counts NAL units (it delivers one per
// Receive); ffmpeg counts the access units its parser puts together, as the
// lines of its framecrc output (-c copy, flushed packet by packet).  A trial also fails when the receiver is still
// taking the backlog a second after the feeding ended: it did not keep up.
//
// Two managers run in this process, one serving and one receiving; ffmpeg
// runs as a child process, ended by its pid.

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "support/ClientServerKit.h"

namespace {

constexpr char kProgram[] = "ReceiveThroughputBench";

using tarpon_test::Bytes;
using tarpon_test::FrameRecorder;
using tarpon_test::PublishedStream;
using tarpon_test::SteadyNanoseconds;
using tarpon_test::Viewer;

struct Clip {
    std::vector<std::vector<Bytes>> units;  // access units, each its NAL units
    double bytesPerUnit = 0;
    double nalsPerUnit = 0;
};

// NAL units of the clip, grouped into access units.
std::vector<std::vector<Bytes>> MakeClip(const tarpon_test::TempDir& dir) {
    const std::string out = dir.File("clip.h264");
    const int status = tarpon_test::RunProgram(
        {"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
            "testsrc2=size=640x360:rate=25", "-frames:v", "100", "-c:v", "libx264", "-preset", "ultrafast", "-b:v",
            "2M", "-maxrate", "2M", "-bufsize", "1M", "-g", "25", "-bf", "0", "-threads", "1", "-x264-params",
            "repeat-headers=1", "-pix_fmt", "yuv420p", "-f", "h264", out},
        std::chrono::seconds(60));
    if (status != 0) return {};
    return tarpon_test::GroupAccessUnits(tarpon_test::SplitAnnexB(tarpon_test::ReadFile(out)));
}

struct Fed {
    size_t accessUnits = 0;
    size_t nalUnits = 0;
    uint64_t bytes = 0;
    double seconds = 0;
};

struct Trial {
    Fed fed;
    size_t received = 0;  // NAL units (ours) or access units (ffmpeg)
    bool keptUp = false;
    bool ok = false;
    std::string note;
};

// A track whose queue absorbs the feeder's bursts: at the highest rates a
// millisecond tick feeds dozens of frames at once.
HRESULT MakeTrack(IManager* manager, IServerMediaSubsession** track) {
    tarpon_test::Text format("H264");
    return manager->CreateServerVideoSubsession(2048, 640, 360, 90000, format, 0, 50000, track);
}

// Feeds rate access units per second for the given time, from this thread.
// The feeder wakes every half millisecond and adds what is due, so at high
// rates several access units go in together; each gets the pts offset that
// puts it on its place of an even 1/rate grid, so no two share a timestamp
// and a receiver that orders by time sees the stream as it was meant.
Fed FeedAtRate(IServerMediaSubsession* track, const Clip& clip, double rate, double seconds) {
    Fed fed;
    const size_t total = size_t(rate * seconds);
    const int64_t t0 = SteadyNanoseconds();
    while (fed.accessUnits < total) {
        const int64_t now = SteadyNanoseconds();
        const size_t due = std::min(total, size_t(double(now - t0) / 1e9 * rate) + 1);
        for (; fed.accessUnits < due; ++fed.accessUnits) {
            const int64_t placeNs = t0 + int64_t(double(fed.accessUnits) * 1e9 / rate);
            const hyper pts = (placeNs - SteadyNanoseconds()) / 100;
            for (const Bytes& nal : clip.units[fed.accessUnits % clip.units.size()]) {
                track->AddFrame(const_cast<BYTE*>(nal.data()), ULONG(nal.size()), nullptr, 0, pts);
                fed.nalUnits += 1;
                fed.bytes += nal.size();
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    fed.seconds = double(SteadyNanoseconds() - t0) / 1e9;
    return fed;
}

// Each trial gets a stream of its own on serverManager (borrowed); false,
// with the reason in the trial's note, when it cannot be had.
bool StartFreshStream(IManager* serverManager, PublishedStream& stream, Trial& trial) {
    trial.note = stream.Start(serverManager, MakeTrack, false);
    return trial.note.empty();
}

Trial RunOurClient(
    IManager* serverManager, IManager* clientManager, const Clip& clip, bool tcp, double rate, double seconds) {
    Trial trial;
    PublishedStream stream;
    if (!StartFreshStream(serverManager, stream, trial)) return trial;
    FrameRecorder recorder(1 << 20, false);
    Viewer viewer;
    Viewer::Options options;
    options.tcp = tcp;
    const std::string opened = viewer.Open(clientManager, stream.Url(false), options, &recorder);
    if (!opened.empty()) {
        trial.note = opened;
        return trial;
    }
    trial.fed = FeedAtRate(stream.Track(), clip, rate, seconds);
    trial.keptUp =
        recorder.WaitFor([&](size_t n, uint64_t) { return n >= trial.fed.nalUnits; }, std::chrono::milliseconds(1000));
    // Whatever is still on its way gets a moment more, to tell late from lost.
    size_t last = recorder.Count();
    for (int i = 0; i < 20 && last < trial.fed.nalUnits; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const size_t now = recorder.Count();
        if (now == last) break;
        last = now;
    }
    trial.received = recorder.Count();
    trial.ok = trial.keptUp && trial.received == trial.fed.nalUnits && recorder.TruncatedFrames() == 0;
    viewer.Close();
    return trial;
}

// Packets ffmpeg has written to its framecrc file: one line each, flushed
// as it goes, after the header lines that start with '#'.
long WrittenPackets(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    long packets = 0;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] != '#') packets += 1;
    }
    return packets;
}

Trial RunFfmpeg(IManager* serverManager, const tarpon_test::TempDir& dir, const Clip& clip, bool tcp, double rate,
    double seconds, int index) {
    Trial trial;
    PublishedStream stream;
    if (!StartFreshStream(serverManager, stream, trial)) return trial;
    const std::string tag = std::to_string(index);
    const std::string progress = dir.File("packets-" + tag + ".crc");
    tarpon_test::ProgramOptions options;
    options.stdoutPath = dir.File("ffmpeg-" + tag + ".out");
    options.stderrPath = dir.File("ffmpeg-" + tag + ".err");
    tarpon_test::ChildProcess ffmpeg;
    ffmpeg.Start(
        {"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "warning", "-rtsp_transport", tcp ? "tcp" : "udp",
            "-i", stream.Url(false), "-c", "copy", "-copytb", "1", "-flush_packets", "1", "-f", "framecrc", progress},
        options);
    if (!tarpon_test::WaitUntil([&] { return stream.Viewers() >= 1; }, 10000)) {
        trial.note = "ffmpeg did not set the stream up: " + tarpon_test::ReadText(dir.File("ffmpeg-" + tag + ".err"));
        return trial;
    }
    // Its PLAY follows the SETUP at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    trial.fed = FeedAtRate(stream.Track(), clip, rate, seconds);
    // ffmpeg's parser holds the last access unit back until the next begins.
    const long wanted = long(trial.fed.accessUnits) - 1;
    trial.keptUp = tarpon_test::WaitUntil([&] { return WrittenPackets(progress) >= wanted; }, 1000);
    long last = WrittenPackets(progress);
    for (int i = 0; i < 20 && last < wanted; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const long now = WrittenPackets(progress);
        if (now == last) break;
        last = now;
    }
    ffmpeg.Signal(SIGINT);
    ffmpeg.Wait(std::chrono::seconds(5));
    trial.received = size_t(std::max(0L, WrittenPackets(progress)));
    trial.ok = trial.keptUp && long(trial.received) >= wanted;
    if (!trial.ok) {
        // ffmpeg's first complaint says most about what it lost; its note on
        // the first packets' missing timestamps comes in every run and says
        // nothing.
        std::istringstream errors(tarpon_test::ReadText(dir.File("ffmpeg-" + tag + ".err")));
        std::string line;
        while (std::getline(errors, line)) {
            if (line.empty() || line.find("Timestamps are unset") != std::string::npos) continue;
            trial.note = "(ffmpeg: " + line + ")";
            break;
        }
    }
    return trial;
}

struct Ladder {
    double bestRate = 0;
    double bestMbits = 0;
    std::string stop;
};

void PrintTrial(const char* who, bool tcp, double rate, const Trial& t, const char* unit) {
    const double mbits = t.fed.seconds > 0 ? double(t.fed.bytes) * 8 / t.fed.seconds / 1e6 : 0;
    std::printf("  %-6s %-3s %7.0f fps %8.1f Mbit/s fed %6zu AU (%6zu NAL)  received %6zu %s  %s%s\n", who,
        tcp ? "tcp" : "udp", rate, mbits, t.fed.accessUnits, t.fed.nalUnits, t.received, unit,
        t.ok ? "ok" : (t.keptUp ? "LOST" : "LATE/LOST"), t.note.empty() ? "" : (" " + t.note).c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    long startRate = 1000, maxRate = 16000, trialMs = 1000, receivers = 3, transports = 3;
    tarpon_bench::Options options(kProgram,
        "Highest lossless receive rate of our client from our server on loopback, over UDP and TCP,\n"
        "beside ffmpeg receiving the same stream.  The rate doubles from --start-rate up to --max-rate.",
        {{"start-rate", &startRate, "first frame rate tried, access units per second"},
            {"max-rate", &maxRate, "ceiling of the frame rate"},
            {"trial-ms", &trialMs, "feeding time of each trial, milliseconds"},
            {"receivers", &receivers, "1 our client, 2 ffmpeg, 3 both"},
            {"transports", &transports, "1 UDP, 2 TCP, 3 both"}});
    options.ParseOrExit(argc, argv);

    tarpon_bench::PrintMachineLine(kProgram);
    tarpon_bench::QuietDebugSink quiet;
    tarpon_test::TempDir dir;
    Clip clip;
    clip.units = MakeClip(dir);
    if (clip.units.empty()) {
        std::fprintf(stderr,
            "%s: ffmpeg made no H.264 clip; is Debian's ffmpeg installed (scripts/install-packages.sh)?\n", kProgram);
        return 1;
    }
    size_t nals = 0;
    uint64_t bytes = 0;
    for (const auto& u : clip.units) {
        nals += u.size();
        for (const auto& n : u) bytes += n.size();
    }
    clip.bytesPerUnit = double(bytes) / double(clip.units.size());
    clip.nalsPerUnit = double(nals) / double(clip.units.size());
    std::printf("%s: clip of %zu access units, %.0f bytes and %.2f NAL units each on average; %ld ms per trial\n",
        kProgram, clip.units.size(), clip.bytesPerUnit, clip.nalsPerUnit, trialMs);

    tarpon_test::RunningManager serverManager;
    tarpon_test::RunningManager clientManager;

    const double seconds = double(trialMs) / 1000.0;
    Ladder results[2][2];  // [tcp][ffmpeg]
    int index = 0;
    for (int tcp = 0; tcp < 2; ++tcp) {
        for (int useFfmpeg = 0; useFfmpeg < 2; ++useFfmpeg) {
            Ladder& ladder = results[tcp][useFfmpeg];
            if ((transports & (1 << tcp)) == 0 || (receivers & (1 << useFfmpeg)) == 0) {
                ladder.stop = "not run";
                continue;
            }
            ladder.stop = "reached the ceiling";
            for (double rate = double(startRate); rate <= double(maxRate); rate *= 2) {
                const Trial t = useFfmpeg
                                    ? RunFfmpeg(serverManager.Get(), dir, clip, tcp, rate, seconds, index++)
                                    : RunOurClient(serverManager.Get(), clientManager.Get(), clip, tcp, rate, seconds);
                PrintTrial(useFfmpeg ? "ffmpeg" : "tarpon", tcp, rate, t, useFfmpeg ? "AU " : "NAL");
                if (!t.ok) {
                    char text[128];
                    std::snprintf(text, sizeof text, "%s at %.0f fps (%zu of %zu)",
                        t.keptUp ? "lost frames" : "fell behind or lost frames", rate, t.received,
                        useFfmpeg ? t.fed.accessUnits : t.fed.nalUnits);
                    ladder.stop = text;
                    break;
                }
                ladder.bestRate = rate;
                ladder.bestMbits = double(t.fed.bytes) * 8 / t.fed.seconds / 1e6;
            }
        }
    }

    std::printf("\n| receiver | transport | highest lossless rate (fps) | bit rate (Mbit/s) | next step |\n");
    std::printf("|---|---|---|---|---|\n");
    for (int tcp = 0; tcp < 2; ++tcp) {
        for (int useFfmpeg = 0; useFfmpeg < 2; ++useFfmpeg) {
            const Ladder& l = results[tcp][useFfmpeg];
            std::printf("| %s | %s | %.0f | %.1f | %s |\n", useFfmpeg ? "ffmpeg -c copy" : "tarpon client",
                tcp ? "TCP" : "UDP", l.bestRate, l.bestMbits, l.stop.c_str());
        }
    }
    clientManager->Stop();
    serverManager->Stop();
    return 0;
}
