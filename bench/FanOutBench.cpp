// FanOutBench: one stream to swarms of viewers, our server beside GStreamer's.
//
// Fan-out capacity beside GStreamer's RTSP server: one 30 fps, 2 Mbit/s,
// 640x480 H.264 (or, with --codec h265, H.265) stream served to swarms of
// viewers on loopback.
//
// Each server runs as a process of its own, fed at 30 frames per second by
// itself: ours is this program started again with --serve (one manager, one
// server, one track, a feeder thread), GStreamer's is bench/gst_rtsp_peer.py
// (shared media).  Both put a frame number in every frame and keep the count
// of frames fed in a file.  The viewers are light receivers in this process,
// spread over a few receiver threads that wait in epoll: an RTSP exchange
// with time limits, then noting which frame numbers arrived whole (every RTP
// packet of the frame, in sequence).  So the share of frames a viewer got is
// counted against the frames fed in the measuring window, and the server's
// CPU, resident memory and descriptors are its process's alone.
//
// With --tls, the same swarms of TCP viewers over TLS (rtsps://, RTP
// interleaved in the encrypted connection) measure the price of encryption:
// our server and GStreamer's serve a throw-away certificate that
// scripts/make-test-certs.sh makes; the viewers make the handshake without
// checking it (the check is the client's cost, not the server's).
//
// Run by scripts/bench.sh; --help tells the options.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>
#include <tarpon/Tarpon.h>

#include "bench/BenchSupport.h"
#include "platform/Bstr.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFps = 30;
constexpr size_t kFrameBytes = 2000000 / 8 / kFps;  // about 2 Mbit/s
constexpr int kRtpPayloadType = 96;
// Frame numbers are noted in a ring this long; a point lasts far less.
constexpr uint32_t kFrameRing = 1 << 14;

// The stream's codec (--codec): both servers make their frames and the
// viewers read them by its NAL unit header, one byte for H.264, two for H.265.
bool gH265 = false;
size_t NalHeaderBytes() { return gH265 ? 2 : 1; }
// --keyframe-bytes: every kFps-th frame an IDR picture of this size (H.265:
// IDR_W_RADL), as an encoder's keyframe; 0, every frame the same non-IDR slice.
size_t gKeyframeBytes = 0;
bool IsPictureNal(uint8_t type) { return gH265 ? type == 1 || type == 19 : type == 1 || type == 5; }

// The frame number inside a frame: tarpon_bench::PutFrameNumber.
using tarpon_bench::GetFrameNumber;
using tarpon_bench::PutFrameNumber;

// ---- our server, as a process of its own ---------------------------------
volatile sig_atomic_t gServeStop = 0;
void OnServeSignal(int) { gServeStop = 1; }

// The module's diagnostic lines that report a failure (a datagram the
// socket refused, say) are counted, and the first one kept, for the bench
// to show beside the figures.
std::atomic<long> gServeLines{0};
char gServeFirstLine[200];
void CountServeLine(void*, const char* line) {
    // Only lines that report a failure; the library also notes each session.
    if (std::strstr(line, "error") == nullptr && std::strstr(line, "fail") == nullptr) return;
    if (gServeLines.fetch_add(1) == 0) std::snprintf(gServeFirstLine, sizeof gServeFirstLine, "%s", line);
}

void WriteCounter(const std::string& path, long count) {
    const std::string temporary = path + ".tmp";
    FILE* f = std::fopen(temporary.c_str(), "w");
    if (f == nullptr) return;
    const long lines = gServeLines.load();
    std::fprintf(f, "%ld %ld %s", count, lines, lines > 0 ? gServeFirstLine : "");
    std::fclose(f);
    std::rename(temporary.c_str(), path.c_str());
}

// Serves "live" on 127.0.0.1:port and feeds it until SIGTERM; exit status 3
// when the port cannot be had (the caller then tries another).
int Serve(unsigned short port, const std::string& counter, unsigned long maxQueued, const std::string& tlsCert,
    const std::string& tlsKey, unsigned long loops) {
    signal(SIGTERM, OnServeSignal);
    signal(SIGINT, OnServeSignal);
    TarponSetDebugSink(&CountServeLine, nullptr);
    // Released before the debug sink is taken away, so its last lines are counted.
    auto running = std::make_unique<tarpon_test::RunningManager>();
    IManager* manager = running->Get();
    IServer* server = nullptr;
    if (FAILED(manager->CreateServer(port, nullptr, 0, &server)) || server == nullptr) return 3;
    if (loops != 1) {
        IServerLoops* spread = nullptr;
        server->QueryInterface(IServerLoops::iid, reinterpret_cast<void**>(&spread));
        const bool spreading = spread != nullptr && SUCCEEDED(spread->SetLoopCount(ULONG(loops)));
        if (spread != nullptr) spread->Release();
        if (!spreading) return 1;
    }
    if (!tlsCert.empty()) {
        // TLS on the RTSP port itself: every viewer speaks rtsps://.
        IServerTls* tls = nullptr;
        server->QueryInterface(IServerTls::iid, reinterpret_cast<void**>(&tls));
        BSTR cert = tarpon::BstrFromNarrow(tlsCert.c_str()), key = tarpon::BstrFromNarrow(tlsKey.c_str());
        const bool served =
            tls != nullptr && SUCCEEDED(tls->SetCertificateFiles(cert, key)) && SUCCEEDED(tls->EnableTls(0, 0));
        SysFreeString(cert);
        SysFreeString(key);
        if (tls != nullptr) tls->Release();
        if (!served) return 1;
    }
    IServerMediaSession* session = nullptr;
    IServerMediaSubsession* track = nullptr;
    BSTR name = tarpon::BstrFromNarrow("live"), format = tarpon::BstrFromNarrow(gH265 ? "H265" : "H264");
    manager->CreateServerMediaSession(name, name, name, &session);
    manager->CreateServerVideoSubsession(ULONG(maxQueued), 640, 480, 90000, format, 0, 2000, &track);
    SysFreeString(name);
    SysFreeString(format);
    if (session == nullptr || track == nullptr) return 1;
    session->AddSubsession(track);
    server->AddServerMediaSession(session);
    std::vector<BYTE> frame(kFrameBytes);
    uint32_t state = 1;
    for (BYTE& b : frame) {  // the same payload for every frame, as the peer's
        state = state * 1103515245u + 12345u;
        b = BYTE(0x80 | (state >> 24));
    }
    // A non-IDR slice (H.265: TRAIL_R); the server does not look inside.
    frame[0] = gH265 ? 0x02 : 0x41;
    if (gH265) frame[1] = 0x01;
    std::vector<BYTE> keyframe(gKeyframeBytes, BYTE(0x99));
    if (!keyframe.empty()) {
        keyframe[0] = gH265 ? 0x26 : 0x65;
        if (gH265) keyframe[1] = 0x01;
    }
    long fed = 0;
    auto next = Clock::now();
    while (!gServeStop) {
        std::vector<BYTE>& picture = !keyframe.empty() && fed % kFps == 0 ? keyframe : frame;
        PutFrameNumber(picture.data() + NalHeaderBytes(), uint32_t(fed + 1));
        if (SUCCEEDED(track->AddFrame(picture.data(), ULONG(picture.size()), nullptr, 0, 0)))
            WriteCounter(counter, ++fed);
        next += std::chrono::microseconds(1000000 / kFps);
        std::this_thread::sleep_until(next);
    }
    // An orderly end with every viewer still connected, as a host ends; the
    // bench times it and reports a server that does not end or crashes.
    server->Release();
    session->Release();
    track->Release();
    manager->Stop();
    running.reset();
    TarponSetDebugSink(nullptr, nullptr);
    return 0;
}

