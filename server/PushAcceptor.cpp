// A server's pushed streams: options, the host's callback, names, and ANNOUNCE.
#include "server/PushAcceptor.h"

#include <netinet/in.h>
#include <strings.h>

#include <algorithm>
#include <new>

#include "core/ComError.h"
#include "core/DebugPrintf.h"
#include "platform/Bstr.h"
#include "receiving/MediaSessionImpl.h"
#include "server/AuthorizationParser.h"
#include "server/MyRTSPClientConnection.h"
#include "server/MyRTSPClientSession.h"
#include "server/PushRequest.h"
#include "server/PushSession.h"
#include "server/UserAuthenticationDatabaseImpl.h"

namespace tarpon {

namespace {

// Takes an ANNOUNCE from its request text to a running push. HandleAnnounce refuses step by step,
// composing each answer on the connection, then builds a CMediaSession from the cleaned SDP, wraps
// it in a CPushSession, enters that in mPushes and asks the host's callback. The caller owns the
// returned push, while mPushes only borrows it. Decide supplies an answer the host gives during or
// after that callback. File and Unfile keep mRepublished in step with the server's streams, so
// that the name check can tell pushed streams from the host's own.
constexpr char kSourceFile[] = "PushAcceptor";

// A BSTR owned for one call.
class CallString {
public:
    explicit CallString(const std::string& text) : mText(BstrFromNarrow(text.c_str())) {
        CHECK_HR(mText != nullptr ? S_OK : E_OUTOFMEMORY);
    }
    ~CallString() { SysFreeString(mText); }
    // A copy would free the same BSTR a second time.
    CallString(const CallString&) = delete;
    CallString& operator=(const CallString&) = delete;
    BSTR Get() const { return mText; }

private:
    BSTR mText;
};

}  // namespace

CPushAcceptor::CPushAcceptor(CMyRTSPServer* server, CLoop* loop, CUserAuthenticationDatabase* users)
    : mServer(server), mUsers(users) {
    mLoop = loop;
}

std::unique_ptr<CPushSession> CPushAcceptor::HandleAnnounce(CMyRTSPServer::CMyRTSPClientConnection& connection) {
    const char* request = connection.RequestText();
    std::string name;
    if (!RequestPath(request, &name) || name.empty()) {
        connection.Answer("400 Bad Request");
        return nullptr;
    }
    // No answer is composed here, unlike the other refusals: that is left to AuthorizeRequest.
    if (!connection.AuthorizeRequest("ANNOUNCE", name.c_str(), request)) return nullptr;
    std::string user;
    const bool named = ParseAuthorizationUserName(request, &user);
    // With a user table the client needs both a name and the publish right; without one, anybody
    // who got this far may push.
    if (mUsers != nullptr && (!named || !mUsers->MayPublish(user))) {
        DebugPrintf(
            "CPushAcceptor: %s may not push %s\n", named ? "this user" : "a client without a name", name.c_str());
        connection.Answer("403 Forbidden");
        return nullptr;
    }
    std::string type;
    // Comparing 15 characters, the length of "application/sdp", lets parameters follow, as in
    // "application/sdp; charset=utf-8".
    if (!RequestHeader(request, "Content-Type", &type) || strncasecmp(type.c_str(), "application/sdp", 15) != 0) {
        connection.Answer("415 Unsupported Media Type");
        return nullptr;
    }
    const size_t length = connection.RequestLength();
    const size_t body = RequestBodyOffset(request, length);
    std::string declared;
    // Without a body the offset is npos, and subtracting it from length would wrap round.
    size_t bodyLength = body == std::string::npos ? 0 : length - body;
    if (RequestHeader(request, "Content-Length", &declared)) {
        const unsigned long value = std::strtoul(declared.c_str(), nullptr, 10);
        if (value > kMaxPushSdpBytes) {
            connection.Answer("413 Request Entity Too Large");
            return nullptr;
        }
        // The header can only shorten the body: with 500 bytes received, a declared 300 gives 300
        // and a declared 800 gives 500.
        bodyLength = std::min<size_t>(bodyLength, value);
    }
    // Catches a long body that came without a Content-Length.
    if (bodyLength > kMaxPushSdpBytes) {
        connection.Answer("413 Request Entity Too Large");
        return nullptr;
    }
    std::string cleaned;
    unsigned tracks = 0;
    const sockaddr_storage& from = connection.ClientAddress();
    // An IPv4 client accepted on an IPv6 socket shows up as AF_INET6 with a mapped address, and
    // counts as IPv4 here.
    const bool ipv6 =
        from.ss_family == AF_INET6 && !IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6&>(from).sin6_addr);
    // CleanPushSdp is skipped when there is no body, since request + npos is no valid pointer.
    const SdpCheck check = body == std::string::npos
                               ? SdpCheck::Malformed
                               : CleanPushSdp(std::string(request + body, bodyLength), ipv6, &cleaned, &tracks);
    if (check == SdpCheck::TooManyTracks || check == SdpCheck::NotRtp) {
        connection.Answer("406 Not Acceptable");
        return nullptr;
    }
    if (check != SdpCheck::Ok) {
        connection.Answer("400 Bad Request");
        return nullptr;
    }

