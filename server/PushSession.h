// CPushSession: one stream that a client pushes to a server, from its
// ANNOUNCE to its end: the announced session (the host's IMediaSession) and
// its tracks, the transport each SETUP gave them (the server's UDP ports,
// kept for the pusher's address by a socket filter, or channels interleaved
// in the RTSP connection), RECORD, the republished stream, and the end
// (TEARDOWN, the connection closed, the session's reclamation, another push
// taking the name, the server closing), which the host hears once.
//
// Made by CPushAcceptor::HandleAnnounce and owned first by the connection
// that announced it, then, from its first SETUP, by the RTSP client session
// (whose liveness its packets keep up).  Loop thread only.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <liveMedia.hh>
#include <tarpon/ComPtr.h>
#include <tarpon/Tarpon.h>

#include "receiving/ConnectionLink.h"
#include "server/MyRTSPServer.h"
#include "server/PushTrackFeeder.h"

namespace tarpon {

class CMediaSession;
class CMediaSubsession;
class CPushAcceptor;
class CPushTrackFeeder;
class CServerMediaSession;
class CTunnelMediaPipe;
struct PushTransport;

// The link a pushed track's sink watches: open until the push ends.
class CPushLink : public CConnectionLink {
public:
    bool open = true;
    bool Open() const override { return open; }
};

class CPushSession {
public:
    // session: the announced tracks; a reference is kept.  pusher: the
    // address of the announcing connection.
    CPushSession(std::shared_ptr<CPushAcceptor> acceptor, std::string name, std::string user, std::string address,
        const struct sockaddr_storage& pusher, CMediaSession* session);
    // Ends the push if it has not ended (with the reason set last, by
    // default the reclamation of its session or the server's close).
    ~CPushSession();
    CPushSession(const CPushSession&) = delete;
    CPushSession& operator=(const CPushSession&) = delete;

    const std::string& Name() const { return mName; }
    IMediaSession* Session() const { return mSessionObject.Get(); }
    // Taps every track (so that each is read whatever the host plays) and
    // lets no datagram in until SETUP.  Before the host is asked.
    void Prepare();

    // Whether path (the SETUP URL's) names this push or one of its tracks.
    bool Names(const std::string& path) const;
    // SETUP of one track on connection for session sessionId: the answer
    // is composed on the connection.
    void HandleSetup(CMyRTSPServer::CMyRTSPClientConnection& connection, u_int32_t sessionId, const std::string& path,
        const char* request);
    // Any other request naming the session (RECORD, TEARDOWN, keep-alives,
    // PLAY); true when the push has ended (TEARDOWN) and its session must go.
    bool HandleRequest(CMyRTSPServer::CMyRTSPClientConnection& connection, u_int32_t sessionId,
        const std::string& method, const char* request);

    // Packets that keep the session alive: called once a second while
    // packets come.  Set when the session takes the push over.
    void SetLivenessCallback(std::function<void()> callback) { mLiveness = std::move(callback); }
    // The host accepted the push (or deferred its answer): it hears of its
    // end; and refused it after deferring: it does not.
    void MarkAccepted() { mAccepted = true; }
    void MarkRefused() { mAccepted = false; }
    // The connection whose ANNOUNCE waits for the host's answer (borrowed:
    // it owns this push meanwhile), null when none waits.
    void SetAwaitingAnswer(CMyRTSPServer::CMyRTSPClientConnection* connection) { mAwaiting = connection; }
    CMyRTSPServer::CMyRTSPClientConnection* AwaitingAnswer() const { return mAwaiting; }
    // The reason the destructor ends the push with.
    void SetEndReason(LONG reason) { mEndReason = reason; }
    // Ends the push now: the taps come off, the host's tracks hear the end,
    // the republished stream goes, and the host hears OnPushEnded.
    void End(LONG reason);

private:
    struct Track {
        CMediaSubsession* object = nullptr;  // borrowed: mSession holds it
        MediaSubsession* library = nullptr;  // borrowed: mSession's library session owns it
        std::unique_ptr<CPushTrackFeeder> feeder;
        bool setUp = false;
    };
    Track* FindTrack(const std::string& path);
    void StartRecording();
    void Republish();
    void Unpublish();
    static void OnCheck(void* self);

    std::shared_ptr<CPushAcceptor> mAcceptor;
    std::string mName, mUser, mAddress;
    struct sockaddr_storage mPusher;
    ComPtr<IMediaSession> mSessionObject;  // owns one reference
    CMediaSession* mSession;               // borrowed: the object behind mSessionObject
    CPushClock mClock;                     // before mTracks: their feeders borrow it
    std::vector<Track> mTracks;
    // The link every track's sink watches: open until the push ends.
    std::shared_ptr<CPushLink> mLink;
    bool mRecording = false;
    bool mEnded = false;
    bool mAccepted = false;
    CMyRTSPServer::CMyRTSPClientConnection* mAwaiting = nullptr;  // see SetAwaitingAnswer
    LONG mEndReason = TARPON_PUSH_END_TIMEOUT;
    std::function<void()> mLiveness;
    // The connection whose request ends the push, which is not closed with
    // the republished stream's viewers (borrowed for the request).
    const void* mHandling = nullptr;
    // The pipe an HTTP tunnel's tracks read (shared with its connection);
    // null for a push over a plain connection or UDP.
    std::shared_ptr<CTunnelMediaPipe> mTunnelPipe;
    TaskToken mCheckTask = nullptr;
    unsigned mLastPackets = 0;
    ComPtr<IServerMediaSession> mRepublished;         // owns one reference; null while not served
    CServerMediaSession* mRepublishedImpl = nullptr;  // borrowed: the object behind mRepublished
};

}  // namespace tarpon
