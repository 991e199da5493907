// tarpon-serve: publishes a media file (or standard input) as a live RTSP
// stream through Tarpon's public interfaces, the way a host application does.
//
// One thread, the main one, makes every call into the library, AddFrame
// included; the library's loop thread calls back only into ViewerReporter.
// SIGINT and SIGTERM set a flag that the main thread looks at between
// packets, while it sleeps and while it waits for input.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "DescriptorBudget.h"
#include "MediaInput.h"
#include "RealTimePacer.h"
#include "ServeOptions.h"
#include "TrackFeeder.h"
#include "ViewerReporter.h"
#include <tarpon/ComPtr.h>
#include <tarpon/HostString.h>
#include <tarpon/Tarpon.h>

extern "C" {
#include <libavutil/log.h>
}

using tarpon::ComPtr;
using tarpon::HostString;
using namespace tarpon_tools;

namespace {

constexpr int kExitInputOrServer = 1;
constexpr int kExitUsage = 2;
// How long a finished input keeps being served, so that viewers get its last
// frames before the server goes away.
constexpr int64_t kLingerUs = 1000000;
// Seconds of silence after which the library may drop a viewer.
constexpr ULONG kReclamationSeconds = 65;

volatile sig_atomic_t gStop = 0;
volatile sig_atomic_t gStopSignal = 0;

void OnStopSignal(int signal) {
    gStopSignal = signal;
    gStop = 1;
}

// The soft descriptor limit after main() raised it.
uint64_t gDescriptorLimit = 1024;

void Fail(const std::string& message) { std::fprintf(stderr, "tarpon-serve: %s\n", message.c_str()); }

std::string HrText(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", unsigned(hr));
    switch (hr) {
        case E_NOTIMPL: return std::string(text) + ", not implemented in this build of the library";
        case E_OUTOFMEMORY: return std::string(text) + ", out of memory";
        case E_INVALIDARG: return std::string(text) + ", invalid argument";
        case TARPON_E_NOT_RUNNING: return std::string(text) + ", the manager's loop is not running";
        default: return text;
    }
}

// Why an IPv4 listener cannot have port, or "" when it can: tried with the
// same bind the library makes.  The library may still open the port on IPv6
// alone, which IPv4 players would not reach, so the tool checks first.
std::string PortProblem(uint16_t port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return std::string("cannot be tried: ") + std::strerror(errno);
    const int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    const int rc = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    const int err = errno;
    close(s);
    if (rc == 0) return "";
    if (err == EADDRINUSE) return "is already in use by another program";
    if (err == EACCES) return "needs privileges that this process lacks (ports below 1024 do)";
    return std::string("cannot be opened: ") + std::strerror(err);
}

std::vector<std::string> StreamUrls(uint16_t port, const std::string& name) {
    const std::string suffix = (port == 554 ? std::string() : ":" + std::to_string(port)) + "/" + name;
    std::vector<std::string> urls{"rtsp://127.0.0.1" + suffix};
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
            if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
            const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
            if ((ntohl(a->sin_addr.s_addr) >> 24) == 127) continue;
            char text[INET_ADDRSTRLEN] = {0};
            inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
            const std::string url = std::string("rtsp://") + text + suffix;
            bool known = false;
            for (const auto& u : urls) known = known || u == url;
            if (!known) urls.push_back(url);
        }
        freeifaddrs(list);
    }
    return urls;
}

void DiscardLibraryLine(void*, const char*) {}

// Caps the server's connections so that a flood of idle ones cannot take the
// descriptors that served viewers and the input need.  Says why when the
// library has no such limit (the server then still serves).
void LimitViewers(IServer* server, uint32_t maxViewers) {
    ComPtr<IServerConnectionLimit> limit;
    HRESULT hr = server->QueryInterface(IServerConnectionLimit::iid, limit.ReceiveVoid());
    if (SUCCEEDED(hr)) hr = limit->put_MaxConnections(maxViewers);
    if (FAILED(hr)) Fail("cannot limit the viewers to " + std::to_string(maxViewers) + " (" + HrText(hr) + ")");
}

