// tarpon-play: plays an RTSP stream through the Tarpon module's public
// interfaces (include/tarpon/Tarpon.h) and optionally writes every track to a file.
// See --help.  The main thread makes every interface call; the frames arrive
// on the module's loop thread, in TrackReceiver; SIGINT and SIGTERM are
// taken by the Interruption thread.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <tarpon/ComPtr.h>
#include <tarpon/HostObject.h>
#include <tarpon/HostString.h>
#include <tarpon/Tarpon.h>

#include "PlayOptions.h"
#include "ToolVersion.h"
#include "TrackWriter.h"

using namespace tarpon_play;
using tarpon::ComPtr;
using tarpon::HostString;
using tarpon::Utf8FromBstr;

namespace {

using Clock = std::chrono::steady_clock;

std::string Hex(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", unsigned(hr));
    return text;
}

std::string Seconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", seconds);
    return text;
}

void Fail(const std::string& message) { std::fprintf(stderr, "tarpon-play: %s\n", message.c_str()); }

// What every receiver shares with the main thread.
struct Progress {
    std::mutex lock;  // guards lastFrame, writeError and endedTracks
    std::condition_variable changed;
    std::atomic<uint64_t> totalFrames{0};
    uint64_t frameLimit = 0;  // 0: none
    Clock::time_point lastFrame{};
    std::string writeError;
    size_t endedTracks = 0;
    std::atomic<bool> interrupted{false};
    // Set when receiving is over: later frames are not counted.
    std::atomic<bool> frozen{false};
};

// The host callback of one track: counts its frames and writes them, and
// hears when the track ends.  Its methods run on the module's loop thread;
// the counters are read by the main thread once receiving is over.  Its
// Track owns one reference; the module holds its own while it plays it.
class TrackReceiver : public tarpon::HostObject<IMediaSubsessionCB, IMediaSubsessionEndCB> {
public:
    // Which codecs' pictures are counted: their frames are NAL units.
    enum class Pictures { None, H264, H265 };

    TrackReceiver(Progress& progress, std::unique_ptr<TrackWriter> writer, Pictures pictures)
        : mProgress(progress), mWriter(std::move(writer)), mPictures(pictures), mBuffer(4 << 20) {}

    HRESULT GetBuffer(ULONG* size, BYTE** buffer) override {
        *size = ULONG(mBuffer.size());
        *buffer = mBuffer.data();
        return S_OK;
    }

    HRESULT Receive(BYTE* buffer, ULONG frameSize, ULONG numTruncatedBytes, hyper, hyper) override {
        if (mProgress.frozen) return S_OK;
        // Frames past the limit are dropped, so the totals are exact.
        const uint64_t before = mProgress.totalFrames.fetch_add(1);
        if (mProgress.frameLimit != 0 && before >= mProgress.frameLimit) {
            mProgress.totalFrames = mProgress.frameLimit;
            return S_OK;
        }
        ++frames;
        bytes += frameSize;
        const int64_t now = Clock::now().time_since_epoch().count();
        if (firstFrameAt == 0) firstFrameAt = now;
        lastFrameAt = now;
        truncated += numTruncatedBytes;
        // A picture starts with the NAL unit of its first slice.  H.264: a
        // slice (types 1 to 5) whose first_mb_in_slice, the first bit after
        // the header, is ue(v) 0, written as a single 1 bit.  H.265: a slice
        // segment (types 0 to 9 and 16 to 21) whose
        // first_slice_segment_in_pic_flag, the first bit after the two-byte
        // header, is set.
        if (mPictures == Pictures::H264 && frameSize >= 2) {
            const unsigned type = buffer[0] & 0x1F;
            if (type >= 1 && type <= 5 && (buffer[1] & 0x80) != 0) ++pictures;
        } else if (mPictures == Pictures::H265 && frameSize >= 3) {
            const unsigned type = (buffer[0] >> 1) & 0x3F;
            if ((type <= 9 || (type >= 16 && type <= 21)) && (buffer[2] & 0x80) != 0) ++pictures;
        }
        bool writeFailed = false;
        if (mWriter && !mWriter->Write(buffer, frameSize)) writeFailed = true;
        {
            std::lock_guard<std::mutex> guard(mProgress.lock);
            mProgress.lastFrame = Clock::now();
            if (writeFailed && mProgress.writeError.empty()) mProgress.writeError = mWriter->Error();
        }
        mProgress.changed.notify_all();
        return S_OK;
    }

