// NativeServer: an RTSP server with its own manager, the streams published on
// it and the viewer events they report.  Made and called by tarpon.Server on
// Python threads (the calls are serialised: the library takes control calls
// from one thread at a time); the library's loop thread only pushes viewer
// events into the EventQueue.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <tarpon/ComPtr.h>
#include <tarpon/Tarpon.h>

#include "EventQueue.h"
#include "ManagerHandle.h"
#include "NativeTrack.h"
#include "PushHost.h"

namespace tarpon_py {

// What a published track is made from (tarpon.H264 and tarpon.AAC fill it).
struct TrackRequest {
    std::string kind;                                                // "H264" or "AAC"
    unsigned width = 0, height = 0;                                  // H264
    unsigned objectType = 2, frequencyIndex = 4, channelConfig = 2;  // AAC
    unsigned maxQueued = 0, bitrateKbps = 0, firstPort = 0;
    bool startOldest = false;
};

class NativeServer {
public:
    // users: name and password pairs; none serves without authentication.
    // httpPort 0: no RTSP-over-HTTP port.  Throws TarponError.
    // Serves rtsps:// with a PEM certificate chain and key, each a file
    // name or PEM text (from "-----BEGIN"); tlsPort 0 or the RTSP port: TLS
    // on the RTSP port itself.
    void EnableTls(const std::string& chain, const std::string& key, unsigned tlsPort, bool tlsOnly);
    NativeServer(unsigned port, const std::vector<std::pair<std::string, std::string>>& users, const std::string& realm,
        unsigned httpPort);
    ~NativeServer();
    NativeServer(const NativeServer&) = delete;
    NativeServer& operator=(const NativeServer&) = delete;

    std::vector<std::shared_ptr<NativeTrack>> Publish(const std::string& name, const std::vector<TrackRequest>& tracks,
        const std::string& info, const std::string& description);
    // The connections open now (RTSP and HTTP tunnel halves).
    unsigned long ConnectionCount();
    void SetMaxConnections(unsigned long value);
    EventQueue& Events() { return *mEvents; }
    // Accepts pushed streams (republished under their names when republish),
    // from the users named in publishers when the server has users; each
    // push's frames are queued up to queueFrames.
    void AcceptPushes(bool republish, const std::vector<std::string>& publishers, size_t queueFrames);
    // Null until AcceptPushes.
    tarpon::ComPtr<PushHost> Pushes();
    // Python's answer to the push named name (IServerPushDecision): S_OK
    // accepts, E_ACCESSDENIED refuses with 403, another failure with 406.
    // False when that push waits for no answer (it ended, or 503 came).
    bool DecidePush(const std::string& name, HRESULT answer);
    // Releases everything and stops the loop; later calls fail.  Idempotent.
    void Close();

private:
    void CheckOpen();

    std::mutex mMutex;  // serialises the control calls and guards everything below
    std::shared_ptr<ManagerHandle> mManager;
    std::shared_ptr<EventQueue> mEvents;
    tarpon::ComPtr<IUserAuthenticationDatabase> mUsers;
    tarpon::ComPtr<IServer> mServer;
    std::vector<tarpon::ComPtr<IServerMediaSession>> mSessions;
    std::vector<std::shared_ptr<NativeTrack>> mTracks;
    tarpon::ComPtr<IServerPush> mPush;
    tarpon::ComPtr<PushHost> mPushHost;
    tarpon::ComPtr<IServerPushDecision> mDecision;
};

}  // namespace tarpon_py