// Opens the input again for --loop.  Descriptors taken by a burst of
// connections come back as they close, so a failure is retried for a few
// seconds before the tool gives up.
bool ReopenInput(MediaInput& input, std::string& error) {
    constexpr int kAttempts = 20;
    for (int attempt = 0; attempt < kAttempts && gStop == 0; ++attempt) {
        if (input.Open(error)) return true;
        if (attempt == 0) Fail("starting " + input.DisplayName() + " again failed: " + error + "; trying again");
        RealTimePacer::SleepUntil(RealTimePacer::NowUs() + 250000, &gStop);
    }
    return false;
}

// True when no track took a single frame: the input opened but held nothing
// that could be served.
// Counts the input packets that reached their track whole; an input that
// opened but gave none has nothing a viewer could watch.
class WholePacketCount {
public:
    template <typename Feeder>
    void Before(const Feeder& feeder) { mMalformedBefore = feeder.PacketsMalformed(); }
    template <typename Feeder>
    void After(const Feeder& feeder, HRESULT hr) {
        if (SUCCEEDED(hr) && feeder.PacketsMalformed() == mMalformedBefore) ++mWhole;
    }
    bool None() const { return mWhole == 0; }

private:
    uint64_t mMalformedBefore = 0;
    uint64_t mWhole = 0;
};

// Timestamps of one stream across the passes of a looping input.
struct StreamClock {
    int64_t lastDtsUs = AV_NOPTS_VALUE;
    int64_t lastDeltaUs = 0;  // spacing of the last two packets, for packets without duration
    int64_t nextDtsUs = 0;    // where a packet without timestamps goes
};

// The frame spacing that a video stream announces, for packets that carry
// neither timestamps nor durations; 0 when it announces none.
int64_t FrameIntervalUs(const AVStream* stream) {
    AVRational rate = stream->avg_frame_rate;
    if (rate.num <= 0 || rate.den <= 0) rate = stream->r_frame_rate;
    if (rate.num <= 0 || rate.den <= 0) return 0;
    return av_rescale(1000000, rate.den, rate.num);
}

// Everything the library handed us, released in the order the library wants:
// the server before the stream it serves, the stream before its tracks, the
// user table after the server made with it, and the manager last of all.
struct Published {
    ComPtr<IManager> manager;
    bool running = false;
    ComPtr<IUserAuthenticationDatabase> users;
    ComPtr<IServer> server;
    ComPtr<IServerMediaSession> session;
    std::vector<ComPtr<IServerMediaSubsession>> tracks;  // parallel to the feeders that have one

    ~Published() {
        if (session) session->SetCallback(nullptr);
        server.Reset();
        session.Reset();
        tracks.clear();
        users.Reset();
        if (manager && running) manager->Stop();
        manager.Reset();
    }
};

