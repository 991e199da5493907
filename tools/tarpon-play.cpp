// tarpon-play: plays an RTSP stream through the Tarpon module's public
// interfaces (include/Tarpon.h) and optionally writes every track to a file.
// See --help.  The main thread makes every interface call; the frames arrive
// on the module's loop thread, in TrackReceiver.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DescribeDiagnosis.h"
#include "PlayOptions.h"
#include "TrackWriter.h"
#include <tarpon/ComPtr.h>
#include <tarpon/HostString.h>
#include <tarpon/Tarpon.h>

using namespace tarpon_play;
using tarpon::ComPtr;
using tarpon::HostString;
using tarpon::Utf8FromBstr;

namespace {

std::atomic<bool> gInterrupted{false};

void OnSignal(int) { gInterrupted = true; }

// What every receiver shares with the main thread.
struct Progress {
    std::mutex lock;  // guards lastFrame and writeError
    std::condition_variable changed;
    std::atomic<uint64_t> totalFrames{0};
    uint64_t frameLimit = 0;  // 0: none
    std::chrono::steady_clock::time_point lastFrame{};
    std::string writeError;
};

// The host callback of one track: counts its frames and writes them.  Its
// methods run on the module's loop thread; the counters are read by the main
// thread after StopPlaying.
class TrackReceiver : public IMediaSubsessionCB {
public:
    TrackReceiver(Progress& progress, std::unique_ptr<TrackWriter> writer)
        : mProgress(progress), mWriter(std::move(writer)), mBuffer(4 << 20) {}
    virtual ~TrackReceiver() = default;

    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (riid == IUnknown::iid || riid == IMediaSubsessionCB::iid) {
            *ppv = static_cast<IMediaSubsessionCB*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // Lives on the main thread's stack frame of Play; the count only shows
    // who holds it.
    ULONG AddRef() override { return ++mRefs; }
    ULONG Release() override { return --mRefs; }

    HRESULT GetBuffer(ULONG* size, BYTE** buffer) override {
        *size = ULONG(mBuffer.size());
        *buffer = mBuffer.data();
        return S_OK;
    }

    HRESULT Receive(BYTE* buffer, ULONG frameSize, ULONG numTruncatedBytes, hyper, hyper) override {
        // Frames past the limit are dropped, so the totals are exact.
        const uint64_t before = mProgress.totalFrames.fetch_add(1);
        if (mProgress.frameLimit != 0 && before >= mProgress.frameLimit) {
            mProgress.totalFrames = mProgress.frameLimit;
            return S_OK;
        }
        ++frames;
        bytes += frameSize;
        truncated += numTruncatedBytes;
        bool writeFailed = false;
        if (mWriter && !mWriter->Write(buffer, frameSize)) writeFailed = true;
        {
            std::lock_guard<std::mutex> guard(mProgress.lock);
            mProgress.lastFrame = std::chrono::steady_clock::now();
            if (writeFailed && mProgress.writeError.empty()) mProgress.writeError = mWriter->Error();
        }
        mProgress.changed.notify_all();
        return S_OK;
    }

    std::atomic<uint64_t> frames{0};
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> truncated{0};

private:
    std::atomic<ULONG> mRefs{1};
    Progress& mProgress;
    std::unique_ptr<TrackWriter> mWriter;
    std::vector<BYTE> mBuffer;
};

struct Track {
    ComPtr<IMediaSubsession> object;
    std::string medium;
    std::string codec;
    std::unique_ptr<TrackReceiver> receiver;
    bool playing = false;
};

void Fail(const std::string& message) { std::fprintf(stderr, "tarpon-play: %s\n", message.c_str()); }

std::string Property(IMediaSubsession* track, HRESULT (IMediaSubsession::*get)(BSTR*)) {
    HostString value;
    if ((track->*get)(value.Receive()) != S_OK) return "?";
    return Utf8FromBstr(value.Get());
}

enum Exit { kOk = 0, kNoFrames = 1, kBadUsage = 2, kDescribeFailed = 3, kSessionFailed = 4, kInternal = 5 };

// Everything after the manager runs: returns the exit code.
int Play(IManager* manager, const PlayOptions& options) {
    ComPtr<IClient> client;
    const std::string name = options.httpPort != 0 ? TunnelClientName(options) : options.agent;
    const HostString hostName(name);
    HRESULT hr = manager->CreateClient(hostName.Get(), options.httpPort != 0 ? 1 : 0, client.Receive());
    if (FAILED(hr)) {
        Fail("cannot create the RTSP client (hr=0x" + std::to_string(unsigned(hr)) + ")");
        return kInternal;
    }

    const HostString url(options.url);
    HostString sdp;
    hr = client->Describe(url.Get(), sdp.Receive());
    if (hr != S_OK) {
        Fail("DESCRIBE of " + options.url + " failed: " + DiagnoseDescribeFailure(options));
        return kDescribeFailed;
    }
    const std::string sdpText = Utf8FromBstr(sdp.Get());

    ComPtr<IMediaSession> session;
    hr = manager->CreateMediaSession(sdp.Get(), session.Receive());
    if (FAILED(hr)) {
        Fail("the server's session description cannot be received (a track with an unknown format?)");
        return kSessionFailed;
    }

    Progress progress;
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
            tracks.push_back(std::move(t));
        }
    }
    if (tracks.empty()) {
        Fail("the stream at " + options.url + " has no tracks");
        return kSessionFailed;
    }

