// tarpon-serve: publishes a media file (or standard input) as a live RTSP
// stream through Tarpon's public interfaces, the way a host application does.
//
// One thread, the main one, makes every call into the library, AddFrame
// included; the library's loop thread calls back only into ViewerReporter.
// SIGINT and SIGTERM set a flag that the main thread looks at between
// packets, while it sleeps and while it waits for input.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <tarpon/ComPtr.h>
#include <tarpon/HostString.h>
#include <tarpon/Tarpon.h>

#include "DescriptorBudget.h"
#include "HeapTrimmer.h"
#include "InputRestart.h"
#include "MediaInput.h"
#include "PushReporter.h"
#include "RealTimePacer.h"
#include "ServeOptions.h"
#include "StatusLine.h"
#include "StreamAddresses.h"
#include "TimestampClock.h"
#include "ToolVersion.h"
#include "TrackFeeder.h"
#include "ViewerReporter.h"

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
// How long the server stays up after the stream's end was told (RTCP BYE), so
// that players that stop on it get their TEARDOWN answered.
constexpr int64_t kGoodbyeUs = 300000;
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
        case E_NOTIMPL:
            return std::string(text) + ", not implemented in this build of the library";
        case E_OUTOFMEMORY:
            return std::string(text) + ", out of memory";
        case E_INVALIDARG:
            return std::string(text) + ", invalid argument";
        case TARPON_E_NOT_RUNNING:
            return std::string(text) + ", the manager's loop is not running";
        default:
            return text;
    }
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

// The bounds on half-sent requests and on connections per address.
void LimitRequests(IServer* server, const ServeOptions& options) {
    if (options.requestTimeoutMs == 0 && options.maxPerAddress == 0) return;
    ComPtr<IServerRequestLimits> limits;
    HRESULT hr = server->QueryInterface(IServerRequestLimits::iid, limits.ReceiveVoid());
    if (SUCCEEDED(hr) && options.requestTimeoutMs != 0) hr = limits->put_RequestTimeout(options.requestTimeoutMs);
    if (SUCCEEDED(hr) && options.maxPerAddress != 0) hr = limits->put_MaxConnectionsPerAddress(options.maxPerAddress);
    if (FAILED(hr)) Fail("cannot set the request bounds (" + HrText(hr) + ")");
}

// The loop threads that carry the viewers (0: one per core); how many run.
uint32_t SpreadViewers(IServer* server, uint32_t loops) {
    ComPtr<IServerLoops> spread;
    HRESULT hr = server->QueryInterface(IServerLoops::iid, spread.ReceiveVoid());
    if (SUCCEEDED(hr)) hr = spread->SetLoopCount(loops);
    ULONG running = 1;
    if (SUCCEEDED(hr)) hr = spread->GetLoopCount(&running);
    if (FAILED(hr)) Fail("cannot serve on " + std::to_string(loops) + " loop threads (" + HrText(hr) + ")");
    return SUCCEEDED(hr) ? uint32_t(running) : 1;
}

// Counts the input packets that reached their track whole; an input that
// opened but gave none has nothing a viewer could watch.
class WholePacketCount {
public:
    template <typename Feeder>
    void Before(const Feeder& feeder) {
        mMalformedBefore = feeder.PacketsMalformed();
    }
    template <typename Feeder>
    void After(const Feeder& feeder, HRESULT hr) {
        if (SUCCEEDED(hr) && feeder.PacketsMalformed() == mMalformedBefore) ++mWhole;
    }
    bool None() const { return mWhole == 0; }

private:
    uint64_t mMalformedBefore = 0;
    uint64_t mWhole = 0;
};

// Everything the library handed us, released in the order the library wants:
// the server before the stream it serves, the stream before its tracks, the
// user table after the server made with it, and the manager last of all.
struct Published {
    ComPtr<IManager> manager;
    bool running = false;
    ComPtr<IUserAuthenticationDatabase> users;
    ComPtr<IServer> server;
    ComPtr<IServerPush> push;
    ComPtr<IServerMediaSession> session;
    std::vector<ComPtr<IServerMediaSubsession>> tracks;  // parallel to the feeders that have one
    ComPtr<ViewerReporter> reporter;                     // also registered with the session