int Serve(const ServeOptions& options) {
    MediaInput input(options.input, &gStop);
    std::string error;
    if (!input.Open(error)) {
        if (gStop != 0) return 0;
        Fail(error);
        return kExitInputOrServer;
    }

    // One feeder per input stream; null where the stream is skipped.
    std::vector<std::unique_ptr<TrackFeeder>> feeders;
    unsigned trackCount = 0;
    AVFormatContext* format = input.Format();
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        std::string reason;
        auto feeder = TrackFeeder::ForStream(format->streams[i], trackCount, reason);
        if (!feeder) Fail("skipping stream #" + std::to_string(i) + " of " + input.DisplayName() + ": " + reason);
        else ++trackCount;
        feeders.push_back(std::move(feeder));
    }
    if (trackCount == 0) {
        Fail(input.DisplayName() + " has no stream that can be served (H.264, MPEG-4 Visual, AAC or 16-bit PCM)");
        return kExitInputOrServer;
    }

    Published pub;
    {
        ComPtr<IClassFactory> factory;
        HRESULT hr = DllGetClassObject(CLSID_Manager, IClassFactory::iid, factory.ReceiveVoid());
        if (SUCCEEDED(hr)) hr = factory->CreateInstance(nullptr, IManager::iid, pub.manager.ReceiveVoid());
        if (FAILED(hr)) {
            Fail("cannot create the Tarpon manager (" + HrText(hr) + ")");
            return kExitInputOrServer;
        }
    }
    // The loop thread inherits this mask, so stop signals always reach the
    // main thread and interrupt its sleeps.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    HRESULT hr = pub.manager->Run();
    pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
    if (FAILED(hr)) {
        Fail("cannot start the Tarpon manager (" + HrText(hr) + ")");
        return kExitInputOrServer;
    }
    pub.running = true;

    if (!options.users.empty()) {
        HostString realm = options.realmGiven ? HostString(options.realm) : HostString();
        hr = pub.manager->CreateUserAuthenticationDatabase(realm.Get(), pub.users.Receive());
        for (const UserRecord& user : options.users) {
            if (FAILED(hr)) break;
            HostString name(user.name), password(user.password);
            hr = pub.users->AddUserRecord(name.Get(), password.Get());
        }
        if (FAILED(hr)) {
            Fail("cannot set up the user table for --user (" + HrText(hr) + ")");
            return kExitInputOrServer;
        }
    }

    std::string portProblem = PortProblem(options.port);
    if (portProblem.empty()) {
        hr = pub.manager->CreateServer(options.port, pub.users.Get(), kReclamationSeconds, pub.server.Receive());
        if (hr == E_INVALIDARG) portProblem = "cannot be opened";
    }
    if (!portProblem.empty()) {
        Fail("cannot serve on port " + std::to_string(options.port) + ": it " + portProblem +
             "; choose another one with --port N");
        return kExitInputOrServer;
    }
    LimitViewers(pub.server.Get(), options.maxViewers != 0 ? options.maxViewers
                                                           : ViewersWithinDescriptors(gDescriptorLimit, trackCount));
    if (FAILED(hr)) {
        Fail("cannot create the RTSP server (" + HrText(hr) + ")");
        return kExitInputOrServer;
    }
    if (options.httpPort != 0) {
        std::string httpProblem = PortProblem(options.httpPort);
        if (httpProblem.empty()) {
            VARIANT_BOOL opened = VARIANT_FALSE;
            hr = pub.server->SetupRTSPOverHTTP(options.httpPort, &opened);
            if (FAILED(hr)) httpProblem = "could not be set up (" + HrText(hr) + ")";
            else if (opened == VARIANT_FALSE) httpProblem = "cannot be opened";
        }
        if (!httpProblem.empty()) {
            Fail("cannot accept RTSP over HTTP on port " + std::to_string(options.httpPort) + ": it " + httpProblem +
                 "; choose another one with --http-port N");
            return kExitInputOrServer;
        }
    }

    {
        const std::string base = options.input == "-" ? std::string("standard input")
                                                      : options.input.substr(options.input.rfind('/') + 1);
        HostString name(options.streamName), info("Served by tarpon-serve"), description(base);
        hr = pub.manager->CreateServerMediaSession(name.Get(), info.Get(), description.Get(), pub.session.Receive());
        if (FAILED(hr)) {
            Fail("cannot create the stream '" + options.streamName + "' (" + HrText(hr) + ")");
            return kExitInputOrServer;
        }
    }
    std::vector<IServerMediaSubsession*> trackOf(feeders.size(), nullptr);  // borrowed from pub.tracks
    std::string described;
    for (size_t i = 0; i < feeders.size(); ++i) {
        if (!feeders[i]) continue;
        ComPtr<IServerMediaSubsession> track;
        hr = feeders[i]->CreateTrack(pub.manager.Get(), options.maxQueued, track);
        if (SUCCEEDED(hr)) hr = pub.session->AddSubsession(track.Get());
        if (FAILED(hr)) {
            Fail("cannot create the " + feeders[i]->Description() + " track for stream #" + std::to_string(i) + " (" +
                 HrText(hr) + ")");
            return kExitInputOrServer;
        }
        trackOf[i] = track.Get();
        pub.tracks.push_back(std::move(track));
        described += (described.empty() ? "" : ", ") + feeders[i]->Description();
    }
    {
        ComPtr<ViewerReporter> reporter(new ViewerReporter());
        pub.session->SetCallback(reporter.Get());
    }
    hr = pub.server->AddServerMediaSession(pub.session.Get());
    if (FAILED(hr)) {
        Fail("cannot publish the stream '" + options.streamName + "' (" + HrText(hr) + ")");
        return kExitInputOrServer;
    }

    for (const std::string& url : StreamUrls(options.port, options.streamName)) std::printf("%s\n", url.c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "tarpon-serve: serving %s as %s%s\n", input.DisplayName().c_str(), described.c_str(),
                 options.loop ? ", looping" : "");
    if (options.httpPort != 0)
        std::fprintf(stderr,
                     "tarpon-serve: RTSP over HTTP on port %u (e.g. ffmpeg -rtsp_transport http -i "
                     "rtsp://127.0.0.1:%u/%s)\n",
                     unsigned(options.httpPort), unsigned(options.httpPort), options.streamName.c_str());

    RealTimePacer pacer;
    std::vector<StreamClock> clocks(feeders.size());
    int64_t loopOffsetUs = 0;
    int64_t passFirstUs = AV_NOPTS_VALUE;
    int64_t passEndUs = AV_NOPTS_VALUE;
    uint64_t passPackets = 0;
    AVPacket* packet = av_packet_alloc();
    if (packet == nullptr) {
        Fail("out of memory");
        return kExitInputOrServer;
    }
    int status = 0;
    WholePacketCount served;
    for (;;) {
        const int rc = input.Read(packet);
        if (rc == AVERROR_EXIT || gStop != 0) break;
        if (rc < 0) {
            if (rc != AVERROR_EOF) {
                Fail("reading " + input.DisplayName() + " failed: " + AvErrorText(rc) + "; stopping");
                status = kExitInputOrServer;
                break;
            }
            if (!options.loop) {
                std::fprintf(stderr, "tarpon-serve: end of %s; stopping (--loop serves it again and again)\n",
                             input.DisplayName().c_str());
                RealTimePacer::SleepUntil(RealTimePacer::NowUs() + kLingerUs, &gStop);
                break;
            }
            if (passPackets == 0 || passEndUs == AV_NOPTS_VALUE || passEndUs <= passFirstUs) {
                Fail(input.DisplayName() + " gave no timed packets to loop over; stopping");
                status = kExitInputOrServer;
                break;
            }
            // The next pass continues the timeline where this one ended.
            loopOffsetUs += passEndUs - passFirstUs;
            clocks.assign(feeders.size(), StreamClock{});
            passFirstUs = passEndUs = AV_NOPTS_VALUE;
            passPackets = 0;
            const unsigned streams = input.Format()->nb_streams;
            if (!ReopenInput(input, error)) {
                if (gStop != 0) break;
                Fail("starting " + input.DisplayName() + " again failed: " + error);
                status = kExitInputOrServer;
                break;
            }
            if (input.Format()->nb_streams != streams) {
                Fail(input.DisplayName() + " changed while being served; stopping");
                status = kExitInputOrServer;
                break;
            }
            continue;
        }

        const unsigned index = unsigned(packet->stream_index);
        if (index >= feeders.size() || !feeders[index] || packet->size <= 0) {
            av_packet_unref(packet);
            continue;
        }
        const AVStream* stream = input.Format()->streams[index];
        const AVRational tb = stream->time_base;
        StreamClock& clock = clocks[index];
        const int64_t dts = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
        const int64_t pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
        int64_t dtsUs, ptsUs;
        if (dts == AV_NOPTS_VALUE) {
            // Raw streams (an Annex B .h264) have durations but no
            // timestamps: each packet follows the previous one of its stream.
            dtsUs = ptsUs = clock.nextDtsUs;
        } else {
            dtsUs = av_rescale_q(dts, tb, AVRational{1, 1000000});
            ptsUs = av_rescale_q(pts, tb, AVRational{1, 1000000});
        }
        if (clock.lastDtsUs != AV_NOPTS_VALUE && dtsUs > clock.lastDtsUs) clock.lastDeltaUs = dtsUs - clock.lastDtsUs;
        clock.lastDtsUs = dtsUs;
        int64_t durationUs = packet->duration > 0 ? av_rescale_q(packet->duration, tb, AVRational{1, 1000000}) : 0;
        if (durationUs <= 0) durationUs = clock.lastDeltaUs > 0 ? clock.lastDeltaUs : FrameIntervalUs(stream);
        clock.nextDtsUs = dtsUs + durationUs;
        const int64_t first = std::min(dtsUs, ptsUs);
        const int64_t end = std::max(dtsUs, ptsUs) + durationUs;
        if (passFirstUs == AV_NOPTS_VALUE || first < passFirstUs) passFirstUs = first;
        if (passEndUs == AV_NOPTS_VALUE || end > passEndUs) passEndUs = end;
        ++passPackets;

        if (!RealTimePacer::SleepUntil(pacer.DueAt(dtsUs + loopOffsetUs), &gStop)) {
            av_packet_unref(packet);
            break;
        }
        served.Before(*feeders[index]);
        hr = feeders[index]->Feed(trackOf[index], *packet, pacer.OffsetFromNow100ns(ptsUs + loopOffsetUs));
        served.After(*feeders[index], hr);
        av_packet_unref(packet);
        if (FAILED(hr)) {
            Fail("feeding the " + feeders[index]->Description() + " track failed (" + HrText(hr) + "); stopping");
            status = kExitInputOrServer;
            break;
        }
    }
    av_packet_free(&packet);
    for (size_t i = 0; i < feeders.size(); ++i) {
        if (feeders[i] && feeders[i]->PacketsMalformed() != 0)
            Fail("stream #" + std::to_string(i) + ": " + std::to_string(feeders[i]->PacketsMalformed()) +
                 " malformed packets were sent only in part or not at all");
    }
    if (status == 0 && gStop == 0 && served.None()) {
        Fail(input.DisplayName() + " ended without giving one frame to serve; it may be damaged or cut short");
        status = kExitInputOrServer;
    }
    if (gStop != 0 && gStopSignal != 0)
        std::fprintf(stderr, "tarpon-serve: %s received; stopping\n", gStopSignal == SIGINT ? "SIGINT" : "SIGTERM");
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    ServeOptions options;
    std::string error;
    const bool parsed = ParseServeOptions(argc, argv, options, error);
    HidePasswordsInArguments(argc, argv);
    if (!parsed) {
        Fail(error);
        return kExitUsage;
    }
    if (options.help) {
        std::fputs(ServeUsage().c_str(), stdout);
        return 0;
    }
    gDescriptorLimit = RaiseDescriptorLimit();

    struct sigaction sa{};
    sa.sa_handler = &OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a signal ends a sleep or a wait at once
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    if (!options.verbose) {
        TarponSetDebugSink(&DiscardLibraryLine, nullptr);
        av_log_set_level(AV_LOG_ERROR);
    }
    int status = kExitInputOrServer;
    try {
        status = Serve(options);
    } catch (const std::bad_alloc&) {
        Fail("out of memory");
    }
    TarponSetDebugSink(nullptr, nullptr);
    return status;
}
