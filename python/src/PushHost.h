// PushHost: the IServerPushCB of a tarpon.Server that accepts pushed
// streams.  The loop thread never waits for Python: for every push that
// passed the server's checks (the name, the digest user and its publish
// right) it plays every track into a FrameQueue of the push's own, queues
// the push for the Python thread that dispatches server.on_announce (Next)
// and defers its answer (TARPON_S_PUSH_DEFERRED); Python answers later
// (NativeServer::DecidePush, which takes a refused push's tracks back with
// Forget).  A push the Python side has fallen behind on (more than kBound
// waiting) is refused at once.
//
// Made by NativeServer::AcceptPushes, which hands it to SetPushCallback (the
// server keeps a reference); OnAnnounce and OnPushEnded run on the loop
// thread, Next and Close on Python threads.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <tarpon/ComPtr.h>
#include <tarpon/HostObject.h>
#include <tarpon/Tarpon.h>

#include "FrameQueue.h"
#include "NativeClient.h"

namespace tarpon_py {

struct PushedStream {
    std::string name, user, address;
    std::vector<TrackInfo> tracks;
    std::shared_ptr<FrameQueue> frames;  // ends when the push ends
};

class PushHost : public tarpon::HostObject<IServerPushCB> {
public:
    explicit PushHost(size_t queueFrames) : mQueueFrames(queueFrames) {}

    HRESULT OnAnnounce(BSTR streamName, BSTR userName, BSTR address, IMediaSession* session) override;
    HRESULT OnPushEnded(BSTR streamName, LONG reason) override;

    // The next push announced, waiting at most timeoutSeconds; empty on
    // timeout and once closed.
    std::optional<PushedStream> Next(double timeoutSeconds);
    bool Closed();
    // The session of the push named name under way, or null.
    tarpon::ComPtr<IMediaSession> SessionOf(const std::string& name);
    // Stops a refused push's tracks and drops what is held for it.
    void Forget(const std::string& name);
    // Ends every push's frames and drops the sessions; Next returns nothing.
    void Close();

private:
    static constexpr size_t kBound = 64;
    // What the host keeps of a push under way: the session and its tracks
    // (each owning one reference) and the frame queue.
    struct Held {
        tarpon::ComPtr<IMediaSession> session;
        std::vector<tarpon::ComPtr<IMediaSubsession>> tracks;
        std::shared_ptr<FrameQueue> frames;
    };

    const size_t mQueueFrames;
    std::mutex mMutex;  // guards everything below; a leaf, never held across a library call
    std::condition_variable mChanged;
    std::deque<PushedStream> mWaiting;
    std::map<std::string, Held> mHeld;  // by stream name
    bool mClosed = false;
};

}  // namespace tarpon_py