    ~Published() {
        if (session) session->SetCallback(nullptr);
        if (push) push->SetPushCallback(nullptr);
        push.Reset();
        server.Reset();
        session.Reset();
        tracks.clear();
        users.Reset();
        if (manager && running) manager->Stop();
        manager.Reset();
    }
};

// One feeder per input stream, null where the stream is skipped (said why);
// trackCount counts the others.
std::vector<std::unique_ptr<TrackFeeder>> FeedersFor(const MediaInput& input, unsigned& trackCount) {
    std::vector<std::unique_ptr<TrackFeeder>> feeders;
    trackCount = 0;
    AVFormatContext* format = input.Format();
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        std::string reason;
        auto feeder = TrackFeeder::ForStream(format->streams[i], trackCount, reason);
        if (!feeder)
            Fail("skipping stream #" + std::to_string(i) + " of " + input.DisplayName() + ": " + reason);
        else
            ++trackCount;
        feeders.push_back(std::move(feeder));
    }
    return feeders;
}

// Makes and runs the manager, then the user table of --user.  Says what went
// wrong and returns false when one cannot be had.
bool StartManager(const ServeOptions& options, Published& pub) {
    {
        ComPtr<IClassFactory> factory;
        HRESULT hr = DllGetClassObject(CLSID_Manager, IClassFactory::iid, factory.ReceiveVoid());
        if (SUCCEEDED(hr)) hr = factory->CreateInstance(nullptr, IManager::iid, pub.manager.ReceiveVoid());
        if (FAILED(hr)) {
            Fail("cannot create the Tarpon manager (" + HrText(hr) + ")");
            return false;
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
        return false;
    }
    pub.running = true;

    if (!options.users.empty()) {
        HostString realm = options.realmGiven ? HostString(options.realm) : HostString();
        hr = pub.manager->CreateUserAuthenticationDatabase(realm.Get(), pub.users.Receive());
        for (const UserRecord& user : options.users) {
            if (FAILED(hr)) break;
            HostString name(user.name), password(user.password);
            hr = pub.users->AddUserRecord(name.Get(), password.Get());
            if (SUCCEEDED(hr) && user.mayPublish) {
                ComPtr<IUserPublishRights> rights;
                hr = pub.users->QueryInterface(IUserPublishRights::iid, rights.ReceiveVoid());
                if (SUCCEEDED(hr)) hr = rights->SetPublishRight(name.Get(), VARIANT_TRUE);
            }
        }
        if (FAILED(hr)) {
            Fail("cannot set up the user table for --user (" + HrText(hr) + ")");
            return false;
        }
    }
    return true;
}

// Serves rtsps:// as --tls-cert, --tls-key, --tls-port and --tls-only say.
bool StartTls(const ServeOptions& options, IServer* server) {
    ComPtr<IServerTls> tls;
    HRESULT hr = server->QueryInterface(IServerTls::iid, tls.ReceiveVoid());
    if (SUCCEEDED(hr))
        hr = tls->SetCertificateFiles(HostString(options.tlsCert).Get(), HostString(options.tlsKey).Get());
    if (hr == TARPON_E_TLS_BAD_CERTIFICATE || hr == TARPON_E_TLS_BAD_KEY) {
        Fail(hr == TARPON_E_TLS_BAD_CERTIFICATE
                 ? "--tls-cert " + options.tlsCert + " holds no usable PEM certificate (see the line above)"
                 : "--tls-key " + options.tlsKey +
                       " is no unencrypted PEM private key of that certificate (see the line above)");
        return false;
    }
    const bool onRtspPort = options.tlsPort == options.port;
    const LONG flags = (options.tlsOnly ? TARPON_TLS_ONLY : 0) | (options.srtp ? TARPON_TLS_SRTP : 0);
    if (SUCCEEDED(hr)) hr = tls->EnableTls(onRtspPort ? 0 : options.tlsPort, flags);
    if (FAILED(hr)) {
        Fail("cannot serve rtsps:// on port " + std::to_string(options.tlsPort) + " (" + HrText(hr) +
             "); choose another one with --tls-port N");
        return false;
    }
    return true;
}

// Makes the RTSP server on --port (and the tunnel on --http-port), its
// connections capped to what trackCount tracks leave descriptors for.  Says
// what went wrong and returns false when a port cannot be had.
bool StartServer(const ServeOptions& options, unsigned trackCount, Published& pub) {
    HRESULT hr = S_OK;
    std::string portProblem = PortProblem(options.port);
    if (portProblem.empty()) {
        hr = pub.manager->CreateServer(options.port, pub.users.Get(), kReclamationSeconds, pub.server.Receive());
        if (hr == E_INVALIDARG) portProblem = "cannot be opened";
    }
    if (!portProblem.empty()) {
        Fail("cannot serve on port " + std::to_string(options.port) + ": it " + portProblem +
             "; choose another one with --port N");
        return false;
    }
    if (FAILED(hr)) {
        Fail("cannot create the RTSP server (" + HrText(hr) + ")");
        return false;
    }
    LimitRequests(pub.server.Get(), options);
    const uint32_t loops = SpreadViewers(pub.server.Get(), options.loops);
    LimitViewers(pub.server.Get(),
        options.maxViewers != 0 ? options.maxViewers : ViewersWithinDescriptors(gDescriptorLimit, trackCount, loops));
    if (options.httpPort != 0) {
        std::string httpProblem = PortProblem(options.httpPort);
        if (httpProblem.empty()) {
            VARIANT_BOOL opened = VARIANT_FALSE;
            hr = pub.server->SetupRTSPOverHTTP(options.httpPort, &opened);
            if (FAILED(hr))
                httpProblem = "could not be set up (" + HrText(hr) + ")";
            else if (opened == VARIANT_FALSE)
                httpProblem = "cannot be opened";
        }
        if (!httpProblem.empty()) {
            Fail("cannot accept RTSP over HTTP on port " + std::to_string(options.httpPort) + ": it " + httpProblem +
                 "; choose another one with --http-port N");
            return false;
        }
    }
    return options.tlsCert.empty() || StartTls(options, pub.server.Get());
}

// Accepts pushed streams on the server and serves each under its name (the
// reporter prints one line per pusher).  Says what went wrong and returns
// false when the library cannot.
bool AcceptPushes(const ServeOptions& options, Published& pub) {
    HRESULT hr = pub.server->QueryInterface(IServerPush::iid, pub.push.ReceiveVoid());
    if (SUCCEEDED(hr)) hr = pub.push->put_PushOptions(TARPON_PUSH_ACCEPT | TARPON_PUSH_REPUBLISH);
    if (SUCCEEDED(hr)) {
        auto reporter = ComPtr<PushReporter>::Attach(new PushReporter(options.port));
        hr = pub.push->SetPushCallback(reporter.Get());
    }
    if (FAILED(hr)) {
        Fail("cannot accept pushed streams (" + HrText(hr) + ")");
        return false;
    }
    std::fprintf(stderr, "tarpon-serve: accepting pushed streams on rtsp://127.0.0.1:%u/NAME%s\n",
        unsigned(options.port), options.users.empty() ? "" : " from users with :publish");
    return true;
}

// Serves pushed streams alone until a stop signal comes.
int ServePushes(const ServeOptions& options) {
    Published pub;
    if (!StartManager(options, pub) || !StartServer(options, 1, pub) || !AcceptPushes(options, pub)) {
        return kExitInputOrServer;
    }
    HeapTrimmer trimmer;
    while (gStop == 0) {
        RealTimePacer::SleepFor(1000000, &gStop);
        trimmer.Due(HeapTrimmer::Clock::now());
    }
    if (gStopSignal != 0)
        std::fprintf(stderr, "tarpon-serve: %s received; stopping\n", gStopSignal == SIGINT ? "SIGINT" : "SIGTERM");
    return 0;
}

// Makes the stream with one track per feeder and publishes it.  trackOf
// gets each feeder's track (borrowed from pub.tracks), described the tracks
// for the user.  Says what went wrong and returns false when it cannot.
bool PublishStream(const ServeOptions& options, const std::vector<std::unique_ptr<TrackFeeder>>& feeders,
    Published& pub, std::vector<IServerMediaSubsession*>& trackOf, std::string& described) {
    {
        const std::string base =
            options.input == "-" ? std::string("standard input") : options.input.substr(options.input.rfind('/') + 1);
        HostString name(options.streamName), info("Served by tarpon-serve"), description(base);
        const HRESULT hr =
            pub.manager->CreateServerMediaSession(name.Get(), info.Get(), description.Get(), pub.session.Receive());
        if (FAILED(hr)) {
            Fail("cannot create the stream '" + options.streamName + "' (" + HrText(hr) + ")");
            return false;
        }
    }
    trackOf.assign(feeders.size(), nullptr);
    for (size_t i = 0; i < feeders.size(); ++i) {
        if (!feeders[i]) continue;
        ComPtr<IServerMediaSubsession> track;
        HRESULT hr = feeders[i]->CreateTrack(pub.manager.Get(), options.maxQueued, track);
        if (SUCCEEDED(hr) && options.startAtOldest) {
            ComPtr<IServerMediaSubsessionStart> start;
            hr = track->QueryInterface(IServerMediaSubsessionStart::iid, reinterpret_cast<void**>(start.Receive()));
            if (SUCCEEDED(hr)) hr = start->put_StartMode(TARPON_START_OLDEST);
        }
        if (SUCCEEDED(hr)) hr = pub.session->AddSubsession(track.Get());
        if (FAILED(hr)) {
            Fail("cannot create the " + feeders[i]->Description() + " track for stream #" + std::to_string(i) + " (" +
                 HrText(hr) + ")");
            return false;
        }
        trackOf[i] = track.Get();
        pub.tracks.push_back(std::move(track));
        described += (described.empty() ? "" : ", ") + feeders[i]->Description();
    }
    pub.reporter = ComPtr<ViewerReporter>::Attach(new ViewerReporter());
    pub.session->SetCallback(pub.reporter.Get());
    const HRESULT hr = pub.server->AddServerMediaSession(pub.session.Get());
    if (FAILED(hr)) {
        Fail("cannot publish the stream '" + options.streamName + "' (" + HrText(hr) + ")");
        return false;
    }
    return true;
}

// The stream's URLs on standard output, for players and scripts, and what is
// served on standard error, for the user.
void Announce(const ServeOptions& options, const MediaInput& input, const std::string& described) {
    const bool tls = !options.tlsCert.empty();
    if (!tls || (!options.tlsOnly && options.tlsPort != options.port)) {
        for (const std::string& url : StreamUrls(options.port, options.streamName)) std::printf("%s\n", url.c_str());
    }
    if (tls) {
        for (const std::string& url : StreamUrls(options.tlsPort, options.streamName))
            std::printf("rtsps%s\n", url.c_str() + 4);
    }
    std::fflush(stdout);
    std::fprintf(stderr, "tarpon-serve: serving %s as %s%s\n", input.DisplayName().c_str(), described.c_str(),
        options.loop ? ", looping" : "");
    if (options.httpPort != 0)
        std::fprintf(stderr,
            "tarpon-serve: RTSP over HTTP on port %u (e.g. ffmpeg -rtsp_transport http -i "
            "rtsp://127.0.0.1:%u/%s)\n",
            unsigned(options.httpPort), unsigned(options.httpPort), options.streamName.c_str());
}

// Feeds the input's packets to their tracks (trackOf, borrowed) at the pace
// of their timestamps until the input ends (and, under --loop, again and
// again) or a stop signal comes.  Returns the exit status.
int FeedUntilEnd(const ServeOptions& options, MediaInput& input,
    const std::vector<std::unique_ptr<TrackFeeder>>& feeders, const std::vector<IServerMediaSubsession*>& trackOf,
    const ViewerReporter& viewers) {
    RealTimePacer pacer;
    StatusLine statusLine(options.statusSeconds);
    HeapTrimmer trimmer;
    TimestampClock clock(feeders.size());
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
                RealTimePacer::SleepFor(kLingerUs, &gStop);
                break;
            }
            if (!clock.StartNextPass()) {
                Fail(input.DisplayName() + " gave no timed packets to loop over; stopping");
                status = kExitInputOrServer;
                break;
            }
            std::string message;
            const Restart restart = RestartInput(input, &gStop, &Fail, message);
            if (restart == Restart::kStarted) continue;
            if (restart == Restart::kFailed) {
                Fail(message);
                status = kExitInputOrServer;
            }
            break;
        }

        const unsigned index = unsigned(packet->stream_index);
        if (index >= feeders.size() || !feeders[index] || packet->size <= 0) {
            av_packet_unref(packet);
            continue;
        }
        const TimestampClock::Times at = clock.Place(index, input.Format()->streams[index], *packet);
        if (!pacer.WaitUntilDue(at.decodeUs, &gStop)) {
            av_packet_unref(packet);
            break;
        }
        served.Before(*feeders[index]);
        const HRESULT hr = feeders[index]->Feed(trackOf[index], *packet, pacer.OffsetFromNow100ns(at.presentationUs));
        served.After(*feeders[index], hr);
        if (SUCCEEDED(hr)) statusLine.Fed(uint64_t(packet->size));
        const std::string line = statusLine.Due(StatusLine::Clock::now(), viewers.Viewers());
        if (!line.empty()) std::fputs(line.c_str(), stderr);
        trimmer.Due(HeapTrimmer::Clock::now());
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
    return status;
}

