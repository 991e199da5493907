// NativeClient: one RTSP session played with its own manager, its frames
// queued for Python.  Made and called by tarpon.Client on Python threads (the
// calls are serialised, and every waiting call runs with the GIL released);
// the library's loop thread runs the track sinks, which only copy each frame
// out of the library's buffer and push it into the FrameQueue.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <tarpon/ComPtr.h>
#include <tarpon/Tarpon.h>

#include "FrameQueue.h"
#include "ManagerHandle.h"

namespace tarpon_py {

struct TrackInfo {
    std::string medium, codec;
    unsigned long clockRate = 0, channels = 0, fps = 0;
    unsigned width = 0, height = 0;
    // The a=fmtp parameters as the module read them (IMediaSubsessionFormat):
    // names lower case, in the order written.
    std::vector<std::pair<std::string, std::string>> fmtp;
};

enum class Transport { kUdp, kTcp, kHttp };

class NativeClient {
public:
    // name: the client's application name; with kHttp it must be the
    // tunnel's form "rtsp://host:HTTPPORT/path".  timeoutSeconds bounds each
    // request and, once playing, the silence after which a track ends (0: no
    // bound).  queueFrames bounds the frames waiting for the reader.
    NativeClient(const std::string& url, const std::string& name, Transport transport, double timeoutSeconds,
        size_t queueFrames);
    ~NativeClient();
    NativeClient(const NativeClient&) = delete;
    NativeClient& operator=(const NativeClient&) = delete;

    // DESCRIBE (once): the session description.  Throws TarponError with the
    // request's outcome, RTSP status and reason phrase.
    std::string Describe();
    std::vector<TrackInfo> Tracks();
    // SETUP of every track, then PLAY.
    void Play();
    // The queue of a playing session; throws TarponError before Play.
    std::shared_ptr<FrameQueue> Frames();
    // TEARDOWN (waiting at most the timeout), stop the tracks and the loop.
    // Idempotent; the frame queue ends.
    void Close();
    // From any thread, while another waits in a request: stops the loop, so
    // that the request ends at once (TARPON_E_CANCELLED) and every later one
    // fails; Close still does the rest.  Takes no lock of the client.
    void Cancel();

private:
    void CheckOpen();
    void MakeSession();
    [[noreturn]] void Fail(const std::string& what, HRESULT hr);

    std::mutex mMutex;  // serialises the control calls and guards everything below
    const std::string mUrl;
    const Transport mTransport;
    const double mTimeout;
    const size_t mQueueFrames;
    std::shared_ptr<ManagerHandle> mManager;
    const std::shared_ptr<ManagerHandle> mLoopToCancel;  // the same manager, kept for Cancel (no lock)
    tarpon::ComPtr<IClient> mClient;
    tarpon::ComPtr<IClientStatus> mStatus;
    bool mDescribed = false;
    std::string mSdp;
    tarpon::ComPtr<IMediaSession> mSession;
    std::vector<tarpon::ComPtr<IMediaSubsession>> mTracks;
    std::vector<TrackInfo> mInfo;
    std::shared_ptr<FrameQueue> mFrames;
    bool mPlaying = false;
};

}  // namespace tarpon_py
