// A viewer's RTSP session: SETUP checks, viewer notifications, keep-alives, refusals before the library leaks.
#include "server/MyRTSPClientSession.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "core/ComError.h"
#include "core/DebugPrintf.h"
#include "server/AuthorizationParser.h"
#include "server/MyRTSPClientConnection.h"
#include "server/MyServerMediaSession.h"
#include "server/PushSession.h"
#include "server/ServerMediaSessionImpl.h"

namespace tarpon {

namespace {

// The Transport header of an answer, up to its line end.
std::string TransportOf(const char* response) {
    const char* at = response;
    for (; *at != '\0'; ++at) {
        if (strncasecmp(at, "\nTransport:", 11) == 0) break;
    }
    if (*at == '\0') return std::string();
    const char* end = std::strpbrk(at + 1, "\r\n");
    return end != nullptr ? std::string(at + 1, end) : std::string(at + 1);
}

}  // namespace

CMyRTSPServer::CMyRTSPClientSession::CMyRTSPClientSession(CMyRTSPServer& server, u_int32_t sessionId)
    : RTSPClientSession(server, sessionId), mLoop(server.Loop()) {}

CMyRTSPServer::CMyRTSPClientSession::~CMyRTSPClientSession() {
    if (mConnection != nullptr) mConnection->ForgetClientSession(this);
    mPush.reset();
    // Every viewer reported joining is reported leaving, an empty name too.
    if (mHasUserName) {
        if (CMyServerMediaSession* stream = BoundStream()) {
            stream->ToOwner([name = mUserName, address = mClientAddress, text = mClientAddressText](
                                CServerMediaSession& owner) { owner.NotifyLeaveSession(name.c_str(), address, text); });
        }
    }
    if (mViewerReported) {
        if (CMyServerMediaSession* stream = BoundStream()) {
            stream->ToOwner(
                [id = fOurSessionId, address = mViewerAddress, name = mViewerName](
                    CServerMediaSession& owner) { owner.NotifyViewer(false, id, address.c_str(), name.c_str()); });
        }
    }
}

CMyServerMediaSession* CMyRTSPServer::CMyRTSPClientSession::BoundStream() const {
    // Every stream filed with our servers is one of ours.
    return static_cast<CMyServerMediaSession*>(fOurServerMediaSession);
}

ServerMediaSession* CMyRTSPServer::CMyRTSPClientSession::NamedSession(
    char const* urlPreSuffix, char const* urlSuffix) const {
    // The stream name is the part before the track, or, for an aggregate
    // SETUP, the suffix or the whole path.
    auto& server = static_cast<CMyRTSPServer&>(fOurRTSPServer);
    if (ServerMediaSession* session = server.FiledSession(urlPreSuffix)) return session;
    if (urlPreSuffix[0] == '\0') return server.FiledSession(urlSuffix);
    const std::string whole = std::string(urlPreSuffix) + "/" + urlSuffix;
    return server.FiledSession(whole.c_str());
}

std::string CMyRTSPServer::CMyRTSPClientSession::NormalizeTransport(const char* request) {
    static constexpr char kHeader[] = "Transport:";
    static constexpr char kLong[] = "RTP/AVP/UDP";
    std::string text(request);
    size_t lineStart = 0;
    while (lineStart < text.size()) {
        size_t lineEnd = text.find('\n', lineStart);
        if (lineEnd == std::string::npos) lineEnd = text.size();
        if (strncasecmp(text.c_str() + lineStart, kHeader, sizeof kHeader - 1) == 0) {
            for (size_t at = text.find(kLong, lineStart); at != std::string::npos && at < lineEnd;
                 at = text.find(kLong, at)) {
                text.erase(at + 7, 4);  // keep "RTP/AVP"
                lineEnd -= 4;
            }
        }
        lineStart = lineEnd + 1;
    }
    DropCopiedFields(text);
    return text;
}

void CMyRTSPServer::CMyRTSPClientSession::DropCopiedFields(std::string& text) {
    // The library copies a destination field and each raw streaming mode out
    // of the Transport header it finds (the first "Transport:" anywhere
    // before the headers end) and loses the copy on some of its answers.  It
    // never uses a client's destination, and a second mode only replaces the
    // first, so both go before it reads the header, field by field as it
    // splits them.
    size_t at = 0;
    for (; at < text.size(); ++at) {
        if (text.compare(at, 3, "\r\n\r") == 0) return;
        if (strncasecmp(text.c_str() + at, "Transport:", 10) == 0) break;
    }
    if (at >= text.size()) return;
    size_t field = at + 10;
    while (field < text.size() && text[field] == ' ') ++field;
    bool sawRawMode = false;
    while (field < text.size()) {
        size_t end = text.find_first_of(";\r\n", field);
        if (end == std::string::npos) end = text.size();
        if (end == field) return;
        const std::string value = text.substr(field, end - field);
        const bool rawMode = value == "RAW/RAW/UDP" || value == "MP2T/H2221/UDP";
        const bool drop = strncasecmp(value.c_str(), "destination=", 12) == 0 || (rawMode && sawRawMode);
        sawRawMode = sawRawMode || rawMode;
        size_t next = end;
        while (next < text.size() && (text[next] == ';' || text[next] == ' ' || text[next] == '\t')) ++next;
        if (drop) {
            text.erase(field, next - field);
            next = field;
        }
        if (next >= text.size() || text[next] == '\r' || text[next] == '\n') return;
        field = next;
    }
}

bool CMyRTSPServer::CMyRTSPClientSession::ClientPortsAreSound(const char* request) {
    static constexpr char kField[] = "client_port=";
    // One port: 1 to 5 digits, 1 to 65535; at is left after it.
    auto port = [](const char*& at) {
        unsigned value = 0;
        int digits = 0;
        for (; *at >= '0' && *at <= '9'; ++at) {
            if (++digits > 5) return false;
            value = value * 10 + unsigned(*at - '0');
        }
        return digits > 0 && value >= 1 && value <= 65535;
    };
    // The library takes its Transport header from wherever the word stands,
    // also inside another line, so every client_port of the request counts.
    for (const char* at = request; *at != '\0'; ++at) {
        if (strncasecmp(at, kField, sizeof kField - 1) != 0) continue;
        const char* value = at + sizeof kField - 1;
        if (!port(value)) return false;
        if (*value == '-' && !port(++value)) return false;
        if (*value != '\0' && std::strchr(";, \t\r\n", *value) == nullptr) return false;
        at = value - 1;
    }
    return true;
}

bool CMyRTSPServer::CMyRTSPClientSession::TransportIsSound(const char* request) {
    // The header as the library finds it: the first "Transport:" anywhere
    // before the headers end, its fields split at ';' up to the line end.
    const char* at = request;
    for (; *at != '\0'; ++at) {
        if (std::strncmp(at, "\r\n\r", 3) == 0) return true;
        if (strncasecmp(at, "Transport:", 10) == 0) break;
    }
    if (*at == '\0') return true;
    static const char* const kModes[] = {"RTP/AVP", "RTP/AVP/UDP", "RTP/AVP/TCP", "RTP/SAVP", "RTP/SAVP/UDP",
        "RTP/SAVP/TCP", "RAW/RAW/UDP", "MP2T/H2221/UDP"};
    std::vector<std::string> names;
    int modes = 0;
    const char* field = at + 10;
    while (*field == ' ') ++field;
    while (*field != '\0' && *field != '\r' && *field != '\n') {
        const size_t length = std::strcspn(field, ";\r\n");
        const std::string value(field, length);
        const size_t equals = value.find('=');
        if (equals != std::string::npos) {
            std::string name = value.substr(0, equals);
            for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
            if (std::find(names.begin(), names.end(), name) != names.end()) return false;
            names.push_back(name);
        } else if (value.find('/') != std::string::npos) {
            bool known = false;
            for (const char* mode : kModes) known = known || value == mode;
            if (!known || ++modes > 1) return false;
        }
        field += length;
        while (*field == ';' || *field == ' ' || *field == '\t') ++field;
    }
    return true;
}

void CMyRTSPServer::CMyRTSPClientSession::handleCmd_SETUP(RTSPServer::RTSPClientConnection* ourClientConnection,
    char const* urlPreSuffix, char const* urlSuffix, char const* fullRequestStr) try {
    TARPON_DCHECK_ON_LOOP(&mLoop);
    auto* connection = static_cast<CMyRTSPClientConnection*>(ourClientConnection);
    // The library checks only the SETUP that creates a session; every SETUP
    // must pass, also one that names an existing session.
    if (!connection->AuthorizeSetup(urlPreSuffix, urlSuffix, fullRequestStr)) return;
    connection->NoteClientSession(this);
    if (HandlePushSetup(connection, urlPreSuffix, urlSuffix, fullRequestStr)) return;

    // The library keeps a session bound to the stream of its first SETUP and
    // refuses a later one that names another stream, or one not filed: such
    // a request names nothing this viewer watches.
    ServerMediaSession* named = NamedSession(urlPreSuffix, urlSuffix);
    if (!ClientPortsAreSound(fullRequestStr) || !TransportIsSound(fullRequestStr)) {
        connection->RefuseTransport();
        return;
    }
    mSetupRequest = NormalizeTransport(fullRequestStr);
    RTSPClientSession::handleCmd_SETUP(ourClientConnection, urlPreSuffix, urlSuffix, mSetupRequest.c_str());

    const char* response = connection->Response();
    if (std::strncmp(response, "RTSP/1.0 200", 12) == 0) {
        const std::string transport = TransportOf(response);
        if (transport.find("RTP/AVP/TCP") != std::string::npos) {
            DebugPrintf("[LiveMedia] unicast stream mode on TCP\n");
        } else if (transport.find("RAW/RAW/UDP") != std::string::npos ||
                   transport.find("MP2T/H2221/UDP") != std::string::npos) {
            DebugPrintf("[LiveMedia] unicast stream mode on RAW UDP\n");
        } else {
            DebugPrintf("[LiveMedia] unicast stream mode on UDP\n");
        }
    }

    // The viewer is reported whatever the library answered, once the session
    // is bound to the filed stream that this SETUP names.
    if (fOurServerMediaSession == nullptr || fOurServerMediaSession != named) return;
    std::string userName;
    const bool hasName = ParseAuthorizationUserName(mSetupRequest.c_str(), &userName);
    // Every viewer once, at its first SETUP of the stream that succeeded.
    if (!mViewerReported && std::strncmp(response, "RTSP/1.0 200", 12) == 0) {
        mViewerReported = true;
        mViewerAddress = connection->ClientAddressText();
        mViewerName = hasName ? userName : std::string();
        if (CMyServerMediaSession* stream = BoundStream()) {
            stream->ToOwner(
                [id = fOurSessionId, address = mViewerAddress, name = mViewerName](
                    CServerMediaSession& owner) { owner.NotifyViewer(true, id, address.c_str(), name.c_str()); });
        }
    }
    if (!hasName) return;
    mHasUserName = true;
    mUserName = userName;
    mClientAddress = connection->ClientAddressField();
    mClientAddressText = connection->ClientAddressText();
    if (CMyServerMediaSession* stream = BoundStream()) {
        stream->ToOwner([name = mUserName, address = mClientAddress, text = mClientAddressText](
                            CServerMediaSession& owner) { owner.NotifyJoinSession(name.c_str(), address, text); });
    }
}
TARPON_GUARD_CATCH("CMyRTSPClientSession::handleCmd_SETUP")

void CMyRTSPServer::CMyRTSPClientSession::handleCmd_PLAY(RTSPServer::RTSPClientConnection* ourClientConnection,
    ServerMediaSubsession* subsession, char const* fullRequestStr) try {
    TARPON_DCHECK_ON_LOOP(&mLoop);
    // The library makes the URL for its answer before its own digest check
    // and does not free it when the check fails; checked here first, the
    // library's check then passes as well.
    auto* connection = static_cast<CMyRTSPClientConnection*>(ourClientConnection);
    const char* stream = fOurServerMediaSession != nullptr ? fOurServerMediaSession->streamName() : "";
    if (!connection->AuthorizeRequest("PLAY", stream, fullRequestStr)) return;
    RTSPClientSession::handleCmd_PLAY(ourClientConnection, subsession, fullRequestStr);
}
TARPON_GUARD_CATCH("CMyRTSPClientSession::handleCmd_PLAY")

void CMyRTSPServer::CMyRTSPClientSession::handleCmd_GET_PARAMETER(
    RTSPServer::RTSPClientConnection* ourClientConnection, ServerMediaSubsession*, char const* fullRequestStr) try {
    TARPON_DCHECK_ON_LOOP(&mLoop);
    AnswerKeepAlive(ourClientConnection, "GET_PARAMETER", fullRequestStr);
}
TARPON_GUARD_CATCH("CMyRTSPClientSession::handleCmd_GET_PARAMETER")

void CMyRTSPServer::CMyRTSPClientSession::handleCmd_SET_PARAMETER(
    RTSPServer::RTSPClientConnection* ourClientConnection, ServerMediaSubsession*, char const* fullRequestStr) try {
    TARPON_DCHECK_ON_LOOP(&mLoop);
    AnswerKeepAlive(ourClientConnection, "SET_PARAMETER", fullRequestStr);
}
TARPON_GUARD_CATCH("CMyRTSPClientSession::handleCmd_SET_PARAMETER")

void CMyRTSPServer::CMyRTSPClientSession::AnswerKeepAlive(
    RTSPServer::RTSPClientConnection* ourClientConnection, const char* method, char const* fullRequestStr) {
    // The players that authenticate a session (ffmpeg, GStreamer, openRTSP)
    // send their credentials on its keep-alives too.
    auto* connection = static_cast<CMyRTSPClientConnection*>(ourClientConnection);
    const char* stream = fOurServerMediaSession != nullptr ? fOurServerMediaSession->streamName() : "";
    if (!connection->AuthorizeRequest(method, stream, fullRequestStr)) return;
    connection->AnswerKeepAlive(fOurSessionId);
}

}  // namespace tarpon