    HRESULT OnTrackEnded(LONG reason, BSTR) override {
        ended = reason;
        {
            std::lock_guard<std::mutex> guard(mProgress.lock);
            ++mProgress.endedTracks;
        }
        mProgress.changed.notify_all();
        return S_OK;
    }

    bool CountsPictures() const { return mPictures != Pictures::None; }
    // How the track ended, as the summary line says it ("" while it plays).
    std::string EndWord() const {
        switch (ended.load()) {
            case TARPON_TRACK_END_BYE:
                return "bye";
            case TARPON_TRACK_END_CONNECTION:
                return "closed";
            case TARPON_TRACK_END_SILENCE:
                return "silent";
            default:
                return "";
        }
    }

    std::atomic<uint64_t> frames{0};
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> truncated{0};
    std::atomic<uint64_t> pictures{0};
    std::atomic<LONG> ended{0};
    // Clock ticks of the first and the latest frame, 0 before the first.
    std::atomic<int64_t> firstFrameAt{0};
    std::atomic<int64_t> lastFrameAt{0};

private:
    Progress& mProgress;
    std::unique_ptr<TrackWriter> mWriter;
    const Pictures mPictures;
    std::vector<BYTE> mBuffer;
};

struct Track {
    ComPtr<IMediaSubsession> object;
    std::string medium;
    std::string codec;
    TrackFormat format;  // codec and fmtp parameters, as the library read them
    ComPtr<TrackReceiver> receiver;
    bool playing = false;
};

// " lost=N jitter=Xms bitrate=Ykbit/s" of a track: packets lost and the
// interarrival jitter from the library's reception statistics, the bit rate
// of the frames received between the first and the last.  Main thread,
// while the track still plays (the statistics are the session's).
std::string ReceptionWords(const Track& t) {
    char text[128];
    long long lost = 0;
    double jitterMs = 0;
    ComPtr<IMediaSubsessionStatus> status;
    tagRECEPTION_STATS stats{};
    ULONG clock = 0;
    if (SUCCEEDED(t.object->QueryInterface(IMediaSubsessionStatus::iid, status.ReceiveVoid())) &&
        SUCCEEDED(status->GetReceptionStats(&stats))) {
        lost = stats.packetsLost;
        if (SUCCEEDED(t.object->get_RTPTimestampFrequency(&clock)) && clock != 0)
            jitterMs = 1000.0 * stats.jitter / clock;
    }
    const double seconds =
        std::chrono::duration<double>(Clock::duration(t.receiver->lastFrameAt - t.receiver->firstFrameAt)).count();
    const double kbps = seconds > 0 ? 8.0 * double(t.receiver->bytes) / seconds / 1000.0 : 0.0;
    std::snprintf(text, sizeof text, " lost=%lld jitter=%.1fms bitrate=%.0fkbit/s", lost, jitterMs, kbps);
    return text;
}

// On a terminal, one line on standard error that counts the frames and
// bytes received and the bit rate of the last second, redrawn twice a second
// by a thread of its own until Stop; the summary lines then take its place.
class ProgressLine {
public:
    ProgressLine(const Progress& progress, const std::vector<Track>& tracks, bool shown)
        : mProgress(progress), mTracks(tracks) {
        if (shown) mThread = std::thread([this] { Run(); });
    }
    ~ProgressLine() { Stop(); }
    void Stop() {
        {
            std::lock_guard<std::mutex> guard(mLock);
            mStopped = true;
        }
        mChanged.notify_all();
        if (mThread.joinable()) {
            mThread.join();
            std::fputs("\r\033[K", stderr);
        }
    }

private:
    uint64_t Bytes() const {
        uint64_t sum = 0;
        for (const Track& t : mTracks) {
            if (t.receiver) sum += t.receiver->bytes;
        }
        return sum;
    }
    void Run() {
        const auto started = Clock::now();
        uint64_t lastBytes = 0;
        auto lastAt = started;
        std::unique_lock<std::mutex> guard(mLock);
        while (!mChanged.wait_for(guard, std::chrono::milliseconds(500), [this] { return mStopped; })) {
            const auto now = Clock::now();
            const uint64_t bytes = Bytes();
            const double kbps =
                8.0 * double(bytes - lastBytes) / std::chrono::duration<double>(now - lastAt).count() / 1000.0;
            std::fprintf(stderr, "\r\033[Kreceiving: %.1f s, %llu frames, %llu bytes, %.0f kbit/s",
                std::chrono::duration<double>(now - started).count(),
                static_cast<unsigned long long>(mProgress.totalFrames.load()), static_cast<unsigned long long>(bytes),
                kbps);
            lastBytes = bytes;
            lastAt = now;
        }
    }