int Serve(const ServeOptions& options) {
    if (options.input.empty()) return ServePushes(options);
    MediaInput input(options.input, &gStop);
    std::string error;
    if (!input.Open(error)) {
        if (gStop != 0) return 0;
        Fail(error);
        return kExitInputOrServer;
    }
    unsigned trackCount = 0;
    const std::vector<std::unique_ptr<TrackFeeder>> feeders = FeedersFor(input, trackCount);
    if (trackCount == 0) {
        Fail(
            input.DisplayName() + " has no stream that can be served (H.264, H.265, MPEG-4 Visual, AAC or 16-bit PCM)");
        return kExitInputOrServer;
    }

    Published pub;
    std::vector<IServerMediaSubsession*> trackOf;  // borrowed from pub.tracks
    std::string described;
    if (!StartManager(options, pub) || !StartServer(options, trackCount, pub) ||
        (options.acceptPush && !AcceptPushes(options, pub)) ||
        !PublishStream(options, feeders, pub, trackOf, described)) {
        return kExitInputOrServer;
    }
    Announce(options, input, described);

    const int status = FeedUntilEnd(options, input, feeders, trackOf, *pub.reporter.Get());
    if (gStop == 0) {
        // The input is over: releasing the stream tells its viewers so.
        trackOf.clear();
        pub.session.Reset();
        RealTimePacer::SleepFor(kGoodbyeUs, &gStop);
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
        std::fprintf(stderr, "Try 'tarpon-serve --help'.\n");
        return kExitUsage;
    }
    if (options.help) {
        std::fputs(ServeUsage().c_str(), stdout);
        return 0;
    }
    if (options.version) {
        std::fputs(ToolVersion("tarpon-serve").c_str(), stdout);
        return 0;
    }
    gDescriptorLimit = RaiseDescriptorLimit();

    struct sigaction sa {};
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
