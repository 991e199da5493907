// IServerPush of CServer: the host's options and callback for pushed streams.
#include <memory>

#include "core/Marshal.h"
#include "server/MyRTSPServer.h"
#include "server/PushAcceptor.h"
#include "server/ServerImpl.h"

namespace tarpon {

namespace {

// Carries the host's push settings and decisions to one CPushAcceptor, which the library server
// holds. Each public method passes its arguments through MarshalCall to its Impl method, and that
// runs inside Guard and reaches the acceptor through Push(). The first valid call creates the
// acceptor, even if it only reads.
constexpr char kSourceFile[] = "ServerPush";
constexpr ULONG kKnownOptions = TARPON_PUSH_ACCEPT | TARPON_PUSH_REPUBLISH | TARPON_PUSH_REPLACE;

}  // namespace

HRESULT CServer::put_PushOptions(ULONG options) { return MarshalCall(this, &CServer::PutPushOptionsImpl, options); }
HRESULT CServer::get_PushOptions(ULONG* options) { return MarshalCall(this, &CServer::GetPushOptionsImpl, options); }
HRESULT CServer::SetPushCallback(IServerPushCB* callback) {
    return MarshalCall(this, &CServer::SetPushCallbackImpl, callback);
}
HRESULT CServer::get_PushCount(ULONG* pVal) { return MarshalCall(this, &CServer::PushCountImpl, pVal); }
HRESULT CServer::DecidePush(IMediaSession* session, HRESULT answer) {
    return MarshalCall(this, &CServer::DecidePushImpl, session, answer);
}

// Creates the acceptor on first use and stores it in mServer, so later calls share its options and
// callback. Call it inside Guard: with a reference to return, a null mServer cannot be reported as
// an HRESULT here.
CPushAcceptor& CServer::Push() {
    CHECK_POINTER(mServer);
    if (!mServer->Push()) mServer->SetPush(std::make_shared<CPushAcceptor>(mServer, mLoop.Get(), mUsers));
    return *mServer->Push();
}

HRESULT CServer::PutPushOptionsImpl(ULONG options) {
    return Guard("CServer::PutPushOptionsImpl", [&]() -> HRESULT {
        // One unknown bit refuses the whole value, before Push() could create an acceptor or
        // change its options.
        if ((options & ~kKnownOptions) != 0) return E_INVALIDARG;
        Push().SetOptions(options);
        return S_OK;
    });
}

HRESULT CServer::GetPushOptionsImpl(ULONG* options) {
    return Guard("CServer::GetPushOptionsImpl", [&]() -> HRESULT {
        CHECK_POINTER(options);
        *options = Push().Options();
        return S_OK;
    });
}

HRESULT CServer::SetPushCallbackImpl(IServerPushCB* callback) {
    return Guard("CServer::SetPushCallbackImpl", [&]() -> HRESULT {
        Push().SetCallback(callback);
        return S_OK;
    });
}

HRESULT CServer::PushCountImpl(ULONG* pVal) {
    return Guard("CServer::PushCountImpl", [&]() -> HRESULT {
        CHECK_POINTER(pVal);
        *pVal = Push().Count();
        return S_OK;
    });
}

HRESULT CServer::DecidePushImpl(IMediaSession* session, HRESULT answer) {
    return Guard("CServer::DecidePushImpl", [&]() -> HRESULT {
        CHECK_POINTER(session);
        // S_FALSE passes SUCCEEDED(), so a caller must compare with S_OK to notice that Decide
        // returned false.
        return Push().Decide(session, answer) ? S_OK : S_FALSE;
    });
}

}  // namespace tarpon