    const Progress& mProgress;
    const std::vector<Track>& mTracks;  // the receivers are set before the thread starts
    std::mutex mLock;                   // guards mStopped
    std::condition_variable mChanged;
    bool mStopped = false;
    std::thread mThread;
};

// Ends the tool on SIGINT or SIGTERM at any moment.  The signals are blocked
// in every other thread and taken here with sigwait.  A signal first asks the
// main thread to finish (it stops receiving, prints its lines and tears the
// session down); a request that has waited for the server 100 ms then is
// cancelled by stopping the manager; and should nothing of that end the tool
// within 600 ms of the signal, it leaves at once (exit 7), so that it always
// ends well within a second.
class Interruption {
public:
    explicit Interruption(Progress& progress) : mProgress(progress) {}
    ~Interruption() { Finish(); }

    // The main thread is done: no signal ends the tool from now on, and no
    // stop of the manager is under way once this returns.
    void Finish() {
        {
            std::lock_guard<std::mutex> guard(mLock);
            mFinished = true;
        }
        mChanged.notify_all();
        // Wakes the sigwait of a watcher that has not seen a signal.
        if (mWatcher.joinable()) {
            pthread_kill(mWatcher.native_handle(), SIGTERM);
            mWatcher.join();
        }
        if (mStopper.joinable()) mStopper.join();
    }

    // Blocks the two signals in this thread and in those it creates later
    // (the module's loop thread among them), and starts watching for them.
    void Start() {
        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, SIGINT);
        sigaddset(&signals, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &signals, nullptr);
        mWatcher = std::thread([this, signals] { Watch(signals); });
    }
    // The manager whose waiting request a signal may cancel (borrowed; the
    // main thread keeps it alive until this object is gone).
    void SetManager(IManager* manager) { mManager = manager; }

    // Marks a call of the main thread that may wait for the server.
    void EnterCall() { mCallStarted = Clock::now().time_since_epoch().count(); }
    void LeaveCall() { mCallStarted = 0; }

    // The main thread's last call to the manager's Stop; false when the
    // signal's stop has already been made.
    bool TakeStop() { return !mStopTaken.exchange(true); }

private:
    void Watch(sigset_t signals) {
        int signal = 0;
        sigwait(&signals, &signal);
        std::unique_lock<std::mutex> guard(mLock);
        if (mFinished) return;
        mProgress.interrupted = true;
        mProgress.changed.notify_all();
        const auto deadline = Clock::now() + std::chrono::milliseconds(600);
        while (!mFinished && Clock::now() < deadline) {
            mChanged.wait_for(guard, std::chrono::milliseconds(20));
            const long long started = mCallStarted;
            const bool stuck =
                started != 0 && Clock::now().time_since_epoch().count() - started >
                                    std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(100)).count();
            if (stuck && mManager != nullptr && !mStopper.joinable() && TakeStop()) {
                // Stop waits for the loop; this thread goes on keeping time.
                IManager* manager = mManager;
                mStopper = std::thread([manager] { manager->Stop(); });
            }
        }
        if (mFinished) return;
        std::fprintf(stderr, "tarpon-play: interrupted while waiting for the server\n");
        std::fflush(stdout);
        _exit(kInterrupted);
    }

    Progress& mProgress;
    std::thread mWatcher;
    std::thread mStopper;
    IManager* mManager = nullptr;
    std::atomic<long long> mCallStarted{0};
    std::atomic<bool> mStopTaken{false};
    std::mutex mLock;  // guards mFinished
    std::condition_variable mChanged;
    bool mFinished = false;
};

// Marks one call of the main thread for the Interruption.
class WaitingCall {
public:
    explicit WaitingCall(Interruption& interruption) : mInterruption(interruption) { mInterruption.EnterCall(); }
    ~WaitingCall() { mInterruption.LeaveCall(); }

private:
    Interruption& mInterruption;
};

