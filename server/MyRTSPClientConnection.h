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

#include <string>
#include <vector>

#include <tarpon/WinTypes.h>

#include "server/MyRTSPClientSession.h"
#include "server/MyRTSPServer.h"

namespace tarpon {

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

protected:
    // On a server with users, a request that names a session must pass the
    // digest check, whether the session exists or not: a keep-alive answered
    // 200, or 454 for a made-up id, told a stranger which sessions exist.
    void handleCmd_OPTIONS() override;
    void handleCmd_sessionNotFound() override;

private:
    void WriteConnectionLines();
    // The digest check for the request being handled, under its own method.
    bool AuthorizeCurrentRequest();

    // The server's loop, kept here: the library destroys connections from the
    // base of a server whose own destructor has run.
    CLoop& mLoop;
    // Client sessions set up here; each points back at us.  Loop thread only.
    std::vector<CMyRTSPClientSession*> mSessions;
};

}  // namespace tarpon
