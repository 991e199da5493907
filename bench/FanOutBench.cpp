// Fan-out capacity: one 30 fps, about 2 Mbit/s H.264 stream served to 1, 10,
// 50, 200 and 500 viewers on loopback, over UDP and TCP interleaved.  The
// viewers are light receivers in this process (an RTSP exchange, then
// counting the NAL units that arrive whole); the frames they count are set
// against the frames fed, since a saturated server skips frames before
// packetising them.  Prints, per count and transport, the fraction of fed
// frames not received (in all, and for the worst viewer) and the loop
// thread's CPU time per second of feeding, then the largest count at which
// every viewer received at least 99.9 % of the frames.  The library's
// select()-based scheduler handles descriptors below 1024 only, which (with
// the viewers in the same process) caps the count at about 200 over UDP.
//
// Usage: FanOutBench [--seconds N] [--counts 1,10,50,100,200,500]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "module/ManagerImpl.h"
#include "include/Tarpon.h"
#include "platform/Bstr.h"

namespace {

constexpr int kFps = 30;
constexpr size_t kFrameBytes = 2000000 / 8 / kFps;  // about 2 Mbit/s

struct Viewer {
    int control = -1;
    int rtp = -1;        // UDP only
    bool tcp = false;
    uint64_t units = 0;  // NAL units received whole
    std::string pending;  // TCP: bytes of a partial interleaved frame
    std::atomic<bool> playing{false};  // set once its PLAY was answered; then the receiver reads it
};

bool SendAll(int s, const std::string& text) {
    return send(s, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
}

// Reads one RTSP answer (headers and body) with a 5 s limit.
std::string ReadAnswer(int s) {
    std::string data;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char c;
        if (recv(s, &c, 1, 0) != 1) break;
        if (data.empty() && c == '$') {
            // An interleaved packet ahead of the answer (the server's first
            // RTCP report precedes its PLAY answer): skip it.
            uint8_t header[3];
            if (recv(s, header, 3, MSG_WAITALL) != 3) break;
            std::vector<char> skipped((size_t(header[1]) << 8) | header[2]);
            if (!skipped.empty() && recv(s, skipped.data(), skipped.size(), MSG_WAITALL) != ssize_t(skipped.size())) break;
            continue;
        }
        data.push_back(c);
        const size_t end = data.find("\r\n\r\n");
        if (end != std::string::npos) {
            size_t length = 0;
            const size_t at = data.find("Content-Length: ");
            if (at != std::string::npos && at < end) length = std::strtoul(data.c_str() + at + 16, nullptr, 10);
            while (data.size() < end + 4 + length && recv(s, &c, 1, 0) == 1) data.push_back(c);
            return data;
        }
    }
    return data;
}

bool Connect(Viewer& v, unsigned short port, bool tcp) {
    v.tcp = tcp;
    v.control = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(v.control, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/live";
    if (!SendAll(v.control, "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n")) return false;
    const std::string description = ReadAnswer(v.control);
    if (description.compare(0, 12, "RTSP/1.0 200") != 0) return false;
    // The track's control URL: the last "a=control:" line (the session's own comes first).
    const size_t control = description.rfind("a=control:");
    if (control == std::string::npos) return false;
    const std::string name = description.substr(control + 10, description.find_first_of("\r\n", control) - (control + 10));
    const std::string trackUrl = name.compare(0, 7, "rtsp://") == 0 ? name : url + "/" + name;
    std::string transport;
    if (tcp) {
        transport = "RTP/AVP/TCP;unicast;interleaved=0-1";
    } else {
        v.rtp = socket(AF_INET, SOCK_DGRAM, 0);
        int size = 4 << 20;
        setsockopt(v.rtp, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        sockaddr_in r{};
        r.sin_family = AF_INET;
        r.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(v.rtp, reinterpret_cast<sockaddr*>(&r), sizeof r);
        socklen_t len = sizeof r;
        getsockname(v.rtp, reinterpret_cast<sockaddr*>(&r), &len);
        const unsigned p = ntohs(r.sin_port);
        transport = "RTP/AVP;unicast;client_port=" + std::to_string(p) + "-" + std::to_string(p + 1);
    }
    if (!SendAll(v.control, "SETUP " + trackUrl + " RTSP/1.0\r\nCSeq: 2\r\nTransport: " + transport + "\r\n\r\n"))
        return false;
    const std::string setup = ReadAnswer(v.control);
    const size_t at = setup.find("Session: ");
    if (setup.compare(0, 12, "RTSP/1.0 200") != 0 || at == std::string::npos) return false;
    const std::string session = setup.substr(at + 9, setup.find_first_of(";\r", at + 9) - (at + 9));
    if (!SendAll(v.control, "PLAY " + url + "/ RTSP/1.0\r\nCSeq: 3\r\nSession: " + session + "\r\n\r\n"))
        return false;
    if (ReadAnswer(v.control).compare(0, 12, "RTSP/1.0 200") != 0) return false;
    v.playing.store(true);
    return true;
}

// One RTP packet of the H.264 track: does it end a NAL unit?
bool EndsUnit(const uint8_t* packet, size_t size) {
    if (size < 13) return false;
    const size_t header = 12 + 4 * (packet[0] & 0x0F);
    if (size <= header) return false;
    const uint8_t type = packet[header] & 0x1F;
    if (type != 28) return true;  // a single NAL unit
    return size > header + 1 && (packet[header + 1] & 0x40) != 0;  // last fragment
}

void Receive(Viewer& v) {
    if (!v.playing.load()) return;
    uint8_t buffer[65536];
    if (!v.tcp) {
        for (;;) {
            const ssize_t n = recv(v.rtp, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) return;
            if (EndsUnit(buffer, size_t(n))) ++v.units;
        }
    }
    for (;;) {
        const ssize_t n = recv(v.control, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) break;
        v.pending.append(reinterpret_cast<char*>(buffer), size_t(n));
    }
    size_t at = 0;
    while (v.pending.size() - at >= 4) {
        if (v.pending[at] != '$') {  // an RTSP answer between frames: skip to the next '$'
            const size_t next = v.pending.find('$', at + 1);
            at = next == std::string::npos ? v.pending.size() : next;
            continue;
        }
        const size_t length = (size_t(uint8_t(v.pending[at + 2])) << 8) | uint8_t(v.pending[at + 3]);
        if (v.pending.size() - at < 4 + length) break;
        if (v.pending[at + 1] == 0 && EndsUnit(reinterpret_cast<const uint8_t*>(v.pending.data() + at + 4), length))
            ++v.units;
        at += 4 + length;
    }
    v.pending.erase(0, at);
}

double LoopCpuSeconds(tarpon::CManager* manager) {
    struct Ctx {
        double seconds;
    } ctx{0};
    manager->RunOnLoop(
        [](void* p) {
            timespec t;
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
            static_cast<Ctx*>(p)->seconds = double(t.tv_sec) + t.tv_nsec / 1e9;
        },
        &ctx);
    return ctx.seconds;
}

// Diagnostic lines (sources closed after their last task ran say so, one
// line each) are counted, not printed, so that the figures stay readable.
std::atomic<unsigned long> gDiagnosticLines{0};
void CountLine(void*, const char*) { gDiagnosticLines.fetch_add(1); }

unsigned short FreePort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

struct Result {
    bool ok = false;
    double lost = 0;       // fraction of fed frames not received, over all viewers
    double worstLost = 0;  // the same for the worst viewer
    double cpuPerSecond = 0;
};

Result Run(int viewers, bool tcp, int seconds) {
    Result result;
    auto* manager = new tarpon::CManager();
    manager->AddRef();
    manager->Run();
    IServer* server = nullptr;
    unsigned short port = 0;
    for (int attempt = 0; attempt < 5 && server == nullptr; ++attempt) {
        port = FreePort();
        manager->CreateServer(port, nullptr, 0, &server);
    }
    IServerMediaSession* session = nullptr;
    IServerMediaSubsession* track = nullptr;
    BSTR name = tarpon::BstrFromNarrow("live"), format = tarpon::BstrFromNarrow("H264");
    manager->CreateServerMediaSession(name, name, name, &session);
    manager->CreateServerVideoSubsession(0, 1280, 720, 90000, format, 0, 2000, &track);
    SysFreeString(name);
    SysFreeString(format);
    if (server != nullptr && session != nullptr && track != nullptr) {
        session->AddSubsession(track);
        server->AddServerMediaSession(session);

        std::vector<Viewer> all(static_cast<size_t>(viewers));
        bool connected = true;
        for (size_t i = 0; i < all.size() && connected; ++i) {
            connected = Connect(all[i], port, tcp);
            // The library's select()-based scheduler serves descriptors below
            // FD_SETSIZE (1024) only, and these viewers share the process.
            if (!connected) std::fprintf(stderr, "viewer %zu of %d could not start playing\n", i + 1, viewers);
        }
        if (connected) {
            std::atomic<bool> stop{false};
            std::thread receiver([&] {
                while (!stop.load()) {
                    for (Viewer& v : all) Receive(v);
                    std::this_thread::sleep_for(std::chrono::microseconds(500));
                }
            });
            std::mt19937 random(1);
            std::vector<BYTE> frame(kFrameBytes);
            const int frames = seconds * kFps;
            const double cpuBefore = LoopCpuSeconds(manager);
            auto next = std::chrono::steady_clock::now();
            for (int f = 0; f < frames; ++f) {
                for (BYTE& b : frame) b = BYTE(random());
                frame[0] = 0x41;  // a non-IDR slice; the server does not look inside
                track->AddFrame(frame.data(), ULONG(frame.size()), nullptr, 0, 0);
                next += std::chrono::microseconds(1000000 / kFps);
                std::this_thread::sleep_until(next);
            }
            const double cpu = LoopCpuSeconds(manager) - cpuBefore;
            std::this_thread::sleep_for(std::chrono::seconds(1));  // let the last frames arrive
            stop.store(true);
            receiver.join();
            uint64_t total = 0, worst = UINT64_MAX;
            for (const Viewer& v : all) {
                total += std::min<uint64_t>(v.units, uint64_t(frames));
                worst = std::min<uint64_t>(worst, std::min<uint64_t>(v.units, uint64_t(frames)));
            }
            result.ok = true;
            result.lost = 1.0 - double(total) / (double(frames) * viewers);
            result.worstLost = 1.0 - double(worst) / frames;
            result.cpuPerSecond = cpu / seconds;
        }
        for (Viewer& v : all) {
            if (v.control >= 0) close(v.control);
            if (v.rtp >= 0) close(v.rtp);
        }
    }
    if (server != nullptr) server->Release();
    if (session != nullptr) session->Release();
    if (track != nullptr) track->Release();
    manager->Release();
    return result;
}

long ReadCounter(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return -1;
    long n = -1;
    if (std::fscanf(f, "%ld", &n) != 1) n = -1;
    std::fclose(f);
    return n;
}

double ProcessCpuSeconds(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return 0;
    char text[1024] = {0};
    const size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[n] = 0;
    const char* p = std::strrchr(text, ')');  // fields after the command name
    unsigned long utime = 0, stime = 0;
    if (p == nullptr || std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
        return 0;
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// The same viewers against GStreamer's RTSP server (bench/gst_rtsp_peer.py),
// which feeds itself; frames fed and received are counted over one window.
Result RunPeer(const std::string& script, int viewers, bool tcp, int seconds) {
    Result result;
    const unsigned short port = FreePort();
    char counter[] = "/tmp/fanout-peer-XXXXXX";
    const int fd = mkstemp(counter);
    if (fd >= 0) close(fd);
    unlink(counter);
    const pid_t pid = fork();
    if (pid == 0) {
        const std::string portText = std::to_string(port);
        const int quiet = open("/dev/null", O_WRONLY);
        dup2(quiet, 1);
        execl("/usr/bin/python3", "python3", script.c_str(), portText.c_str(), counter, static_cast<char*>(nullptr));
        _exit(127);
    }
    // Ready once it accepts connections (10 s at most).
    bool ready = false;
    for (int i = 0; i < 100 && !ready; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        ready = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(s);
    }
    std::vector<Viewer> all(static_cast<size_t>(viewers));
    std::atomic<bool> stop{false};
    std::thread receiver([&] {
        while (!stop.load()) {
            for (Viewer& v : all) Receive(v);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    bool connected = ready;
    for (size_t i = 0; i < all.size() && connected; ++i) connected = Connect(all[i], port, tcp);
    if (connected) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        auto snapshot = [&] {
            std::vector<uint64_t> units;
            for (const Viewer& v : all) units.push_back(v.units);
            return units;
        };
        const long fed0 = ReadCounter(counter);
        const double cpu0 = ProcessCpuSeconds(pid);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // what was fed by now has arrived
        const std::vector<uint64_t> units0 = snapshot();
        std::this_thread::sleep_for(std::chrono::milliseconds(1000 * seconds - 200));
        const long fed1 = ReadCounter(counter);
        const double cpu1 = ProcessCpuSeconds(pid);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const std::vector<uint64_t> units1 = snapshot();
        const long fed = fed1 - fed0;
        if (fed0 >= 0 && fed > 0) {
            uint64_t total = 0, worst = UINT64_MAX;
            for (size_t i = 0; i < all.size(); ++i) {
                const uint64_t got = std::min<uint64_t>(units1[i] - units0[i], uint64_t(fed));
                total += got;
                worst = std::min(worst, got);
            }
            result.ok = true;
            result.lost = 1.0 - double(total) / (double(fed) * viewers);
            result.worstLost = 1.0 - double(worst) / double(fed);
            result.cpuPerSecond = (cpu1 - cpu0) / seconds;
        }
    }
    stop.store(true);
    receiver.join();
    for (Viewer& v : all) {
        if (v.control >= 0) close(v.control);
        if (v.rtp >= 0) close(v.rtp);
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    unlink(counter);
    return result;
}

void Report(const char* server, const char* transport, int viewers, const Result& r) {
    if (!r.ok) {
        std::printf("%-10s %-9s %8d %12s\n", server, transport, viewers, "setup failed");
        return;
    }
    std::printf("%-10s %-9s %8d %11.4f%% %11.4f%% %14.3f\n", server, transport, viewers, 100 * r.lost,
                100 * r.worstLost, r.cpuPerSecond);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 5;
    std::string peer;  // the GStreamer peer script, if it is to be measured too
    std::vector<int> counts = {1, 10, 50, 100, 200, 500};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::printf("Usage: %s [--seconds N] [--counts 1,10,50,100,200,500] [--peer bench/gst_rtsp_peer.py]\n"
                        "Serves one 30 fps, 2 Mbit/s H.264 stream to light viewers on loopback and\n"
                        "prints the fraction of frames they missed and the server's CPU time; with\n"
                        "--peer, measures GStreamer's RTSP server the same way in the same run.\n",
                        argv[0]);
            return 0;
        }
        if (a == "--seconds" && i + 1 < argc) {
            seconds = std::atoi(argv[++i]);
        } else if (a == "--peer" && i + 1 < argc) {
            peer = argv[++i];
        } else if (a == "--counts" && i + 1 < argc) {
            counts.clear();
            for (char* p = std::strtok(argv[++i], ","); p != nullptr; p = std::strtok(nullptr, ","))
                counts.push_back(std::atoi(p));
        } else {
            std::fprintf(stderr, "FanOutBench: unknown option '%s' (try --help)\n", a.c_str());
            return 2;
        }
    }
    // Every viewer needs a few descriptors on both sides.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    TarponSetDebugSink(&CountLine, nullptr);
    std::printf("%-10s %-9s %8s %12s %12s %14s\n", "server", "transport", "viewers", "lost", "worst lost", "CPU s/s");
    std::vector<std::string> capacities;
    for (const bool tcp : {false, true}) {
        int ours = 0, theirs = 0;
        for (const int n : counts) {
            const Result r = Run(n, tcp, seconds);
            Report("tarpon", tcp ? "tcp" : "udp", n, r);
            if (r.ok && r.worstLost <= 0.001) ours = std::max(ours, n);
            if (!peer.empty()) {
                const Result g = RunPeer(peer, n, tcp, seconds);
                Report("gstreamer", tcp ? "tcp" : "udp", n, g);
                if (g.ok && g.worstLost <= 0.001) theirs = std::max(theirs, n);
            }
        }
        char line[200];
        std::snprintf(line, sizeof line, "%s capacity (every viewer >= 99.9%% of frames): tarpon %d viewers", tcp ? "tcp" : "udp", ours);
        std::string text = line;
        if (!peer.empty()) text += ", gstreamer " + std::to_string(theirs) + " viewers";
        capacities.push_back(text);
    }
    for (const std::string& c : capacities) std::printf("%s\n", c.c_str());
    std::printf("(tarpon CPU: its loop thread; gstreamer CPU: its whole process)\n");
    TarponSetDebugSink(nullptr, nullptr);
    std::printf("diagnostic lines written meanwhile: %lu\n", gDiagnosticLines.load());
    return 0;
}