std::string Property(IMediaSubsession* track, HRESULT (IMediaSubsession::*get)(BSTR*)) {
    HostString value;
    if ((track->*get)(value.Receive()) != S_OK) return "?";
    return Utf8FromBstr(value.Get());
}

// The track's codec and fmtp parameters as the library read them from the
// description; just the codec when the module cannot say more.
TrackFormat FormatOf(IMediaSubsession* track, const std::string& codec) {
    TrackFormat format;
    format.codec = codec;
    ComPtr<IMediaSubsessionFormat> payload;
    ULONG count = 0;
    if (FAILED(track->QueryInterface(IMediaSubsessionFormat::iid, payload.ReceiveVoid())) ||
        payload->GetPayloadFormat(nullptr, nullptr, &count) != S_OK) {
        return format;
    }
    for (ULONG i = 0; i < count; ++i) {
        HostString name, value;
        if (payload->GetParameter(i, name.Receive(), value.Receive()) != S_OK) break;
        format.parameters.emplace_back(Utf8FromBstr(name.Get()), Utf8FromBstr(value.Get()));
    }
    return format;
}

// What the last request came to, in words, and the exit code that goes
// with it; what is the server's own is quoted.
struct Verdict {
    std::string words;
    int exitCode;
};

Verdict Explain(IClientStatus* status, const PlayOptions& options, int refusedCode) {
    HRESULT outcome = E_FAIL;
    LONG code = 0;
    HostString reason;
    if (status == nullptr || FAILED(status->GetLastResult(&outcome, &code, reason.Receive()))) {
        return {"the module cannot say why", kInternal};
    }
    const std::string words = Utf8FromBstr(reason.Get());
    const RtspUrl& u = options.parsedUrl;
    const std::string where = u.host + ":" + std::to_string(options.httpPort != 0 ? options.httpPort : u.port);
    switch (outcome) {
        case TARPON_E_RTSP_STATUS: {
            std::string text = "the server answered " + std::to_string(code) + " " + words;
            if (code == 401) {
                text += u.hasCredentials ? "; check the user name and password in the URL"
                                         : "; give them in the URL: rtsp://user:password@host/...";
            }
            return {text, refusedCode};
        }
        case TARPON_E_CONNECTION_REFUSED:
            return {"nobody accepts connections at " + where + " (" + words +
                        "): is the server running, and is the port "
                        "right?",
                kDescribeFailed};
        case TARPON_E_HOST_NOT_FOUND:
            return {"the host name '" + u.host + "' cannot be resolved (" + words + ")", kDescribeFailed};
        case TARPON_E_CONNECTION_RESET:
            return {"the server closed the connection without an answer (" + words + ")" +
                        (options.httpPort != 0 ? ": does it accept RTSP over HTTP on that port?"
                                               : ": is it an RTSP server?"),
                refusedCode};
        case TARPON_E_TIMEOUT:
            return {"no answer from the server within " + Seconds(options.timeout) + " (--timeout)", kTimedOut};
        case TARPON_E_CANCELLED:
            return {"interrupted", kInterrupted};
        default:
            return {words.empty() ? "failed (" + Hex(outcome) + ")" : words + " (" + Hex(outcome) + ")", refusedCode};
    }
}

