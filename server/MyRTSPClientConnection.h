// CMyRTSPServer::CMyRTSPClientConnection: one TCP connection that a viewer
// opened to a server (or the GET half of an HTTP tunnel).  The library reads
// and answers its requests; this class says who connected, lets the client
// sessions check SETUP requests and answer keep-alives on it, checks every
// request that names a session on a server with users, and ends the
// client sessions set up through it when it closes, so that a viewer who goes
// away is reported gone even when its media flowed over UDP.  On a TLS
// connection it drives the handshake, closes the connection when the
// handshake fails or does not finish in time (kTlsHandshakeSeconds), and on
// a server's second TLS port names the stream rtsps://host:tlsport/.
// It also hands the library one request at a time, so that a burst of
// pipelined requests larger than the library's buffer is answered whole;
// answers a request too large for that buffer (413, or 400 for no request
// line) before the library closes the connection; refuses a request naming
// a session that fails the digest check before the library has counted it
// as the session's sign of life; and keeps the times the server's idle and
// request bounds look at.  A tunnel's POST input is base64-decoded here
// (TunnelConnection.cpp) so that its requests get the same checks and its
// interleaved media reach pushed tracks through a CTunnelMediaPipe.
//
// Created by the library through CMyRTSPServer::createNewClientConnection
// when it accepts a connection, and destroyed by it; loop thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <tarpon/WinTypes.h>

#include "server/MyRTSPClientSession.h"
#include "server/MyRTSPServer.h"

namespace tarpon {

class CMyServerMediaSession;

class CPushSession;
class CServerMediaSession;
class CTunnelMediaPipe;

// Seconds a TLS connection has to finish its handshake once accepted.
constexpr unsigned kTlsHandshakeSeconds = 10;

class CMyRTSPServer::CMyRTSPClientConnection : public RTSPServer::RTSPClientConnection {
public:
    CMyRTSPClientConnection(CMyRTSPServer& server, int clientSocket, struct sockaddr_storage const& clientAddr,
        CMyRTSPServer::Accepted how = CMyRTSPServer::Accepted::Plain);
    ~CMyRTSPClientConnection() override;

    // The digest check the library gives DESCRIBE, for a SETUP; when it fails
    // the 401 answer with its challenge is already composed.
    bool AuthorizeSetup(char const* urlPreSuffix, char const* urlSuffix, char const* fullRequestStr);
    // The digest check the library gives DESCRIBE, for any request about
    // stream; when it fails the 401 answer is already composed.
    bool AuthorizeRequest(char const* command, char const* stream, char const* fullRequestStr) {
        return authenticationOK(command, stream, fullRequestStr);
    }
    // Composes the library's answer to a SETUP whose transport it cannot use.
    void RefuseTransport() { setRTSPResponse("461 Unsupported Transport"); }
    // Composes the keep-alive answer: status, CSeq, Date and Session, no body.
    void AnswerKeepAlive(u_int32_t sessionId);
    // The answer composed for the request being handled.
    const char* Response() const { return reinterpret_cast<const char*>(fResponseBuffer); }
    // The IPv4 address of the viewer as stored in its socket address (network
    // order read as one machine word); 0 for a viewer without one.
    ULONG ClientAddressField() const;
    // The viewer's address as text: dotted IPv4 (also for an IPv4-mapped
    // IPv6 address) or IPv6 without brackets; "" when unknown.
    std::string ClientAddressText() const;
    // The client session set up through this connection ends with it (it
    // moves here from the connection of its previous SETUP, if another).
    void NoteClientSession(CMyRTSPClientSession* session);
    // The session has ended by itself.
    void ForgetClientSession(CMyRTSPClientSession* session);

