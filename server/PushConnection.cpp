// The push requests of a server's connections and client sessions: ANNOUNCE,
// the SETUP of a pushed track, RECORD and the rest of a push's requests,
// handed to the server's CPushAcceptor and the CPushSession they name.
#include <sys/socket.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <RTSPCommon.hh>

#include "core/ComError.h"
#include "core/DebugPrintf.h"
#include "server/MyRTSPClientConnection.h"
#include "server/MyRTSPClientSession.h"
#include "server/PushAcceptor.h"
#include "server/PushRequest.h"
#include "server/PushSession.h"

namespace tarpon {

size_t CMyRTSPServer::CMyRTSPClientConnection::RequestLength() const {
    return strnlen(RequestText(), sizeof fRequestBuffer);
}

void CMyRTSPServer::CMyRTSPClientConnection::AnswerSetup(u_int32_t sessionId, const char* transport) {
    const unsigned timeout = static_cast<CMyRTSPServer&>(fOurRTSPServer).ReclamationSeconds();
    char timeoutText[32] = "";
    if (timeout > 0) std::snprintf(timeoutText, sizeof timeoutText, ";timeout=%u", timeout);
    std::snprintf(reinterpret_cast<char*>(fResponseBuffer), sizeof fResponseBuffer,
        "RTSP/1.0 200 OK\r\nCSeq: %s\r\n%sTransport: %s\r\nSession: %08X%s\r\n\r\n",
        fCurrentCSeq != nullptr ? fCurrentCSeq : "", dateHeader(), transport, sessionId, timeoutText);
}

void CMyRTSPServer::CMyRTSPClientConnection::RouteRequestBytesAroundMedia() {
    mMediaOnSocket = true;
    RTPInterface::setServerRequestAlternativeByteHandler(
        envir(), fClientInputSocket, &RTSPClientConnection::handleAlternativeRequestByte, this);
}

void CMyRTSPServer::CMyRTSPClientConnection::DeferAnswer() {
    fResponseBuffer[0] = '\0';  // the library sends what is composed: nothing yet
    mDeferredCSeq = fCurrentCSeq != nullptr ? std::string(fCurrentCSeq).substr(0, 32) : std::string();
    mDecisionDeadline =
        envir().taskScheduler().scheduleDelayedTask(int64_t(TARPON_PUSH_DECISION_MS) * 1000, &OnDecisionDeadline, this);
}

// Keeps nothing alive: the connection unschedules it when it goes.
void CMyRTSPServer::CMyRTSPClientConnection::OnDecisionDeadline(void* self) {
    auto* connection = static_cast<CMyRTSPClientConnection*>(self);
    connection->mDecisionDeadline = nullptr;
    connection->AnswerDeferredAnnounce(E_FAIL, true);
}

void CMyRTSPServer::CMyRTSPClientConnection::AnswerDeferredAnnounce(HRESULT answer, bool timedOut) {
    envir().taskScheduler().unscheduleDelayedTask(mDecisionDeadline);
    mDecisionDeadline = nullptr;
    const char* status = timedOut                   ? "503 Service Unavailable"
                         : SUCCEEDED(answer)        ? "200 OK"
                         : answer == E_ACCESSDENIED ? "403 Forbidden"
                                                    : "406 Not Acceptable";
    if (mAnnounced) {
        mAnnounced->SetAwaitingAnswer(nullptr);
        if (timedOut) {
            mAnnounced->SetEndReason(TARPON_PUSH_END_TIMEOUT);
            mAnnounced.reset();
        } else if (FAILED(answer)) {
            mAnnounced->MarkRefused();  // the host knows
            mAnnounced.reset();
        }
    }
    const std::string text =
        std::string("RTSP/1.0 ") + status + "\r\nCSeq: " + mDeferredCSeq + "\r\n" + dateHeader() + "\r\n";
    SendAnswer(text.data(), text.size());
    if (mHeldRequests.empty()) return;
    std::string held;
    held.swap(mHeldRequests);
    // Held below the buffer's room, which they had when they came.
    std::memcpy(fRequestBuffer + fRequestBytesAlreadySeen, held.data(), held.size());
    mResumingHeld = true;
    handleRequestBytes(int(held.size()));  // may delete this
}

std::unique_ptr<CPushSession> CMyRTSPServer::CMyRTSPClientConnection::TakeAnnounced(const std::string& path) {
    if (!mAnnounced || !mAnnounced->Names(path)) return nullptr;
    return std::move(mAnnounced);
}

bool CMyRTSPServer::CMyRTSPClientConnection::FilterPushBytes(int& newBytesRead) {
    if (newBytesRead > 0 && !Tunnelled()) {
        // The new bytes, read into the buffer after those already seen (one
        // at a time while a pushed track reads the socket), less any
        // interleaved frame that stands where a request would start: a
        // frame for a channel that no track has.
        unsigned char* const start = fRequestBuffer + fRequestBytesAlreadySeen;
        unsigned char* kept = start;
        for (int i = 0; i < newBytesRead; ++i) {
            const unsigned char byte = start[i];
            if (mSkipHeader > 0) {
                // '$', the channel, then the length in two bytes.
                if (mSkipHeader >= 2) mSkipLeft = (mSkipLeft << 8) | byte;
                if (++mSkipHeader == 4) mSkipHeader = 0;
            } else if (mSkipLeft > 0) {
                --mSkipLeft;
            } else if (byte == '$' && kept == fRequestBuffer) {
                mSkipHeader = 1;
                mSkipLeft = 0;
            } else if (mMediaOnSocket && kept == fRequestBuffer && byte != '\r' && byte != '\n' &&
                       !std::isalpha(byte)) {
                // While pushed tracks read the socket, the library takes the
                // '$' and channel of a frame for a channel it does not know
                // and hands on the rest: this is its length.
                mSkipHeader = 3;
                mSkipLeft = byte;
            } else {
                *kept++ = byte;
            }
        }
        newBytesRead = int(kept - start);
        if (newBytesRead == 0) return false;
    }
    if (newBytesRead > 0) {
        // The head of an ANNOUNCE is whole: a body over the bound is refused
        // and the connection closed, since its bytes would not fit.
        const size_t seen = fRequestBytesAlreadySeen + size_t(newBytesRead);
        const char* text = reinterpret_cast<const char*>(fRequestBuffer);
        const std::shared_ptr<CPushAcceptor>& push = static_cast<CMyRTSPServer&>(fOurRTSPServer).Push();
        if (push && push->Accepting() && seen >= 9 && std::strncmp(text, "ANNOUNCE ", 9) == 0) {
            const std::string head(text, seen);
            const size_t end = head.find("\r\n\r\n");
            std::string length;
            if (end != std::string::npos && RequestHeader(head.c_str(), "Content-Length", &length) &&
                std::strtoul(length.c_str(), nullptr, 10) > kMaxPushSdpBytes) {
                std::string cseq;
                RequestHeader(head.c_str(), "CSeq", &cseq);
                const std::string answer = "RTSP/1.0 413 Request Entity Too Large\r\nCSeq: " + cseq.substr(0, 32) +
                                           "\r\n" + dateHeader() + "Connection: close\r\n\r\n";
                SendAnswer(answer.data(), answer.size());      // through TLS on a TLS connection
                RTSPClientConnection::handleRequestBytes(-1);  // closes this connection
                return false;
            }
        }
    }
    return true;
}

bool CMyRTSPServer::CMyRTSPClientConnection::HandlePushRequest() {
    auto& server = static_cast<CMyRTSPServer&>(fOurRTSPServer);
    const std::shared_ptr<CPushAcceptor> push = server.Push();
    if (!push) return false;
    const char* request = RequestText();
    const std::string method = RequestMethod(request);
    try {
        if (method == "ANNOUNCE") {
            if (!push->Accepting()) return false;
            std::unique_ptr<CPushSession> announced = push->HandleAnnounce(*this);
            if (announced) {
                // One announce waits for its SETUP per connection: a second
                // replaces the first.
                if (mAnnounced) mAnnounced->SetEndReason(TARPON_PUSH_END_REPLACED);
                mAnnounced = std::move(announced);
            }
            return true;
        }
        std::string id;
        if (RequestHeader(request, "Session", &id)) {
            id = id.substr(0, id.find(';'));
            auto* session = static_cast<CMyRTSPClientSession*>(server.SessionById(id.c_str()));
            if (session != nullptr && session->mPush) {
                session->HandlePushRequest(this, method.c_str(), request);
                return true;
            }
            if (session == nullptr && method == "RECORD") {
                handleCmd_sessionNotFound();
                return true;
            }
        }
        if (method == "RECORD" && push->Accepting()) {
            Answer("455 Method Not Valid in This State");
            return true;
        }
    } catch (const ComError& error) {
        DebugPrintf("CMyRTSPClientConnection: %s failed: hr=0x%x\n", method.c_str(), unsigned(error.Hr()));
        Answer("500 Internal Server Error");
        return true;
    } catch (const std::bad_alloc&) {
        Answer("500 Internal Server Error");
        return true;
    }
    return false;
}

void CMyRTSPServer::CMyRTSPClientSession::EndWithConnection() {
    if (mPush) mPush->SetEndReason(TARPON_PUSH_END_CONNECTION);
    End();
}

bool CMyRTSPServer::CMyRTSPClientSession::HandlePushSetup(
    CMyRTSPClientConnection* connection, char const* urlPreSuffix, char const* urlSuffix, char const* fullRequestStr) {
    auto& server = static_cast<CMyRTSPServer&>(fOurRTSPServer);
    const std::shared_ptr<CPushAcceptor> push = server.Push();
    if (!push) return false;
    const std::string path =
        urlPreSuffix[0] == '\0' ? std::string(urlSuffix) : std::string(urlPreSuffix) + "/" + urlSuffix;
    if (!mPush) {
        mPush = connection->TakeAnnounced(path);
        if (!mPush) {
            // A track set up to record a stream that nobody announced.
            std::string header;
            PushTransport transport;
            if (push->Accepting() && RequestHeader(fullRequestStr, "Transport", &header) &&
                ParsePushTransport(header, &transport) && transport.record) {
                connection->Answer("455 Method Not Valid in This State");
                return true;
            }
            return false;
        }
        mPush->SetLivenessCallback([this] { noteLiveness(); });
    } else if (!mPush->Names(path)) {
        connection->Answer("455 Method Not Valid in This State", fOurSessionId);
        return true;
    }
    try {
        mPush->HandleSetup(*connection, fOurSessionId, path, fullRequestStr);
    } catch (const ComError& error) {
        DebugPrintf("CMyRTSPClientSession: SETUP of a pushed track failed: hr=0x%x\n", unsigned(error.Hr()));
        connection->Answer("500 Internal Server Error", fOurSessionId);
    }
    return true;
}

bool CMyRTSPServer::CMyRTSPClientSession::HandlePushRequest(
    CMyRTSPClientConnection* connection, const char* method, const char* request) {
    bool ended = false;
    try {
        ended = mPush->HandleRequest(*connection, fOurSessionId, method, request);
    } catch (const ComError& error) {
        DebugPrintf("CMyRTSPClientSession: %s of a push failed: hr=0x%x\n", method, unsigned(error.Hr()));
        connection->Answer("500 Internal Server Error", fOurSessionId);
    }
    if (ended) End();
    return ended;
}

void CMyRTSPServer::CMyRTSPClientSession::handleCmd_withinSession(RTSPServer::RTSPClientConnection* ourClientConnection,
    char const* cmdName, char const* urlPreSuffix, char const* urlSuffix, char const* fullRequestStr) try {
    if (!mPush) {
        RTSPClientSession::handleCmd_withinSession(
            ourClientConnection, cmdName, urlPreSuffix, urlSuffix, fullRequestStr);
        return;
    }
    HandlePushRequest(static_cast<CMyRTSPClientConnection*>(ourClientConnection), cmdName, fullRequestStr);
}
TARPON_GUARD_CATCH("CMyRTSPClientSession::handleCmd_withinSession")

}  // namespace tarpon