// Everything after the manager runs: returns the exit code.
int Play(IManager* manager, const PlayOptions& options, Progress& progress, Interruption& interruption) {
    ComPtr<IClient> client;
    const std::string name = options.httpPort != 0 ? TunnelClientName(options) : options.agent;
    const HostString hostName(name);
    HRESULT hr = manager->CreateClient(hostName.Get(), options.httpPort != 0 ? 1 : 0, client.Receive());
    ComPtr<IClientStatus> status;
    if (SUCCEEDED(hr)) hr = client->QueryInterface(IClientStatus::iid, status.ReceiveVoid());
    if (SUCCEEDED(hr)) hr = status->put_RequestTimeout(ULONG(options.timeout * 1000 + 0.5));
    if (FAILED(hr)) {
        Fail("cannot create the RTSP client (hr=" + Hex(hr) + ")");
        return kInternal;
    }
    auto interrupted = [&] { return progress.interrupted.load(); };

    const HostString url(options.url);
    HostString sdp;
    {
        WaitingCall call(interruption);
        hr = client->Describe(url.Get(), sdp.Receive());
    }
    if (hr != S_OK) {
        if (interrupted()) return kInterrupted;
        const Verdict v = Explain(status.Get(), options, kDescribeFailed);
        Fail("DESCRIBE of " + options.url + " failed: " + v.words);
        return v.exitCode;
    }

    ComPtr<IMediaSession> session;
    hr = manager->CreateMediaSession(sdp.Get(), session.Receive());
    if (FAILED(hr)) {
        Fail("the server's session description cannot be received (a track with an unknown format?) (hr=" + Hex(hr) +
             ")");
        return kSessionFailed;
    }

    progress.frameLimit = options.frames;
    std::vector<Track> tracks;
    {
        ComPtr<IEnumMediaSubsessions> it;
        if (FAILED(session->EnumMediaSubsessions(it.Receive()))) {
            Fail("cannot list the session's tracks");
            return kInternal;
        }
        for (int guard = 0; guard < 1024; ++guard) {
            Track t;
            if (it->Next(1, t.object.Receive(), nullptr) != S_OK) break;
            t.medium = Property(t.object.Get(), &IMediaSubsession::get_MediumName);
            t.codec = Property(t.object.Get(), &IMediaSubsession::get_CodecName);
            t.format = FormatOf(t.object.Get(), t.codec);
            tracks.push_back(std::move(t));
        }
    }
    if (tracks.empty()) {
        Fail("the stream at " + options.url + " has no tracks");
        return kSessionFailed;
    }

    int result = kOk;
    bool setUp = false;
    for (size_t i = 0; i < tracks.size() && result == kOk; ++i) {
        Track& t = tracks[i];
        std::unique_ptr<TrackWriter> writer;
        if (!options.outPrefix.empty()) {
            const std::string path =
                options.outPrefix + "." + std::to_string(i + 1) + "." + TrackWriter::Extension(t.format);
            writer = std::make_unique<TrackWriter>();
            std::string error;
            if (!writer->Open(path, t.format, &error)) {
                Fail(error);
                result = kInternal;
                break;
            }
        }
        const TrackReceiver::Pictures pictures = t.codec == "H264"   ? TrackReceiver::Pictures::H264
                                                 : t.codec == "H265" ? TrackReceiver::Pictures::H265
                                                                     : TrackReceiver::Pictures::None;
        t.receiver = ComPtr<TrackReceiver>::Attach(new TrackReceiver(progress, std::move(writer), pictures));
        {
            WaitingCall call(interruption);
            hr = client->SetupMediaSubsession(t.object.Get(), options.tcp ? 1 : 0);
        }
        if (hr != S_OK) {
            if (interrupted()) {
                result = kInterrupted;
                break;
            }
            const Verdict v = Explain(status.Get(), options, kSessionFailed);
            Fail("SETUP of track " + std::to_string(i + 1) + " (" + t.medium + "/" + t.codec + ") failed: " + v.words +
                 (options.tcp || v.exitCode == kTimedOut ? "" : "; try --tcp if UDP cannot pass"));
            result = v.exitCode;
            break;
        }
        setUp = true;
        t.playing = t.object->StartPlaying(t.receiver.Get()) == S_OK;
    }
    if (result == kOk) {
        {
            WaitingCall call(interruption);
            hr = client->PlayMediaSession(session.Get());
        }
        if (hr != S_OK) {
            if (interrupted()) {
                result = kInterrupted;
            } else {
                const Verdict v = Explain(status.Get(), options, kSessionFailed);
                Fail("PLAY failed: " + v.words);
                result = v.exitCode;
            }
        }
    }

    bool played = false;
    ProgressLine progressLine(
        progress, tracks, result == kOk && !options.noProgress && (options.progress || isatty(STDERR_FILENO) == 1));
    if (result == kOk) {
        played = true;
        const auto started = Clock::now();
        const auto idleLimit = std::chrono::seconds(3);
        const auto firstFrameLimit = std::chrono::seconds(10);
        const auto kAfterEndLimit = std::chrono::milliseconds(250);
        Clock::time_point endedAt{};
        std::unique_lock<std::mutex> guard(progress.lock);
        while (true) {
            progress.changed.wait_for(guard, std::chrono::milliseconds(endedAt == Clock::time_point{} ? 100 : 25));
            const auto now = Clock::now();
            if (interrupted()) break;
            if (!progress.writeError.empty()) {
                Fail(progress.writeError);
                result = kInternal;
                break;
            }
            if (options.frames != 0 && progress.totalFrames >= options.frames) break;
            // The server said so.  Its last packets may still wait in the
            // module for the track's next read when its BYE is heard: they
            // are taken until none has come for a moment.
            if (progress.endedTracks == tracks.size()) {
                if (endedAt == Clock::time_point{}) endedAt = now;
                if (now - std::max(endedAt, progress.lastFrame) >= kAfterEndLimit) break;
            }
            if (options.seconds > 0 && now - started >= std::chrono::duration<double>(options.seconds)) break;
            // The stream has ended when frames stop coming (or never came).
            if (progress.lastFrame == Clock::time_point{} ? now - started >= firstFrameLimit
                                                          : now - progress.lastFrame >= idleLimit) {
                break;
            }
        }
    }

    // The lines come before the teardown, which may wait for the server.
    // The tracks go on playing until it is answered: with TCP the library
    // reads the answer through them.  A marshalled call runs on the loop
    // thread after any Receive in progress, so the counts are final after it.
    progress.frozen = true;
    progressLine.Stop();
    ULONG ignored = 0;
    tracks[0].object->get_RTPTimestampFrequency(&ignored);
    bool everyTrack = true;
    if (played && result == kOk) {
        for (size_t i = 0; i < tracks.size(); ++i) {
            const Track& t = tracks[i];
            std::string line = "track " + std::to_string(i + 1) + " " + t.medium + "/" + t.codec +
                               ": frames=" + std::to_string(t.receiver->frames) +
                               " bytes=" + std::to_string(t.receiver->bytes) +
                               " truncated=" + std::to_string(t.receiver->truncated);
            if (t.receiver->CountsPictures()) line += " pictures=" + std::to_string(t.receiver->pictures);
            line += ReceptionWords(t);
            if (!t.receiver->EndWord().empty()) line += " ended=" + t.receiver->EndWord();
            std::printf("%s\n", line.c_str());
            if (t.receiver->frames == 0) everyTrack = false;
        }
        std::fflush(stdout);
    }
    if (setUp) {
        WaitingCall call(interruption);
        hr = status->TeardownMediaSessionAndWait(session.Get());
        if (hr == TARPON_E_TIMEOUT) Fail("the server did not answer TEARDOWN within --timeout");
    }
    for (Track& t : tracks) {
        if (t.playing) t.object->StopPlaying();
    }
    if (result != kOk) return result;
    if (!everyTrack) {
        for (size_t i = 0; i < tracks.size(); ++i) {
            if (tracks[i].receiver->frames == 0) {
                Fail("track " + std::to_string(i + 1) + " (" + tracks[i].medium + "/" + tracks[i].codec +
                     ") received no frames" + (options.tcp ? "" : "; if UDP is blocked on the way, try --tcp"));
            }
        }
        return kNoFrames;
    }
    return kOk;
}

}  // namespace