    // ---- For the server's idle and request bounds (loop thread) ----
    // Steady-clock milliseconds: since when a request (or the first one) has
    // been waited for, 0 when none is under way (nor while a TLS handshake
    // is, which has its own bound); the last bytes read.
    int64_t RequestPendingSince() const { return mTlsDeadline != nullptr ? 0 : mRequestSince; }
    int64_t LastActivity() const { return mLastActivity; }
    bool HasSessions() const { return !mSessions.empty(); }
    // Whether the library is inside one of its handlers for it or waits on
    // a task of its own: not to be closed from outside then.
    bool InUse() const { return fRecursionCount > 0 || fScheduledDelayedTask > 0; }
    // The address compared for the per-address limit.
    const std::string& AddressKey() const { return mAddressKey; }
    static int64_t NowMs();
    // ---- For pushed streams (PushConnection.cpp) ----
    // The request being handled (NUL-terminated) and its length.
    const char* RequestText() const { return reinterpret_cast<const char*>(fRequestBuffer); }
    size_t RequestLength() const;
    const struct sockaddr_storage& ClientAddress() const { return fClientAddr; }
    // Composes an answer: status line, CSeq, Date (and Session).
    void Answer(const char* status) { setRTSPResponse(status); }
    void Answer(const char* status, u_int32_t sessionId) { setRTSPResponse(status, sessionId); }
    // Composes the 200 answer to a SETUP with its Transport and Session.
    void AnswerSetup(u_int32_t sessionId, const char* transport);
    // The socket interleaved media comes in on, and whether the connection
    // is an HTTP tunnel (whose input is base64 text).
    int MediaSocket() const { return fClientInputSocket; }
    bool Tunnelled() const { return fClientInputSocket != fClientOutputSocket; }
    // A tunnel's media, decoded, reach the pushed tracks through this pipe
    // (made at the first call; a reference for the caller).
    std::shared_ptr<CTunnelMediaPipe> TunnelPipe();
    // Once a pushed track reads the socket, requests reach us through it.
    void RouteRequestBytesAroundMedia();
    // A push announced here and not yet set up, if its name is in path.
    std::unique_ptr<CPushSession> TakeAnnounced(const std::string& path);
    bool HasAnnounced() const { return static_cast<bool>(mAnnounced); }
    // The ANNOUNCE being handled is answered later, by the host
    // (TARPON_S_PUSH_DEFERRED); the requests after it wait until then.
    void DeferAnswer();
    // Answers the deferred ANNOUNCE (answer as IServerPushDecision's, or
    // 503 when timedOut); the requests that waited go on.  May delete this.
    void AnswerDeferredAnnounce(HRESULT answer, bool timedOut);

protected:
    // On a server with users, a request that names a session must pass the
    // digest check, whether the session exists or not: a keep-alive answered
    // 200, or 454 for a made-up id, told a stranger which sessions exist.
    void handleCmd_OPTIONS() override;
    void handleCmd_sessionNotFound() override;
    void handleCmd_DESCRIBE(char const* urlPreSuffix, char const* urlSuffix, char const* fullRequestStr) override;
    // ANNOUNCE and RECORD, and the requests of a push, when pushes are accepted.
    void handleCmd_notSupported() override;
    // Every byte read: the push filter, then one whole request at a time
    // to the library (see the class comment), each request line given the
    // scheme the library expects on a TLS connection (MatchRequestScheme).
    void handleRequestBytes(int newBytesRead) override;
    // The library's digest check; a refusal of credentials that name a user
    // is told to the stream's host (IServerMediaSessionLoginCB).
    Boolean authenticationOK(char const* cmdName, char const* urlSuffix, char const* fullRequestStr) override;

private:
    friend class CMyRTSPServer;
    // Skips interleaved frames in front of a request (RFC 2326 10.12), and
    // refuses an announced description over the bound before the library's
    // buffer fills (PushConnection.cpp).  Leaves the bytes to handle in
    // newBytesRead; false when none are left or the connection was closed.
    bool FilterPushBytes(int& newBytesRead);
    // The bytes at the buffer's end, one whole request at a time.
    void HandleRequests(int newBytesRead);
    // A tunnel's new base64 bytes at the buffer's end: decoded, interleaved
    // frames to the pipe, requests to HandleRequests (TunnelConnection.cpp).
    void HandleTunnelBytes(int newBytesRead);
    // The head of a tunnel's POST half and the base64 after it in the
    // buffer's bytes: the head to the library, which joins this input to
    // the GET half, and the rest then to the GET half.  False when the
    // bytes are no such head and more.
    bool HandTunnelPost(size_t bytes);
    // Decoded request bytes of a tunnel; false once the connection closed.
    bool HandleTunnelRequestBytes(const std::string& bytes);
    // Whether the tunnel holds part of a frame or of a base64 quantum.
    bool TunnelPartWaits() const { return !mTunnelText.empty() || mTunnelHeaderSeen > 0 || mInTunnelFrame; }
    // The library's handleRequestBytes for plainBytes request bytes at the
    // buffer's end, which on a tunnel it expects base64-encoded; and how
    // many bytes of its buffer they take there.
    void PassToLibrary(int plainBytes);
    size_t LibraryBytes(size_t plainBytes) const { return Tunnelled() ? 4 * ((plainBytes + 2) / 3) : plainBytes; }
    // Answers (and so ends) a whole request here when the library must not
    // see it; false when it goes on to the library.
    bool AnsweredBeforeTheLibrary(const std::string& request);
    // The published stream a request is about: the stream named by urlSuffix
    // (or by it without its last segment, a track), or the stream of the
    // session the request names; null when none is ours.  Its host object
    // is reached through ToOwner.
    CMyServerMediaSession* StreamOfRequest(const char* urlSuffix, const char* request);
    // Writes an answer of ours to the viewer.
    void SendAnswer(const char* text, size_t length);
    static void OnDecisionDeadline(void* self);
    static void OnTlsReadable(void* self, int mask);
    static void OnTlsHandshakeDeadline(void* self);
    // Gives the answer being composed the second TLS port's URL.
    void NameTlsPortInAnswer();
    // Gives the request line of newBytesRead new bytes the URL scheme the
    // library expects; returns the bytes there are then.
    int MatchRequestScheme(int newBytesRead);
    void WriteConnectionLines();
    // The digest check for the request being handled, under its own method.
    bool AuthorizeCurrentRequest();