// ---- the viewers -----------------------------------------------------------
struct Viewer {
    int control = -1;
    int rtp = -1;        // UDP only
    SSL* ssl = nullptr;  // owned; over TLS only
    bool tcp = false;
    bool playing = false;  // written by its connector before the receiver sees it
    // Receiver thread only, until the receivers have ended:
    std::string pending;  // TCP: bytes of a partial interleaved frame
    bool inFrame = false, frameBroken = false;
    uint32_t frameNumber = 0;
    uint16_t lastSeq = 0;
    bool haveSeq = false;
    std::vector<uint8_t> whole = std::vector<uint8_t>(kFrameRing, 0);  // frame number % ring -> arrived whole
    std::atomic<uint64_t> bytes{0};                                    // RTP bytes received, read by the main thread
    std::atomic<uint64_t> units{0};    // NAL units received whole, read by the main thread
    std::atomic<uint64_t> packets{0};  // RTP packets of the track received, read by the main thread
};

// The viewers' TLS context: no certificate check (see the top).
SSL_CTX* ViewerTls() {
    static SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    return context;
}

bool SendAll(int s, const std::string& text, SSL* ssl = nullptr) {
    if (ssl != nullptr) return SSL_write(ssl, text.data(), int(text.size())) == int(text.size());
    return send(s, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
}

// Reads one RTSP answer (headers and body) before the deadline.
std::string ReadAnswer(int s, Clock::time_point deadline, SSL* ssl = nullptr) {
    std::string data;
    auto recvSome = [&](void* into, size_t n) {
        size_t got = 0;
        while (got < n) {
            const int left =
                int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
            pollfd p{s, POLLIN, 0};
            const bool buffered = ssl != nullptr && SSL_pending(ssl) > 0;
            if (!buffered && (left <= 0 || poll(&p, 1, left) <= 0)) return false;
            const ssize_t r = ssl != nullptr ? SSL_read(ssl, static_cast<char*>(into) + got, int(n - got))
                                             : recv(s, static_cast<char*>(into) + got, n - got, 0);
            if (r <= 0) return false;
            got += size_t(r);
        }
        return true;
    };
    for (;;) {
        char c;
        if (!recvSome(&c, 1)) return std::string();
        if (data.empty() && c == '$') {
            // An interleaved packet ahead of the answer (a server's first
            // RTCP report may precede its PLAY answer): skip it.
            uint8_t header[3];
            if (!recvSome(header, 3)) return std::string();
            std::vector<char> skipped((size_t(header[1]) << 8) | header[2]);
            if (!skipped.empty() && !recvSome(skipped.data(), skipped.size())) return std::string();
            continue;
        }
        data.push_back(c);
        const size_t end = data.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        size_t length = 0;
        for (const char* key : {"Content-Length: ", "Content-length: ", "content-length: "}) {
            const size_t at = data.find(key);
            if (at != std::string::npos && at < end) length = std::strtoul(data.c_str() + at + 16, nullptr, 10);
        }
        std::string body(length, '\0');
        if (length > 0 && !recvSome(&body[0], length)) return std::string();
        return data + body;
    }
}

// One RTSP exchange (DESCRIBE, SETUP, PLAY), each answer within the time
// limit.  Returns what went wrong, or an empty string.
// source: the viewer's own loopback address (host order), so that a
// server spreading its viewers by address has many to spread.
std::string Connect(Viewer& v, unsigned short port, bool tcp, bool tls, int answerMs, uint32_t source) {
    v.tcp = tcp || tls;
    v.control = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (v.control < 0) return std::string("socket: ") + std::strerror(errno);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(source);
    if (bind(v.control, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        return std::string("bind: ") + std::strerror(errno);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(v.control, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        return std::string("connect: ") + std::strerror(errno);
    if (tls) {
        timeval handshakeLimit{answerMs / 1000, (answerMs % 1000) * 1000};
        setsockopt(v.control, SOL_SOCKET, SO_RCVTIMEO, &handshakeLimit, sizeof handshakeLimit);
        v.ssl = SSL_new(ViewerTls());
        SSL_set_fd(v.ssl, v.control);
        if (SSL_connect(v.ssl) != 1) return "TLS handshake failed";
    }
    const auto limit = [&] { return Clock::now() + std::chrono::milliseconds(answerMs); };
    const std::string url = std::string(tls ? "rtsps" : "rtsp") + "://127.0.0.1:" + std::to_string(port) + "/live";
    if (!SendAll(v.control, "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n", v.ssl))
        return "DESCRIBE not sent";
    const std::string description = ReadAnswer(v.control, limit(), v.ssl);
    if (description.compare(0, 12, "RTSP/1.0 200") != 0)
        return description.empty() ? "DESCRIBE timed out" : "DESCRIBE refused";
    // The track's control URL: the last "a=control:" line (the session's own comes first).
    const size_t control = description.rfind("a=control:");
    if (control == std::string::npos) return "no a=control in the description";
    const std::string name =
        description.substr(control + 10, description.find_first_of("\r\n", control) - (control + 10));
    const std::string trackUrl = name.find("://") != std::string::npos ? name : url + "/" + name;
    std::string transport;
    if (v.tcp) {
        transport = "RTP/AVP/TCP;unicast;interleaved=0-1";
    } else {
        v.rtp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        int size = 1 << 20;
        setsockopt(v.rtp, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        sockaddr_in r{};
        r.sin_family = AF_INET;
        r.sin_addr.s_addr = htonl(source);
        bind(v.rtp, reinterpret_cast<sockaddr*>(&r), sizeof r);
        socklen_t len = sizeof r;
        getsockname(v.rtp, reinterpret_cast<sockaddr*>(&r), &len);
        const unsigned p = ntohs(r.sin_port);
        transport = "RTP/AVP;unicast;client_port=" + std::to_string(p) + "-" + std::to_string(p + 1);
    }
    if (!SendAll(
            v.control, "SETUP " + trackUrl + " RTSP/1.0\r\nCSeq: 2\r\nTransport: " + transport + "\r\n\r\n", v.ssl))
        return "SETUP not sent";
    const std::string setup = ReadAnswer(v.control, limit(), v.ssl);
    const size_t at = setup.find("Session: ");
    if (setup.compare(0, 12, "RTSP/1.0 200") != 0 || at == std::string::npos)
        return setup.empty() ? "SETUP timed out" : "SETUP refused";
    const std::string session = setup.substr(at + 9, setup.find_first_of(";\r", at + 9) - (at + 9));
    if (!SendAll(v.control,
            "PLAY " + url + "/ RTSP/1.0\r\nCSeq: 3\r\nSession: " + session + "\r\nRange: npt=0.000-\r\n\r\n", v.ssl))
        return "PLAY not sent";
    const std::string play = ReadAnswer(v.control, limit(), v.ssl);
    if (play.compare(0, 12, "RTSP/1.0 200") != 0) return play.empty() ? "PLAY timed out" : "PLAY refused";
    if (v.tcp) fcntl(v.control, F_SETFL, fcntl(v.control, F_GETFL) | O_NONBLOCK);
    v.playing = true;
    return std::string();
}

// One RTP packet of the video track: notes its frame when its last packet
// arrives and every packet of it came in sequence.
void OnPacket(Viewer& v, const uint8_t* packet, size_t size) {
    if (size < 13 || (packet[0] >> 6) != 2 || (packet[1] & 0x7F) != kRtpPayloadType) return;  // RTCP or stray
    v.bytes.fetch_add(size, std::memory_order_relaxed);
    v.packets.fetch_add(1, std::memory_order_relaxed);
    const uint16_t seq = uint16_t((packet[2] << 8) | packet[3]);
    const bool inSequence = v.haveSeq && seq == uint16_t(v.lastSeq + 1);
    v.lastSeq = seq;
    v.haveSeq = true;
    const size_t header = 12 + 4 * (packet[0] & 0x0F);
    if (size < header + 6) return;
    const uint8_t* nal = packet + header;
    // H.264: FU-A (28) with a one-byte FU header; H.265: FU (49), its payload
    // header two bytes.  The payload a first fragment carries starts after
    // the NAL header.
    const uint8_t type = gH265 ? (nal[0] >> 1) & 0x3F : nal[0] & 0x1F;
    const uint8_t fragment = gH265 ? 49 : 28;
    if (type != fragment) {  // a single NAL unit
        if (IsPictureNal(type)) v.whole[GetFrameNumber(nal + NalHeaderBytes()) % kFrameRing] = 1;
        v.units.fetch_add(1, std::memory_order_relaxed);
        v.inFrame = false;
        return;
    }
    const uint8_t fuHeader = nal[NalHeaderBytes()];
    const bool start = (fuHeader & 0x80) != 0, end = (fuHeader & 0x40) != 0;
    if (start) {
        v.inFrame = true;
        v.frameBroken = false;
        v.frameNumber = GetFrameNumber(nal + NalHeaderBytes() + 1);
    } else if (!inSequence) {
        v.frameBroken = true;
    }
    if (end && v.inFrame) {
        if (!v.frameBroken) {
            v.whole[v.frameNumber % kFrameRing] = 1;
            v.units.fetch_add(1, std::memory_order_relaxed);
        }
        v.inFrame = false;
    }
}

void Drain(Viewer& v) {
    uint8_t buffer[65536];
    if (!v.tcp) {
        for (;;) {
            const ssize_t n = recv(v.rtp, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) return;
            OnPacket(v, buffer, size_t(n));
        }
    }
    for (;;) {
        const ssize_t n = v.ssl != nullptr ? SSL_read(v.ssl, buffer, int(sizeof buffer))
                                           : recv(v.control, buffer, sizeof buffer, MSG_DONTWAIT);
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
        if (v.pending[at + 1] == 0) OnPacket(v, reinterpret_cast<const uint8_t*>(v.pending.data() + at + 4), length);
        at += 4 + length;
    }
    v.pending.erase(0, at);
}

// Receiver threads, each waiting in its own epoll set on the viewers given
// to it; a connector adds a viewer once its PLAY was answered.
class Swarm {
public:
    Swarm(size_t viewers, int threads) : mViewers(viewers) {
        for (int i = 0; i < threads; ++i) mEpoll.push_back(epoll_create1(EPOLL_CLOEXEC));
        for (int i = 0; i < threads; ++i) mThreads.emplace_back([this, i] { Receive(mEpoll[size_t(i)]); });
    }
    ~Swarm() {
        Stop();
        for (Viewer& v : mViewers) {
            if (v.ssl != nullptr) SSL_free(v.ssl);
            if (v.control >= 0) close(v.control);
            if (v.rtp >= 0) close(v.rtp);
        }
    }
    std::vector<Viewer>& Viewers() { return mViewers; }
    void Watch(size_t i) {
        Viewer& v = mViewers[i];
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.ptr = &v;
        epoll_ctl(mEpoll[i % mEpoll.size()], EPOLL_CTL_ADD, v.tcp ? v.control : v.rtp, &e);
    }
    void Stop() {
        mStop.store(true);
        for (std::thread& t : mThreads) t.join();
        mThreads.clear();
        for (int e : mEpoll) close(e);
        mEpoll.clear();
    }

private:
    // Looks every millisecond rather than sleeping in epoll_wait: on
    // loopback the sender's system call delivers the datagram, and a
    // receiver asleep in epoll_wait would make each packet also pay for
    // waking a thread on another CPU (a third of a server's CPU in a
    // profile), which a viewer across a network never costs the server.
    void Receive(int epoll) {
        epoll_event events[256];
        while (!mStop.load(std::memory_order_relaxed)) {
            const int n = epoll_wait(epoll, events, 256, 0);
            for (int i = 0; i < n; ++i) Drain(*static_cast<Viewer*>(events[i].data.ptr));
            if (n < 256) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    std::vector<Viewer> mViewers;
    std::vector<int> mEpoll;
    std::vector<std::thread> mThreads;
    std::atomic<bool> mStop{false};
};

// ---- one measured point ----------------------------------------------------
struct ProcessSample {
    double cpuSeconds = 0;
    double waitSeconds = 0;  // runnable but not running, summed over its threads
    long rssKb = 0;
    long descriptors = 0;
};

ProcessSample SampleProcess(pid_t pid) {
    ProcessSample s;
    const std::string base = "/proc/" + std::to_string(pid);
    if (FILE* f = std::fopen((base + "/stat").c_str(), "r")) {
        char text[2048] = {0};
        const size_t n = std::fread(text, 1, sizeof text - 1, f);
        std::fclose(f);
        text[n] = 0;
        unsigned long utime = 0, stime = 0;
        const char* p = std::strrchr(text, ')');  // the fields after the command name
        if (p != nullptr &&
            std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) == 2)
            s.cpuSeconds = double(utime + stime) / double(sysconf(_SC_CLK_TCK));
    }
    if (FILE* f = std::fopen((base + "/status").c_str(), "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f) != nullptr)
            if (std::strncmp(line, "VmRSS:", 6) == 0) s.rssKb = std::strtol(line + 6, nullptr, 10);
        std::fclose(f);
    }
    if (DIR* d = opendir((base + "/task").c_str())) {
        while (const dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            if (FILE* f = std::fopen((base + "/task/" + e->d_name + "/schedstat").c_str(), "r")) {
                unsigned long long running = 0, waiting = 0;
                if (std::fscanf(f, "%llu %llu", &running, &waiting) == 2) s.waitSeconds += double(waiting) / 1e9;
                std::fclose(f);
            }
        }
        closedir(d);
    }
    if (DIR* d = opendir((base + "/fd").c_str())) {
        while (const dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++s.descriptors;
        closedir(d);
    }
    return s;
}

// The swarm's own CPU (this process, the viewers' receivers and
// connectors), and its busiest thread's: a swarm whose receiver thread runs
// all the time loses packets that no server is to blame for.
struct SwarmSample {
    double cpuSeconds = 0;
    std::vector<std::pair<std::string, double>> threads;  // task id, CPU seconds
};

using tarpon_bench::StatCpuSeconds;

SwarmSample SampleSwarm() {
    SwarmSample s;
    s.cpuSeconds = StatCpuSeconds("/proc/self/stat");
    if (DIR* d = opendir("/proc/self/task")) {
        while (const dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            s.threads.emplace_back(e->d_name, StatCpuSeconds(std::string("/proc/self/task/") + e->d_name + "/stat"));
        }
        closedir(d);
    }
    return s;
}

// The busiest thread's share of one core between two samples.
double BusiestThread(const SwarmSample& a, const SwarmSample& b, double seconds) {
    double busiest = 0;
    for (const auto& [id, cpu] : b.threads)
        for (const auto& [id0, cpu0] : a.threads)
            if (id == id0) busiest = std::max(busiest, (cpu - cpu0) / seconds);
    return busiest;
}

// Frames fed so far; our server also tells its diagnostic lines so far and
// the first of them.
long ReadCounter(const std::string& path, long* lines = nullptr, std::string* firstLine = nullptr) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return -1;
    char text[512] = {0};
    const size_t got = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[got] = 0;
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    if (end == text) return -1;
    if (lines != nullptr) *lines = std::strtol(end, &end, 10);
    if (firstLine != nullptr) {
        while (*end == ' ') ++end;
        *firstLine = end;
        while (!firstLine->empty() && (firstLine->back() == '\n' || firstLine->back() == '\r')) firstLine->pop_back();
    }
    return n;
}

bool Accepts(unsigned short port) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

unsigned short FreePort() {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

// How a server we started ended after its SIGTERM.
struct Ending {
    double seconds = 0;   // from SIGTERM to its exit
    bool killed = false;  // still running after 10 s: SIGKILL
    int status = 0;       // waitpid's
};

// Ends a server we started: SIGTERM, then SIGKILL after ten seconds.
Ending EndServer(pid_t pid) {
    Ending e;
    const auto start = Clock::now();
    kill(pid, SIGTERM);
    for (int i = 0; i < 1000; ++i) {
        if (waitpid(pid, &e.status, WNOHANG) == pid) {
            e.seconds = std::chrono::duration<double>(Clock::now() - start).count();
            return e;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &e.status, 0);
    e.killed = true;
    e.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return e;
}

struct Settings {
    std::string self;             // this program, to start our server
    std::string peer;             // GStreamer's server script; empty: not measured
    std::string tool;             // tarpon-serve, for the one-viewer comparison; empty: not measured
    std::string clip;             // what tarpon-serve serves
    std::string tlsCert, tlsKey;  // the servers' certificate and key over TLS
    int seconds = 4;
    int threads = 0;  // 0: one receiver thread per 500 viewers, 4 to 12
    int connectors = 16;
    int answerMs = 3000;
    int setupSeconds = 20;
    unsigned long maxQueued = 30;
    unsigned long loops = 1;  // our server's loop threads (IServerLoops)
};

struct Point {
    bool started = false;
    int viewers = 0, playing = 0;
    std::string firstFailure;
    long fed = 0;
    double worst = 0, mean = 0;  // share of fed frames received whole
    double mbitMean = 0, mbitMin = 0;
    double cores = 0;
    double waiting = 0;  // the server's threads runnable but not running, in cores
    double load = 0;     // the machine's load average at the end of the window
    long rssKb = 0, descriptors = 0;
    double setupSeconds = 0;
    double unitsPerSecond = 0;  // NAL units received whole per viewer, for a server that keeps no count
    double pace = 0;            // frames fed in the window over 30 per second: a server whose own feeder falls behind
    double usPerPacket = 0;     // the server's CPU over the packets its viewers received
    double swarmCores = 0;      // the viewers' own CPU (this process)
    double swarmBusiest = 0;    // the busiest thread of the swarm, share of one core
    Ending ending;
    long lines = 0;  // our server's failure lines so far
    std::string firstLine;
};

enum class Kind { ours, peer, tool };

// Starts one server (ours or the peer) with the given counter file, or
// returns -1 when it did not accept connections within 10 s.
pid_t StartServer(const Settings& s, Kind kind, unsigned short port, const std::string& counter, bool tls) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int quiet = open("/dev/null", O_WRONLY);
        dup2(quiet, 1);
        dup2(quiet, 2);
        const std::string portText = std::to_string(port), queued = std::to_string(s.maxQueued),
                          loops = std::to_string(s.loops), keyframe = std::to_string(gKeyframeBytes);
        if (kind == Kind::ours) {
            if (tls) {
                execl(s.self.c_str(), s.self.c_str(), "--serve", portText.c_str(), "--serve-counter", counter.c_str(),
                    "--max-queued", queued.c_str(), "--codec", gH265 ? "h265" : "h264", "--serve-tls",
                    s.tlsCert.c_str(), "--serve-tls-key", s.tlsKey.c_str(), "--loops", loops.c_str(),
                    "--keyframe-bytes", keyframe.c_str(), static_cast<char*>(nullptr));
            }
            execl(s.self.c_str(), s.self.c_str(), "--serve", portText.c_str(), "--serve-counter", counter.c_str(),
                "--max-queued", queued.c_str(), "--codec", gH265 ? "h265" : "h264", "--loops", loops.c_str(),
                "--keyframe-bytes", keyframe.c_str(), static_cast<char*>(nullptr));
        } else if (kind == Kind::tool) {
            execl(s.tool.c_str(), s.tool.c_str(), "--loop", "--port", portText.c_str(), "--name", "live",
                s.clip.c_str(), static_cast<char*>(nullptr));
        } else {
            if (tls) {
                execl("/usr/bin/python3", "python3", s.peer.c_str(), portText.c_str(), counter.c_str(),
                    gH265 ? "h265" : "h264", s.tlsCert.c_str(), s.tlsKey.c_str(), "--keyframe-bytes", keyframe.c_str(),
                    static_cast<char*>(nullptr));
            }
            execl("/usr/bin/python3", "python3", s.peer.c_str(), portText.c_str(), counter.c_str(),
                gH265 ? "h265" : "h264", "--keyframe-bytes", keyframe.c_str(), static_cast<char*>(nullptr));
        }
        _exit(127);
    }
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (waitpid(pid, nullptr, WNOHANG) == pid) return -1;  // it ended (port taken, say)
        if (Accepts(port)) return pid;
    }
    EndServer(pid);
    return -1;
}

Point Measure(const Settings& s, Kind kind, int viewers, bool tcp, bool tls = false) {
    Point point;
    point.viewers = viewers;
    char counterTemplate[] = "/tmp/fanout-counter-XXXXXX";
    const int fd = mkstemp(counterTemplate);
    if (fd >= 0) close(fd);
    unlink(counterTemplate);
    const std::string counter = counterTemplate;
    unsigned short port = 0;
    pid_t pid = -1;
    for (int attempt = 0; attempt < 3 && pid < 0; ++attempt) {
        port = FreePort();
        pid = StartServer(s, kind, port, counter, tls);
    }
    if (pid < 0) return point;
    point.started = true;
    {
        const int receivers = s.threads > 0 ? s.threads : std::min(12, std::max(4, viewers / 500));
        Swarm swarm(size_t(viewers), receivers);
        std::vector<Viewer>& all = swarm.Viewers();
        std::atomic<size_t> nextViewer{0};
        std::atomic<int> playing{0};
        std::mutex failureLock;  // guards point.firstFailure
        const auto setupStart = Clock::now();
        const auto setupDeadline = setupStart + std::chrono::seconds(s.setupSeconds);
        std::vector<std::thread> connectors;
        for (int c = 0; c < std::min(s.connectors, viewers); ++c) {
            connectors.emplace_back([&] {
                for (size_t i; (i = nextViewer.fetch_add(1)) < all.size() && Clock::now() < setupDeadline;) {
                    // 127.1.0.1 and up: 250 viewers an address, as many addresses as loops could use.
                    const uint32_t source = (127u << 24) | (1u << 16) | uint32_t(i % 4096 + 1);
                    const std::string failure = Connect(all[i], port, tcp, tls, s.answerMs, source);
                    if (failure.empty()) {
                        swarm.Watch(i);
                        playing.fetch_add(1);
                    } else {
                        std::lock_guard<std::mutex> hold(failureLock);
                        if (point.firstFailure.empty())
                            point.firstFailure = "viewer " + std::to_string(i + 1) + ": " + failure;
                    }
                }
            });
        }
        for (std::thread& t : connectors) t.join();
        point.setupSeconds = std::chrono::duration<double>(Clock::now() - setupStart).count();
        point.playing = playing.load();
        std::this_thread::sleep_for(std::chrono::seconds(1));  // joiners' backlog delivered, the stream steady
        const long fed0 = ReadCounter(counter);
        const ProcessSample p0 = SampleProcess(pid);
        const SwarmSample w0 = SampleSwarm();
        uint64_t packets0 = 0, packets1 = 0;
        for (const Viewer& v : all) packets0 += v.packets.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // what was fed by now has arrived
        std::vector<uint64_t> bytes0, units0;
        for (const Viewer& v : all) bytes0.push_back(v.bytes.load());
        for (const Viewer& v : all) units0.push_back(v.units.load());
        std::this_thread::sleep_for(std::chrono::milliseconds(1000 * s.seconds - 300));
        long lines1 = 0;
        const long fed1 = ReadCounter(counter, &lines1, &point.firstLine);
        point.lines = lines1;
        const ProcessSample p1 = SampleProcess(pid);
        const SwarmSample w1 = SampleSwarm();
        for (const Viewer& v : all) packets1 += v.packets.load();
        point.swarmCores = (w1.cpuSeconds - w0.cpuSeconds) / s.seconds;
        point.swarmBusiest = BusiestThread(w0, w1, s.seconds);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::vector<uint64_t> bytes1, units1;
        for (const Viewer& v : all) bytes1.push_back(v.bytes.load());
        for (const Viewer& v : all) units1.push_back(v.units.load());
        swarm.Stop();
        point.ending = EndServer(pid);  // the viewers still connected
        point.fed = fed1 - fed0;
        point.pace = fed0 >= 0 ? double(point.fed) / (double(kFps) * s.seconds) : 0;
        point.cores = (p1.cpuSeconds - p0.cpuSeconds) / s.seconds;
        if (packets1 > packets0)
            point.usPerPacket = (p1.cpuSeconds - p0.cpuSeconds) * 1e6 / double(packets1 - packets0);
        point.waiting = (p1.waitSeconds - p0.waitSeconds) / s.seconds;
        double load[1] = {0};
        if (getloadavg(load, 1) == 1) point.load = load[0];
        point.rssKb = p1.rssKb;
        point.descriptors = p1.descriptors;
        double units = 0, mbits = 0;
        for (size_t i = 0; i < all.size(); ++i) {
            units += double(units1[i] - units0[i]);
            mbits += double(bytes1[i] - bytes0[i]) * 8 / 1e6;
        }
        point.unitsPerSecond = units / viewers / s.seconds;
        point.mbitMean = mbits / viewers / s.seconds;
        if (fed0 >= 0 && point.fed > 0) {
            double total = 0, worst = 1, mbitTotal = 0, mbitMin = 1e9;
            for (size_t i = 0; i < all.size(); ++i) {
                long got = 0;
                for (long n = fed0 + 1; n <= fed1; ++n) got += all[i].whole[uint32_t(n) % kFrameRing];
                const double share = double(got) / double(point.fed);
                total += share;
                worst = std::min(worst, share);
                const double mbit = double(bytes1[i] - bytes0[i]) * 8 / s.seconds / 1e6;
                mbitTotal += mbit;
                mbitMin = std::min(mbitMin, mbit);
            }
            point.mean = total / viewers;
            point.worst = worst;
            point.mbitMean = mbitTotal / viewers;
            point.mbitMin = mbitMin;
        }
    }
    unlink(counter.c_str());
    return point;
}

// Every viewer playing and receiving at least 99.9 % of the frames, fed at
// (nearly) the full rate: a server whose feeding slows under the load it
// serves is saturated too.
// The bare sendmmsg floor for as many sockets, as one line beside the servers.
void RunFloor(const std::string& program, int sockets) {
    const std::string command = program + " " + std::to_string(sockets) + " 3";
    FILE* f = popen(command.c_str(), "r");
    if (f == nullptr) return;
    char line[256] = {0};
    const bool got = std::fgets(line, sizeof line, f) != nullptr;
    pclose(f);
    if (got) std::printf("floor     udp %7d   bare sendmmsg, one socket: %s", sockets, line);
}

bool Served(const Point& p, int viewers) {
    return p.started && p.playing == viewers && p.worst >= 0.999 && p.pace >= 0.95;
}

void PrintHeader() {
    std::printf("%-9s %-4s %7s %7s %5s %9s %9s %9s %8s %7s %7s %8s %6s %6s %6s %6s %5s %7s\n", "server", "tx",
        "viewers", "playing", "pace", "worst %", "mean %", "Mbit/s", "min Mb/s", "cores", "us/pkt", "RSS MB", "fds",
        "wait", "swarm", "busy", "load", "setup s");
}

void PrintPoint(const char* server, bool tcp, const Point& p) {
    if (!p.started) {
        std::printf("%-9s %-4s %7d   server did not start\n", server, tcp ? "tcp" : "udp", p.viewers);
    } else {
        std::printf(
            "%-9s %-4s %7d %7d %5.2f %9.2f %9.2f %9.3f %8.3f %7.3f %7.2f %8.1f %6ld %6.3f %6.2f %6.2f %5.1f %7.2f", server,
            tcp ? "tcp" : "udp", p.viewers, p.playing, p.pace, 100 * p.worst, 100 * p.mean, p.mbitMean, p.mbitMin,
            p.cores, p.usPerPacket, double(p.rssKb) / 1024, p.descriptors, p.waiting, p.swarmCores, p.swarmBusiest,
            p.load, p.setupSeconds);
        if (!p.firstFailure.empty()) std::printf("   (%s)", p.firstFailure.c_str());
        if (p.lines > 0) std::printf("   [%ld failure lines, the first: %s]", p.lines, p.firstLine.c_str());
        if (p.ending.killed) {
            std::printf("   SERVER DID NOT END within 10 s of SIGTERM (killed)");
        } else if (WIFSIGNALED(p.ending.status) && WTERMSIG(p.ending.status) != SIGTERM) {  // the peer ends by it
            std::printf("   server ended by signal %d", WTERMSIG(p.ending.status));
        } else if (WIFEXITED(p.ending.status) && WEXITSTATUS(p.ending.status) != 0) {
            std::printf("   server exited with status %d", WEXITSTATUS(p.ending.status));
        } else if (p.ending.seconds > 1) {
            std::printf("   server took %.1f s to end", p.ending.seconds);
        }
        std::printf("\n");
    }
    std::fflush(stdout);
}

// A 10 s, 640x480, 30 fps, 2 Mbit/s H.264 (or H.265) clip for tarpon-serve, made by
// Debian's ffmpeg (60 s at most).  Returns its path, or empty.
std::string MakeClip() {
    char dir[] = "/tmp/fanout-clip-XXXXXX";
    if (mkdtemp(dir) == nullptr) return std::string();
    const std::string clip = std::string(dir) + "/clip.mp4";
    const pid_t pid = fork();
    if (pid == 0) {
        const int quiet = open("/dev/null", O_WRONLY);
        dup2(quiet, 1);
        dup2(quiet, 2);
        execl("/usr/bin/ffmpeg", "ffmpeg", "-nostdin", "-y", "-f", "lavfi", "-i", "testsrc2=size=640x480:rate=30", "-t",
            "10", "-c:v", gH265 ? "libx265" : "libx264", "-preset", "veryfast", "-b:v", "2M", "-maxrate", "2M",
            "-bufsize", "1M", "-g", "30", "-pix_fmt", "yuv420p", "-an", clip.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = -1;
    for (int i = 0; i < 600 && waitpid(pid, &status, WNOHANG) != pid; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? clip : std::string();
}

std::vector<int> ParseCounts(const char* text) {
    std::vector<int> counts;
    std::string all = text;
    size_t at = 0;
    while (at <= all.size()) {
        const size_t comma = std::min(all.find(',', at), all.size());
        const int n = std::atoi(all.substr(at, comma - at).c_str());
        if (n > 0) counts.push_back(n);
        at = comma + 1;
    }
    return counts;
}

void Usage(FILE* out, const char* program) {
    std::fprintf(out,
        "Usage: %s [--peer bench/gst_rtsp_peer.py] [--udp 1,500,1000,2000,4000,8000] [--tcp 500,1000,2000]\n"
        "       [--seconds N] [--receivers N] [--connectors N] [--answer-ms N] [--setup-seconds N]\n"
        "       [--max-queued N] [--codec h264|h265] [--keyframe-bytes N]\n"
        "\n"
        "Serves one 30 fps, 2 Mbit/s, 640x480 H.264 stream to swarms of viewers on loopback\n"
        "and prints, per viewer count and transport: how many viewers got to play, the\n"
        "share of fed frames each received whole (worst viewer and mean), the received\n"
        "Mbit/s per viewer (mean and lowest), and the server process's CPU in cores, its\n"
        "resident memory and its descriptors; last, each server's capacity (the largest\n"
        "count at which every viewer received at least 99.9 %% of the fed frames).\n"
        "With --peer, GStreamer's RTSP server (shared media) is measured the same way,\n"
        "point by point beside ours.  Each server runs as a process of its own and is\n"
        "ended (by its pid) after its point.\n"
        "\n"
        "  --seconds N        measuring window per point (default 4)\n"
        "  --receivers N      receiver threads of the viewer swarm (default one per 500 viewers, 4-12)\n"
        "  --connectors N     threads making viewers' RTSP exchanges (default 16)\n"
        "  --answer-ms N      time limit of one RTSP answer (default 3000)\n"
        "  --setup-seconds N  no viewer starts its exchange after this (default 20)\n"
        "  --max-queued N     frames our track keeps for joining viewers (default 30)\n"
        "  --keyframe-bytes N every 30th frame an IDR picture of N bytes, as an encoder's\n"
        "                     keyframe, for both servers (default 0: every frame the same\n"
        "                     non-IDR slice); our viewers then start at the newest one\n"
        "  --codec h264|h265  the stream's codec, for every server alike (default h264)\n"
        "  --serve-tool PATH  also compare tarpon-serve (PATH) with one viewer, serving a\n"
        "                     640x480 30 fps 2 Mbit/s clip that ffmpeg makes, beside our\n"
        "                     server and the peer with one viewer\n"
        "  --fanout-off       skip the fan-out table (with --serve-tool: that comparison only)\n"
        "  --tls 100,500      also these counts of TCP viewers over TLS (rtsps://), for both\n"
        "                     servers, with a certificate scripts/make-test-certs.sh makes\n"
        "  --floor PATH       before each UDP count, run LoopbackFloorBench (PATH) with as many\n"
        "                     sockets: the CPU per packet of bare sendmmsg on loopback\n"
        "  --loops N          loop threads of our server (IServerLoops; default 1); the\n"
        "                     viewers come from 127.1.0.1 and up, 4096 addresses, for\n"
        "                     every server alike, so that ours can spread them\n"
        "  --serve PORT --serve-counter FILE [--serve-tls CERT --serve-tls-key KEY]\n"
        "                     run only our server (what this program starts for itself)\n",
        program);
}

}  // namespace

int main(int argc, char** argv) {
    Settings s;
    std::vector<int> udp = {1, 500, 1000, 2000, 4000, 8000}, tcp = {500, 1000, 2000}, tls;
    std::string serveTlsCert, serveTlsKey;
    std::string floorProgram;
    long servePort = 0;
    std::string serveCounter;
    bool fanout = true;
    enum {
        kPeer = 1,
        kUdp,
        kTcp,
        kSeconds,
        kReceivers,
        kConnectors,
        kAnswer,
        kSetup,
        kQueued,
        kServe,
        kServeCounter,
        kTool,
        kNoFanout,
        kCodec,
        kTls,
        kServeTls,
        kServeTlsKey,
        kFloor,
        kLoops,
        kKeyframe
    };
    const option longOptions[] = {{"peer", required_argument, nullptr, kPeer},
        {"udp", required_argument, nullptr, kUdp}, {"tcp", required_argument, nullptr, kTcp},
        {"seconds", required_argument, nullptr, kSeconds}, {"receivers", required_argument, nullptr, kReceivers},
        {"connectors", required_argument, nullptr, kConnectors}, {"answer-ms", required_argument, nullptr, kAnswer},
        {"setup-seconds", required_argument, nullptr, kSetup}, {"max-queued", required_argument, nullptr, kQueued},
        {"serve", required_argument, nullptr, kServe}, {"serve-counter", required_argument, nullptr, kServeCounter},
        {"serve-tool", required_argument, nullptr, kTool}, {"fanout-off", no_argument, nullptr, kNoFanout},
        {"codec", required_argument, nullptr, kCodec}, {"tls", required_argument, nullptr, kTls},
        {"serve-tls", required_argument, nullptr, kServeTls},
        {"serve-tls-key", required_argument, nullptr, kServeTlsKey}, {"floor", required_argument, nullptr, kFloor},
        {"loops", required_argument, nullptr, kLoops}, {"keyframe-bytes", required_argument, nullptr, kKeyframe},
        {"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
    auto positive = [&](const char* name, const char* text) {
        char* end = nullptr;
        const long v = std::strtol(text, &end, 10);
        if (*text == '\0' || *end != '\0' || v <= 0) {
            std::fprintf(stderr, "FanOutBench: --%s takes a whole number greater than 0, not '%s'\n", name, text);
            std::exit(2);
        }
        return v;
    };
    for (int c; (c = getopt_long(argc, argv, "h", longOptions, nullptr)) != -1;) {
        switch (c) {
            case kPeer:
                s.peer = optarg;
                break;
            case kUdp:
                udp = ParseCounts(optarg);
                break;
            case kTcp:
                tcp = ParseCounts(optarg);
                break;
            case kSeconds:
                s.seconds = int(positive("seconds", optarg));
                break;
            case kReceivers:
                s.threads = int(positive("receivers", optarg));
                break;
            case kConnectors:
                s.connectors = int(positive("connectors", optarg));
                break;
            case kAnswer:
                s.answerMs = int(positive("answer-ms", optarg));
                break;
            case kSetup:
                s.setupSeconds = int(positive("setup-seconds", optarg));
                break;
            case kQueued:
                s.maxQueued = positive("max-queued", optarg);
                break;
            case kServe:
                servePort = positive("serve", optarg);
                break;
            case kServeCounter:
                serveCounter = optarg;
                break;
            case kTool:
                s.tool = optarg;
                break;
            case kNoFanout:
                fanout = false;
                break;
            case kLoops:
                s.loops = positive("loops", optarg);
                break;
            case kKeyframe:
                gKeyframeBytes = size_t(std::strtoul(optarg, nullptr, 10));
                if (gKeyframeBytes != 0 && (gKeyframeBytes < 16 || gKeyframeBytes > 2000000)) {
                    std::fprintf(stderr, "FanOutBench: --keyframe-bytes takes 0 or 16-2000000, not '%s'\n", optarg);
                    return 2;
                }
                break;
            case kFloor:
                floorProgram = optarg;
                break;
            case kCodec:
                if (std::strcmp(optarg, "h264") != 0 && std::strcmp(optarg, "h265") != 0) {
                    std::fprintf(stderr, "FanOutBench: --codec takes h264 or h265, not '%s'\n", optarg);
                    return 2;
                }
                gH265 = std::strcmp(optarg, "h265") == 0;
                break;
            case kTls:
                tls = ParseCounts(optarg);
                break;
            case kServeTls:
                serveTlsCert = optarg;
                break;
            case kServeTlsKey:
                serveTlsKey = optarg;
                break;
            case 'h':
                Usage(stdout, argv[0]);
                return 0;
            default:
                Usage(stderr, argv[0]);
                return 2;
        }
    }
    if (optind < argc) {
        std::fprintf(stderr, "FanOutBench: unexpected argument '%s' (try --help)\n", argv[optind]);
        return 2;
    }
    // Every viewer takes a few descriptors on both sides; the servers we
    // start inherit the raised limit.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    if (servePort != 0) {
        if (servePort > 65535 || serveCounter.empty()) {
            std::fprintf(stderr, "FanOutBench: --serve takes a port (1-65535) and needs --serve-counter FILE\n");
            return 2;
        }
        return Serve(
            static_cast<unsigned short>(servePort), serveCounter, s.maxQueued, serveTlsCert, serveTlsKey, s.loops);
    }
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        std::fprintf(stderr, "FanOutBench: cannot find this program's own path in /proc/self/exe\n");
        return 1;
    }
    s.self.assign(self, size_t(n));
    if (!s.peer.empty() && access(s.peer.c_str(), R_OK) != 0) {
        std::fprintf(stderr, "FanOutBench: cannot read the peer script '%s'\n", s.peer.c_str());
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    tarpon_bench::PrintMachineLine("FanOutBench");
    std::printf("codec %s\n", gH265 ? "H.265" : "H.264");
    std::printf("descriptor limit %lu; window %d s per point; fresh server per point, ours then the peer\n",
        static_cast<unsigned long>(files.rlim_cur), s.seconds);
    if (!s.tool.empty()) {
        if (access(s.tool.c_str(), X_OK) != 0) {
            std::fprintf(
                stderr, "FanOutBench: cannot run '%s' (build the tools: scripts/bench.sh does)\n", s.tool.c_str());
            return 2;
        }
        s.clip = MakeClip();
        if (s.clip.empty()) {
            std::fprintf(stderr,
                "FanOutBench: ffmpeg could not make the clip for tarpon-serve (is ffmpeg with libx264 and libx265 "
                "installed?)\n");
            return 1;
        }
        std::printf("one UDP viewer, %d s window (tarpon-serve serves a real clip; the other two the bench stream)\n",
            s.seconds);
        std::printf("%-22s %7s %9s %11s %8s %6s\n", "server", "cores", "Mbit/s", "NAL units/s", "RSS MB", "fds");
        const std::pair<const char*, Kind> servers[] = {
            {"tarpon-serve --loop", Kind::tool}, {"FanOutBench --serve", Kind::ours}, {"gstreamer", Kind::peer}};
        for (const auto& [label, kind] : servers) {
            if (kind == Kind::peer && s.peer.empty()) continue;
            const Point p = Measure(s, kind, 1, false);
            if (!p.started || p.playing != 1) {
                std::printf("%-22s did not serve its viewer %s\n", label, p.firstFailure.c_str());
                continue;
            }
            std::printf("%-22s %7.3f %9.3f %11.1f %8.1f %6ld\n", label, p.cores, p.mbitMean, p.unitsPerSecond,
                double(p.rssKb) / 1024, p.descriptors);
            std::fflush(stdout);
        }
        unlink(s.clip.c_str());
        rmdir(s.clip.substr(0, s.clip.rfind('/')).c_str());
        std::printf("\n");
    }
    if (!fanout) return 0;
    PrintHeader();
    std::vector<std::string> capacities;
    for (const bool overTcp : {false, true}) {
        int ours = 0, theirs = 0;
        for (const int count : overTcp ? tcp : udp) {
            if (!overTcp && count > 1 && !floorProgram.empty()) RunFloor(floorProgram, count);
            const Point p = Measure(s, Kind::ours, count, overTcp);
            PrintPoint("tarpon", overTcp, p);
            if (Served(p, count)) ours = std::max(ours, count);
            if (!s.peer.empty()) {
                const Point g = Measure(s, Kind::peer, count, overTcp);
                PrintPoint("gstreamer", overTcp, g);
                if (Served(g, count)) theirs = std::max(theirs, count);
            }
        }
        std::string line = std::string(overTcp ? "tcp" : "udp") +
                           " capacity (every viewer >= 99.9 % of fed frames, pace >= 0.95): tarpon " +
                           std::to_string(ours);
        if (!s.peer.empty()) line += ", gstreamer " + std::to_string(theirs);
        capacities.push_back(line);
    }
    if (!tls.empty()) {
        // A throw-away certificate for both servers, in a folder of our own.
        char folder[] = "/tmp/fanout-tls-XXXXXX";
        const std::string script = std::string(TARPON_SOURCE_DIR) + "/scripts/make-test-certs.sh";
        const bool made = mkdtemp(folder) != nullptr &&
                          std::system(("bash " + script + " --out " + folder + " 2>/dev/null").c_str()) == 0;
        s.tlsCert = std::string(folder) + "/server.pem";
        s.tlsKey = std::string(folder) + "/server.key";
        if (!made) {
            std::printf("tls: %s could not make a certificate; skipped\n", script.c_str());
        } else {
            std::printf("\nTCP viewers over TLS (rtsps://, TLS on the RTSP port, RTP interleaved):\n");
            int ours = 0, theirs = 0;
            for (const int count : tls) {
                const Point p = Measure(s, Kind::ours, count, true, true);
                PrintPoint("tarpon+tls", true, p);
                if (Served(p, count)) ours = std::max(ours, count);
                if (!s.peer.empty()) {
                    const Point g = Measure(s, Kind::peer, count, true, true);
                    PrintPoint("gst+tls", true, g);
                    if (Served(g, count)) theirs = std::max(theirs, count);
                }
            }
            std::string line =
                "tls capacity (every viewer >= 99.9 % of fed frames, pace >= 0.95): tarpon " + std::to_string(ours);
            if (!s.peer.empty()) line += ", gstreamer " + std::to_string(theirs);
            capacities.push_back(line);
            for (const char* f : {"ca.pem", "ca.key", "server.pem", "server.key", "chain.pem"})
                unlink((std::string(folder) + "/" + f).c_str());
            rmdir(folder);
        }
    }
    for (const std::string& c : capacities) std::printf("%s\n", c.c_str());
    std::printf(
        "(pace: frames fed in the window over 30 per second; cores, RSS and fds: the server process\n"
        " alone, over and at the end of the window; us/pkt: its CPU over the RTP packets its viewers\n"
        " received; wait: its threads' time runnable but not running, in cores (the machine's load);\n"
        " swarm: the viewers' own CPU in cores, busy: their busiest thread's share of a core (near 1:\n"
        " the swarm, not the server, is short); load: 1-minute average; setup s: from the first viewer's\n"
        " connection to the last one's PLAY answer)\n");
    return 0;
}