    // The name: a stream of the host's, or one pushed already.
    const bool replace = (mOptions & TARPON_PUSH_REPLACE) != 0;
    ServerMediaSession* filed = mServer->FiledSession(name.c_str());
    // A republished push passes here even without the replace option; the lookup in mPushes below
    // decides about it, and also finds pushes that have no filed stream.
    if (filed != nullptr && !IsRepublished(filed) && !replace) {
        connection.Answer("403 Forbidden");
        return nullptr;
    }
    auto existing = mPushes.find(name);
    if (existing != mPushes.end()) {
        if (!replace) {
            connection.Answer("455 Method Not Valid in This State");
            return nullptr;
        }
        // The old push's session goes later, with its connection or timeout.
        existing->second->End(TARPON_PUSH_END_REPLACED);
    }

    auto* session = new (std::nothrow) CMediaSession();
    CHECK_HR(session != nullptr ? S_OK : E_OUTOFMEMORY);
    ComPtr<IMediaSession> sessionObject(session);
    {
        BSTR sdp = BstrFromNarrow(cleaned.c_str());
        CHECK_HR(sdp != nullptr ? S_OK : E_OUTOFMEMORY);
        try {
            session->Initialize(sdp, mLoop.Get(), mLoop->Environment());
        } catch (const ComError& error) {
            SysFreeString(sdp);
            // Running out of memory is the server's failure and goes on to the caller; any other
            // error means the SDP was not usable.
            if (error.Hr() == E_OUTOFMEMORY) throw;
            connection.Answer("406 Not Acceptable");
            return nullptr;
        }
        SysFreeString(sdp);
    }
    // shared_from_this requires that this acceptor is already held by a shared_ptr.
    auto push = std::make_unique<CPushSession>(shared_from_this(), name, named ? user : std::string(),
        connection.ClientAddressText(), connection.ClientAddress(), session);
    push->Prepare();
    mPushes[name] = push.get();

    if (mCallback) {
        // A reference of our own keeps the callback alive if the host replaces it from inside the
        // call.
        ComPtr<IServerPushCB> callback(mCallback);
        const CallString nameText(name), userText(named ? user : std::string()),
            addressText(connection.ClientAddressText());
        mAnnouncing = push.get();
        mAnsweredEarly = false;
        HRESULT hr = callback->OnAnnounce(nameText.Get(), userText.Get(), addressText.Get(), session);
        mAnnouncing = nullptr;
        // An answer given from inside OnAnnounce counts only if the call then returns deferred:
        // Decide with E_ACCESSDENIED followed by TARPON_S_PUSH_DEFERRED gives 403. Otherwise the
        // returned value wins.
        if (hr == TARPON_S_PUSH_DEFERRED && mAnsweredEarly) hr = mEarlyAnswer;
        if (FAILED(hr)) {
            connection.Answer(hr == E_ACCESSDENIED ? "403 Forbidden" : "406 Not Acceptable");
            return nullptr;  // the push ends unheard
        }
        if (hr == TARPON_S_PUSH_DEFERRED) {
            push->MarkAccepted();
            // Decide recognises a waiting push by this connection being set, and answers through
            // it later.
            push->SetAwaitingAnswer(&connection);
            connection.DeferAnswer();
            return push;
        }
    }
    push->MarkAccepted();
    connection.Answer("200 OK");
    return push;
}

bool CPushAcceptor::Decide(IMediaSession* session, HRESULT answer) {
    // OnAnnounce is still running for this session, so the answer is only noted; HandleAnnounce
    // acts on it once the call returns.
    if (mAnnouncing != nullptr && mAnnouncing->Session() == session) {
        mAnsweredEarly = true;
        mEarlyAnswer = answer;
        return true;
    }
    for (const auto& [name, push] : mPushes) {
        if (push->Session() != session || push->AwaitingAnswer() == nullptr) continue;
        push->AwaitingAnswer()->AnswerDeferredAnnounce(answer, false);  // may end push and its connection
        // Returning at once matters: the call above may have erased the entry the loop stands on.
        return true;
    }
    return false;
}

void CPushAcceptor::Forget(CPushSession* push) {
    auto found = mPushes.find(push->Name());
    // After a replacement the name may already lead to a newer push, which a late Forget from the
    // old one must leave in place.
    if (found != mPushes.end() && found->second == push) mPushes.erase(found);
}

void CPushAcceptor::NotifyEnded(const std::string& name, LONG reason) {
    if (!mCallback) return;
    ComPtr<IServerPushCB> callback(mCallback);
    const CallString text(name);
    callback->OnPushEnded(text.Get(), reason);
}

void CPushAcceptor::File(ServerMediaSession* stream) {
    if (mServer == nullptr) return;
    mRepublished.insert(stream);
    mServer->addServerMediaSession(stream);
}

void CPushAcceptor::Unfile(ServerMediaSession* stream, const void* spare) {
    // Comes before the server check so that the set drops the pointer even while the server is
    // closing.
    mRepublished.erase(stream);
    if (mServer == nullptr) return;
    mServer->CloseViewersOf(stream, spare);
    // The name may lead to another stream by now; then only this stream's client sessions are
    // closed and the other stays filed.
    if (mServer->FiledSession(stream->streamName()) == stream) {
        mServer->deleteServerMediaSession(stream);
    } else {
        mServer->closeAllClientSessionsForServerMediaSession(stream);
    }
}

// Goes by the pointer, not the name, so a host's stream that shares a push's name is not mistaken
// for one.
bool CPushAcceptor::IsRepublished(ServerMediaSession* stream) const { return mRepublished.count(stream) != 0; }

}  // namespace tarpon
