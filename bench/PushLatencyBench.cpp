// PushLatencyBench: a pushed stream to 100 viewers, our server beside GStreamer's in RECORD mode.
//
// One pusher sends a 30 fps, 2 Mbit/s H.264 stream (one NAL unit per frame,
// its number in the four bytes after the NAL header, an IDR picture every
// 30 frames) over RTSP RECORD, interleaved in its connection, to a server
// that serves it again to viewers: ours is tarpon-serve --accept-push, the
// peer is GStreamer's RTSP server with a RECORD mount relayed to a shared
// PLAY mount (bench/gst_record_peer.py).  Each server runs as a process of
// its own, so its CPU is its alone.  The pusher (a thread here) notes the
// steady clock as each frame's last packet leaves; the viewers play the
// served stream over UDP through our client in this process and note the
// clock as each frame arrives.  Printed per server: push-to-viewer latency
// (median, 99th percentile, over every viewer's frames in the measuring
// window), the share of frames each viewer got, and the server's CPU.
//
// Run by scripts/bench.sh; --help tells the options.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "support/ChildProcess.h"
#include "support/ClientServerKit.h"
#include "support/RunningManager.h"

namespace {

constexpr char kProgram[] = "PushLatencyBench";
constexpr uint32_t kRing = 1 << 14;

using tarpon_bench::Clock;
using tarpon_test::ChildProcess;
using tarpon_test::FrameRecorder;
using tarpon_test::Viewer;

using tarpon_bench::GetFrameNumber;
using tarpon_bench::PutFrameNumber;

double CpuSeconds(pid_t pid) { return tarpon_bench::StatCpuSeconds("/proc/" + std::to_string(pid) + "/stat"); }

// The RTSP side of the pusher: requests one at a time, answers read whole.
class PushConnection {
public:
    explicit PushConnection(unsigned short port) {
        mSocket = tarpon_test::ConnectTcp(port);
        const int one = 1;
        if (mSocket >= 0) setsockopt(mSocket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~PushConnection() {
        if (mSocket >= 0) close(mSocket);
    }
    bool Ok() const { return mSocket >= 0; }
    // The status of the answer, 0 for none.
    int Request(const std::string& head, const std::string& body = "") {
        std::string text = head + "CSeq: " + std::to_string(++mCSeq) + "\r\n";
        if (!mSession.empty()) text += "Session: " + mSession + "\r\n";
        if (!body.empty())
            text += "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        text += "\r\n" + body;
        if (!Send(text.data(), text.size())) return 0;
        std::string answer;
        char buffer[4096];
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (answer.find("\r\n\r\n") == std::string::npos && Clock::now() < deadline) {
            const ssize_t n = recv(mSocket, buffer, sizeof buffer, 0);
            if (n <= 0) return 0;
            answer.append(buffer, size_t(n));
        }
        const size_t at = answer.find("Session: ");
        if (at != std::string::npos && mSession.empty()) {
            mSession = answer.substr(at + 9, answer.find_first_of(";\r", at + 9) - at - 9);
        }
        return answer.size() > 12 ? std::atoi(answer.c_str() + 9) : 0;
    }
    bool Send(const void* data, size_t size) { return send(mSocket, data, size, MSG_NOSIGNAL) == ssize_t(size); }

private:
    int mSocket = -1;
    int mCSeq = 0;
    std::string mSession;
};

// Sends frames at fps until stop; sent[n % kRing] gets the time frame n left.
class Pusher {
public:
    Pusher(unsigned short port, const std::string& name, long fps, size_t frameBytes,
        std::vector<std::atomic<int64_t>>& sent)
        : mConnection(port), mSent(sent) {
        const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/" + name;
        const std::string sdp =
            "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=bench\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
            "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
            "a=fmtp:96 packetization-mode=1\r\na=control:streamid=0\r\n";
        mReady = mConnection.Ok() && mConnection.Request("ANNOUNCE " + url + " RTSP/1.0\r\n", sdp) == 200 &&
                 mConnection.Request("SETUP " + url +
                                     "/streamid=0 RTSP/1.0\r\n"
                                     "Transport: RTP/AVP/TCP;unicast;interleaved=0-1;mode=record\r\n") == 200 &&
                 mConnection.Request("RECORD " + url + " RTSP/1.0\r\nRange: npt=0.000-\r\n") == 200;
        if (!mReady) return;
        mThread = std::thread([this, fps, frameBytes] { Run(fps, frameBytes); });
    }
    ~Pusher() {
        mStop = true;
        if (mThread.joinable()) mThread.join();
    }
    bool Ready() const { return mReady; }
    uint32_t Count() const { return mCount.load(); }

private:
    void Run(long fps, size_t frameBytes) {
        std::vector<uint8_t> frame(frameBytes, 0x9A);
        uint16_t sequence = 0;
        const auto step = std::chrono::nanoseconds(1000000000 / fps);
        auto next = Clock::now();
        for (uint32_t n = 1; !mStop; ++n) {
            std::this_thread::sleep_until(next);
            next += step;
            const bool idr = n % 30 == 1;
            frame[0] = idr ? 0x65 : 0x41;
            PutFrameNumber(&frame[1], n);
            const uint32_t timestamp = n * (90000 / uint32_t(fps));
            // FU-A fragments of at most 1400 bytes.
            const size_t chunk = 1400;
            bool ok = true;
            for (size_t at = 1; at < frame.size() && ok; at += chunk) {
                const size_t size = std::min(chunk, frame.size() - at);
                const bool first = at == 1, last = at + size >= frame.size();
                uint8_t packet[4 + 12 + 2 + chunk];
                const size_t rtpSize = 12 + 2 + size;
                packet[0] = '$';
                packet[1] = 0;
                packet[2] = uint8_t(rtpSize >> 8);
                packet[3] = uint8_t(rtpSize);
                uint8_t* rtp = packet + 4;
                rtp[0] = 0x80;
                rtp[1] = uint8_t((last ? 0x80 : 0) | 96);
                rtp[2] = uint8_t(sequence >> 8);
                rtp[3] = uint8_t(sequence);
                ++sequence;
                for (int i = 0; i < 4; ++i) rtp[4 + i] = uint8_t(timestamp >> (24 - 8 * i));
                rtp[8] = 0x12, rtp[9] = 0x34, rtp[10] = 0x56, rtp[11] = 0x78;
                rtp[12] = uint8_t((frame[0] & 0x60) | 28);
                rtp[13] = uint8_t((first ? 0x80 : 0) | (last ? 0x40 : 0) | (frame[0] & 0x1F));
                std::memcpy(rtp + 14, &frame[at], size);
                ok = mConnection.Send(packet, 4 + rtpSize);
            }
            if (!ok) return;
            mSent[n % kRing].store(Clock::now().time_since_epoch().count(), std::memory_order_release);
            mCount = n;
        }
    }

    PushConnection mConnection;
    std::vector<std::atomic<int64_t>>& mSent;
    bool mReady = false;
    std::atomic<bool> mStop{false};
    std::atomic<uint32_t> mCount{0};
    std::thread mThread;
};

struct Point {
    tarpon_bench::Summary latency;
    double framesShare = 0;  // of the frames pushed in the window, per viewer
    double cpuPercent = 0;
    int viewers = 0;
    std::string note;
};

Point Measure(IManager* manager, bool ours, const std::string& serveTool, const std::string& peer, long viewerCount,
    long seconds, long fps, size_t frameBytes) {
    Point point;
    const unsigned short port = tarpon_test::FreePort();
    ChildProcess server;
    const std::vector<std::string> argv =
        ours ? std::vector<std::string>{serveTool, "--accept-push", "--port", std::to_string(port)}
             : std::vector<std::string>{peer, std::to_string(port)};
    if (!server.Start(argv)) {
        point.note = "cannot start " + argv[0];
        return point;
    }
    if (!tarpon_test::WaitUntil(
            [&] {
                const int s = tarpon_test::ConnectTcp(port);
                if (s >= 0) close(s);
                return s >= 0;
            },
            10000)) {
        point.note = "the server did not listen";
        return point;
    }
    std::vector<std::atomic<int64_t>> sent(kRing);
    Pusher pusher(port, "cam1", fps, frameBytes, sent);
    if (!pusher.Ready()) {
        point.note = "the push was refused";
        return point;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));

    // Latencies per viewer, written on the client's loop thread only while
    // measuring is on (between the two flags), read after.
    std::atomic<bool> measuring{false};
    std::atomic<uint32_t> firstMeasured{0};
    struct Seen {
        std::vector<double> latencies;
    };
    std::vector<std::unique_ptr<Seen>> seen;
    std::vector<std::unique_ptr<FrameRecorder>> recorders;
    std::vector<std::unique_ptr<Viewer>> viewers;
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + (ours ? "/cam1" : "/view");
    for (long i = 0; i < viewerCount; ++i) {
        seen.push_back(std::make_unique<Seen>());
        Seen* mine = seen.back().get();
        recorders.push_back(std::make_unique<FrameRecorder>(1 << 20, false));
        recorders.back()->onFrame = [&, mine](const BYTE* data, ULONG size, hyper) {
            if (!measuring.load(std::memory_order_relaxed) || size < 5) return;
            // Our frames only: slices whose number was sent (a relay may add
            // units of its own).
            const int type = data[0] & 0x1F;
            const uint32_t n = GetFrameNumber(data + 1);
            if ((type != 1 && type != 5) || n < firstMeasured.load(std::memory_order_relaxed)) return;
            const int64_t at = sent[n % kRing].load(std::memory_order_acquire);
            const int64_t now = Clock::now().time_since_epoch().count();
            if (at == 0 || now < at || now - at > 10000000000LL) return;
            mine->latencies.push_back(
                double(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::duration(now - at)).count()));
        };
        viewers.push_back(std::make_unique<Viewer>());
        const std::string problem = viewers.back()->Open(manager, url, Viewer::Options{}, recorders.back().get());
        if (!problem.empty()) {
            point.note = "viewer " + std::to_string(i) + ": " + problem;
            break;
        }
        ++point.viewers;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    firstMeasured = pusher.Count() + 1;
    const double cpuBefore = CpuSeconds(server.Pid());
    const auto from = Clock::now();
    measuring = true;
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const uint32_t lastMeasured = pusher.Count();
    measuring = false;
    const double wall = std::chrono::duration<double>(Clock::now() - from).count();
    point.cpuPercent = 100.0 * (CpuSeconds(server.Pid()) - cpuBefore) / wall;
    // Frames in flight at the end are not waited for.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    viewers.clear();
    std::vector<double> all;
    const double window = lastMeasured >= firstMeasured ? double(lastMeasured - firstMeasured + 1) : 0;
    double shares = 0;
    for (const auto& s : seen) {
        all.insert(all.end(), s->latencies.begin(), s->latencies.end());
        if (window > 0) shares += std::min(1.0, double(s->latencies.size()) / window);
    }
    point.framesShare = point.viewers > 0 ? shares / point.viewers : 0;
    point.latency = tarpon_bench::Summarize(all);
    server.Stop();
    return point;
}

void Print(const char* server, const Point& p) {
    std::printf("%-34s %7d %10.1f %10.1f %9.1f%% %8.1f%%  %s\n", server, p.viewers, p.latency.medianUs / 1000.0,
        p.latency.p99Us / 1000.0, 100.0 * p.framesShare, p.cpuPercent, p.note.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    long viewers = 100, seconds = 10, fps = 30, frameBytes = 2000000 / 8 / 30;
    std::string serveTool = "tarpon-serve", peer = "bench/gst_record_peer.py";
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--serve-tool" && i + 1 < argc) {
            serveTool = argv[++i];
        } else if (arg == "--peer" && i + 1 < argc) {
            peer = argv[++i];
        } else {
            rest.push_back(argv[i]);
        }
    }
    tarpon_bench::Options options(kProgram,
        "A pushed 30 fps H.264 stream served to viewers: push-to-viewer latency and server CPU, our\n"
        "server (--serve-tool, tarpon-serve --accept-push) beside GStreamer's in RECORD mode (--peer,\n"
        "bench/gst_record_peer.py).",
        {{"viewers", &viewers, "viewers of the pushed stream, over UDP"},
            {"seconds", &seconds, "length of the measuring window"}, {"fps", &fps, "frames pushed per second"},
            {"frame-bytes", &frameBytes, "bytes per frame"}});
    options.ParseOrExit(int(rest.size()), rest.data());
    tarpon_bench::PrintMachineLine(kProgram);
    TarponSetDebugSink([](void*, const char*) {}, nullptr);
    tarpon_test::RunningManager manager;
    std::printf("%-34s %7s %10s %10s %10s %9s\n", "server", "viewers", "p50 ms", "p99 ms", "frames", "CPU");
    Print("tarpon-serve --accept-push",
        Measure(manager.Get(), true, serveTool, peer, viewers, seconds, fps, size_t(frameBytes)));
    Print("GStreamer RECORD -> shared PLAY",
        Measure(manager.Get(), false, serveTool, peer, viewers, seconds, fps, size_t(frameBytes)));
    return 0;
}