    // The push requests (PushConnection.cpp); false: not a push request.
    bool HandlePushRequest();

    // The server's loop, kept here: the library destroys connections from the
    // base of a server whose own destructor has run.
    CLoop& mLoop;
    // Client sessions set up here; each points back at us.  Loop thread only.
    std::vector<CMyRTSPClientSession*> mSessions;
    // Borrowed: used while a request is handled, never from the destructor.
    CMyRTSPServer& mServer;
    bool mTls = false;                 // a TLS connection
    bool mOnTlsPort = false;           // the server's second TLS port
    TaskToken mTlsDeadline = nullptr;  // while the handshake is not done
    // Whether the server's list has us; its part of the server clears it as
    // it goes, before the library closes the connections.
    bool mFiled = true;
    int64_t mRequestSince;
    int64_t mLastActivity;
    std::string mAddressKey;
    // A push announced on this connection and not set up yet.  Loop thread only.
    std::unique_ptr<CPushSession> mAnnounced;
    // An interleaved frame being skipped: header bytes seen (0: none) and
    // payload bytes left.  Loop thread only.
    unsigned mSkipHeader = 0;
    size_t mSkipLeft = 0;
    bool mMediaOnSocket = false;  // a pushed track has read the socket
    // A tunnel's input: base64 characters short of a quantum, and the
    // interleaved frame being decoded (header bytes seen, 0: none; its
    // channel, the bytes still to come and those come).  Loop thread only.
    std::string mTunnelText;
    unsigned mTunnelHeaderSeen = 0;
    bool mInTunnelFrame = false;
    uint8_t mTunnelChannel = 0;
    size_t mTunnelFrameLeft = 0;
    std::string mTunnelFrame;
    std::shared_ptr<CTunnelMediaPipe> mTunnelPipe;  // shared with the push whose tracks read it
    // While the host's answer to an ANNOUNCE is awaited: the deadline, the
    // ANNOUNCE's CSeq and the (whole, checked) request bytes that came
    // after it; mResumingHeld while they are handed on.  Loop thread only.
    TaskToken mDecisionDeadline = nullptr;
    std::string mDeferredCSeq;
    std::string mHeldRequests;
    bool mResumingHeld = false;
};

}  // namespace tarpon
