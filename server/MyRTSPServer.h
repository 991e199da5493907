// CMyRTSPServer: the library RTSP server behind a CServer.  It listens on the
// host's port (IPv4, and IPv6 where the machine has it), answers the RTSP
// requests for the streams filed with it, and optionally accepts RTSP
// tunnelled over HTTP on a second port.
//
// Created by CServer::Initialize and closed by CServer, on the loop thread;
// the library runs it on that thread only.
#pragma once

#include <liveMedia.hh>

#include <string>

namespace tarpon {

class CMyRTSPServer : public RTSPServer {
public:
    // port in network order; authDatabase borrowed (may be null).  Null when
    // the listening socket cannot be opened.
    static CMyRTSPServer* createNew(UsageEnvironment& env, Port port, UserAuthenticationDatabase* authDatabase,
                                    unsigned reclamationTestSeconds);

    // One RTSP client session (a viewer's requests, across its connections).
    // Created by the library through createNewClientSession and destroyed by
    // it, on the loop thread.
    class CMyRTSPClientSession : public RTSPServer::RTSPClientSession {
    public:
        CMyRTSPClientSession(CMyRTSPServer& server, u_int32_t sessionId) : RTSPClientSession(server, sessionId) {}
        ~CMyRTSPClientSession() override = default;

        // "RTP/AVP/UDP;..." in a Transport header as the plain "RTP/AVP;..."
        // it means (RFC 2326, 12.39), so that the library's parser, which
        // knows only the short form, accepts such players over UDP.
        static std::string NormalizeTransport(const char* request);

    protected:
        void handleCmd_SETUP(RTSPServer::RTSPClientConnection* ourClientConnection, char const* urlPreSuffix,
                             char const* urlSuffix, char const* fullRequestStr) override;

    private:
        // The rewritten request, kept for as long as the library may read it.
        std::string mSetupRequest;
    };

protected:
    CMyRTSPServer(UsageEnvironment& env, int socketIPv4, int socketIPv6, Port port,
                  UserAuthenticationDatabase* authDatabase, unsigned reclamationTestSeconds)
        : RTSPServer(env, socketIPv4, socketIPv6, port, authDatabase, reclamationTestSeconds) {}
    ~CMyRTSPServer() override = default;

    ClientSession* createNewClientSession(u_int32_t sessionId) override;
};

}  // namespace tarpon