    int result = kOk;
    for (size_t i = 0; i < tracks.size() && result == kOk; ++i) {
        Track& t = tracks[i];
        std::unique_ptr<TrackWriter> writer;
        if (!options.outPrefix.empty()) {
            const std::string section = SdpMediaSection(sdpText, i + 1);
            const std::string path =
                options.outPrefix + "." + std::to_string(i + 1) + "." + TrackWriter::Extension(t.codec, section);
            writer = std::make_unique<TrackWriter>();
            std::string error;
            if (!writer->Open(path, t.codec, section, &error)) {
                Fail(error);
                result = kInternal;
                break;
            }
        }
        t.receiver = std::make_unique<TrackReceiver>(progress, std::move(writer));
        if (client->SetupMediaSubsession(t.object.Get(), options.tcp ? 1 : 0) != S_OK) {
            Fail("the server refused SETUP of track " + std::to_string(i + 1) + " (" + t.medium + "/" + t.codec +
                 ")" + (options.tcp ? "" : "; try --tcp if UDP cannot pass"));
            result = kSessionFailed;
            break;
        }
        t.playing = t.object->StartPlaying(t.receiver.get()) == S_OK;
    }
    if (result == kOk && client->PlayMediaSession(session.Get()) != S_OK) {
        Fail("the server refused PLAY");
        result = kSessionFailed;
    }

    if (result == kOk) {
        using Clock = std::chrono::steady_clock;
        const auto started = Clock::now();
        const auto idleLimit = std::chrono::seconds(3);
        const auto firstFrameLimit = std::chrono::seconds(10);
        std::unique_lock<std::mutex> guard(progress.lock);
        while (true) {
            progress.changed.wait_for(guard, std::chrono::milliseconds(100));
            const auto now = Clock::now();
            if (gInterrupted) break;
            if (!progress.writeError.empty()) {
                Fail(progress.writeError);
                result = kInternal;
                break;
            }
            if (options.frames != 0 && progress.totalFrames >= options.frames) break;
            if (options.seconds > 0 && now - started >= std::chrono::duration<double>(options.seconds)) break;
            // The stream has ended when frames stop coming (or never came).
            if (progress.lastFrame == Clock::time_point{} ? now - started >= firstFrameLimit
                                                          : now - progress.lastFrame >= idleLimit) {
                break;
            }
        }
    }

    client->TeardownMediaSession(session.Get());
    for (Track& t : tracks) {
        if (t.playing) t.object->StopPlaying();
    }
    if (result != kOk) return result;

    bool everyTrack = true;
    for (size_t i = 0; i < tracks.size(); ++i) {
        const Track& t = tracks[i];
        std::printf("track %zu %s/%s: frames=%llu bytes=%llu truncated=%llu\n", i + 1, t.medium.c_str(),
                    t.codec.c_str(), (unsigned long long)t.receiver->frames, (unsigned long long)t.receiver->bytes,
                    (unsigned long long)t.receiver->truncated);
        if (t.receiver->frames == 0) everyTrack = false;
    }
    std::fflush(stdout);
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
    if (options.help) {
        std::fputs(kUsage, stdout);
        return kOk;
    }

    struct sigaction action {};
    action.sa_handler = &OnSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    ComPtr<IClassFactory> factory;
    ComPtr<IManager> manager;
    if (FAILED(DllGetClassObject(CLSID_Manager, IClassFactory::iid, factory.ReceiveVoid())) ||
        FAILED(factory->CreateInstance(nullptr, IManager::iid, manager.ReceiveVoid()))) {
        Fail("cannot create the Tarpon manager");
        return kInternal;
    }
    if (FAILED(manager->Run())) {
        Fail("cannot start the Tarpon event loop");
        return kInternal;
    }
    const int result = Play(manager.Get(), options);
    manager->Stop();
    return result;
}