int main(int argc, char** argv) {
    PlayOptions options;
    std::string error;
    if (!ParsePlayOptions(argc, argv, &options, &error)) {
        Fail(error);
        std::fprintf(stderr, "Try 'tarpon-play --help'.\n");
        return kBadUsage;
    }
    if (options.version) {
        std::fputs(tarpon_tools::ToolVersion("tarpon-play").c_str(), stdout);
        return kOk;
    }
    if (options.help) {
        std::fputs(kUsage, stdout);
        return kOk;
    }

    Progress progress;
    Interruption interruption(progress);
    interruption.Start();

    ComPtr<IClassFactory> factory;
    ComPtr<IManager> manager;
    HRESULT hr = DllGetClassObject(CLSID_Manager, IClassFactory::iid, factory.ReceiveVoid());
    if (SUCCEEDED(hr)) hr = factory->CreateInstance(nullptr, IManager::iid, manager.ReceiveVoid());
    if (FAILED(hr)) {
        Fail("cannot create the Tarpon manager (hr=" + Hex(hr) + ")");
        return kInternal;
    }
    hr = manager->Run();
    if (FAILED(hr)) {
        Fail("cannot start the Tarpon event loop (hr=" + Hex(hr) + ")");
        return kInternal;
    }
    interruption.SetManager(manager.Get());
    const int result = Play(manager.Get(), options, progress, interruption);
    interruption.Finish();
    if (interruption.TakeStop()) manager->Stop();
    return result;
}
