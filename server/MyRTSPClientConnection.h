// CMyRTSPServer::CMyRTSPClientConnection: one TCP connection that a viewer
// opened to a server (or the GET half of an HTTP tunnel).  The library reads
// and answers its requests; this class says who connected, lets the client
// sessions check SETUP requests and answer keep-alives on it, checks every
// request that names a session on a server with users, and ends the
// client sessions set up through it when it closes, so that a viewer who goes
// away is reported gone even when its media flowed over UDP.
//
// Created by the library through CMyRTSPServer::createNewClientConnection
// when it accepts a connection, and destroyed by it; loop thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <tarpon/WinTypes.h>

#include "server/MyRTSPClientSession.h"
#include "server/MyRTSPServer.h"

namespace tarpon {

class CPushSession;

class CMyRTSPServer::CMyRTSPClientConnection : public RTSPServer::RTSPClientConnection {
public:
    CMyRTSPClientConnection(CMyRTSPServer& server, int clientSocket, struct sockaddr_storage const& clientAddr);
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
    // Once a pushed track reads the socket, requests reach us through it.
    void RouteRequestBytesAroundMedia();
    // A push announced here and not yet set up, if its name is in path.
    std::unique_ptr<CPushSession> TakeAnnounced(const std::string& path);
    bool HasAnnounced() const { return static_cast<bool>(mAnnounced); }

protected:
    // On a server with users, a request that names a session must pass the
    // digest check, whether the session exists or not: a keep-alive answered
    // 200, or 454 for a made-up id, told a stranger which sessions exist.
    void handleCmd_OPTIONS() override;
    void handleCmd_sessionNotFound() override;
    // ANNOUNCE and RECORD, and the requests of a push, when pushes are accepted.
    void handleCmd_notSupported() override;
    // Skips interleaved frames in front of a request (RFC 2326 10.12), and
    // refuses an announced description over the bound before the library's
    // buffer fills (PushConnection.cpp).
    void handleRequestBytes(int newBytesRead) override;

private:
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
    // A push announced on this connection and not set up yet.  Loop thread only.
    std::unique_ptr<CPushSession> mAnnounced;
    // An interleaved frame being skipped: header bytes seen (0: none) and
    // payload bytes left.  Loop thread only.
    unsigned mSkipHeader = 0;
    size_t mSkipLeft = 0;
    bool mMediaOnSocket = false;  // a pushed track has read the socket
};

}  // namespace tarpon
