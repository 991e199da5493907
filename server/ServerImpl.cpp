// The host's RTSP server: its listening ports, published streams and HTTP tunnelling.
#include "server/ServerImpl.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <liveMedia.hh>

#include "core/DebugPrintf.h"
#include "core/ErrorText.h"
#include "core/Marshal.h"
#include "core/RunClose.h"
#include "platform/Bstr.h"
#include "server/MyRTSPServer.h"
#include "server/MyServerMediaSession.h"
#include "server/ServerLoops.h"
#include "server/ServerMediaSessionImpl.h"
#include "server/UserAuthenticationDatabaseImpl.h"

namespace tarpon {

namespace {

constexpr char kSourceFile[] = "ServerImpl";

// Why the library could not listen on port: a probe bind with the options
// of the library's own listening sockets, which fails as the library's did.
// E_INVALIDARG when the probe binds (the failure lay elsewhere).
HRESULT WhyPortCannotBeOpened(USHORT port) {
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    if (probe < 0) return E_INVALIDARG;
    const int yes = 1;
    ::setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    const int bound = ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    const int error = bound == 0 ? 0 : errno;
    ::close(probe);
    if (error == EADDRINUSE) return TARPON_E_ADDRESS_IN_USE;
    if (error == EACCES) return TARPON_E_PORT_ACCESS_DENIED;
    return E_INVALIDARG;
}

}  // namespace

CServer::CServer() = default;

CServer::~CServer() {
    if (mServer == nullptr) return;
    RunClose(mLoop.Get(), &CloseServerOnLoop, this);
}

void CServer::CloseServerOnLoop(void* self) {
    auto* server = static_cast<CServer*>(self);
    // The other loops' viewers go first: their streams are copies of this
    // server's.
    if (server->mLoops) {
        server->mServer->SetLoops(nullptr);
        server->mLoops.reset();
    }
    // The viewers hear that their streams end before the library tears them
    // down (its own BYE would go out after their addresses are gone).
    server->mServer->SayGoodbyeToAll();
    // Closes the listening sockets and every filed session that no client
    // session still uses; the others follow when their last client goes.
    // Null first: a host called from inside the close (a push ending) finds
    // the server gone rather than half closed.
    CMyRTSPServer* closing = server->mServer;
    server->mServer = nullptr;
    Medium::close(closing);
}

void CServer::Initialize(CLoop* loop, UsageEnvironment& environment, USHORT port, ULONG reclamationTestSeconds,
    IUserAuthenticationDatabase* userAuthDB) {
    UserAuthenticationDatabase* database = nullptr;
    if (userAuthDB != nullptr) {
        mUsers = ImplementationOf<CUserAuthenticationDatabase>(userAuthDB);
        database = mUsers->Database();
    }
    mServer = CMyRTSPServer::createNew(environment, *loop, Port(port), database, reclamationTestSeconds);
    if (mServer == nullptr) {
        const HRESULT why = WhyPortCannotBeOpened(port);
        if (why == E_INVALIDARG) CHECK_HR(why);
        // The port is the host's user's to change: the line names it.
        char words[128];
        FormatErrorText(why, words, sizeof words);
        DebugPrintf("tarpon: cannot serve RTSP on port %u: %s\n", unsigned(port), words);
        throw ComError(why);
    }
    mReclamationSeconds = reclamationTestSeconds;
    mLoop = loop;
}

HRESULT CServer::SetLoopCount(ULONG count) { return MarshalCall(this, &CServer::SetLoopCountImpl, count); }
HRESULT CServer::GetLoopCount(ULONG* count) { return MarshalCall(this, &CServer::LoopCountImpl, count); }

HRESULT CServer::SetLoopCountImpl(ULONG count) {
    TARPON_DCHECK_ON_LOOP(mLoop);
    return Guard("CServer::SetLoopCountImpl", [&]() -> HRESULT {
        CHECK_POINTER(mServer);
        ULONG resolved = 1;
        CHECK_HR(CServerLoops::Resolve(count, &resolved));
        // A viewer's loop is for good: the count is the first connection's.
        if (mServer->AcceptedAny()) return E_UNEXPECTED;
        if (mLoops) {
            mServer->SetLoops(nullptr);
            mLoops.reset();
        }
        if (resolved <= 1) return S_OK;
        auto loops = std::make_unique<CServerLoops>(
            *mServer, mUsers != nullptr ? mUsers->Database() : nullptr, unsigned(mReclamationSeconds));
        loops->Start(unsigned(resolved));
        mLoops = std::move(loops);
        mServer->SetLoops(mLoops.get());
        return S_OK;
    });
}

HRESULT CServer::LoopCountImpl(ULONG* count) {
    TARPON_DCHECK_ON_LOOP(mLoop);
    return Guard("CServer::LoopCountImpl", [&]() -> HRESULT {
        CHECK_POINTER(mServer);
        CHECK_POINTER(count);
        *count = mLoops ? mLoops->Count() : 1;
        return S_OK;
    });
}

HRESULT CServer::put_MaxConnections(ULONG value) { return MarshalCall(this, &CServer::SetMaxConnectionsImpl, value); }
HRESULT CServer::get_MaxConnections(ULONG* pVal) { return MarshalCall(this, &CServer::MaxConnectionsImpl, pVal); }
HRESULT CServer::get_ConnectionCount(ULONG* pVal) { return MarshalCall(this, &CServer::ConnectionCountImpl, pVal); }

HRESULT CServer::SetMaxConnectionsImpl(ULONG value) {
    TARPON_DCHECK_ON_LOOP(mLoop);
    return Guard("CServer::SetMaxConnectionsImpl", [&]() -> HRESULT {
        CHECK_POINTER(mServer);
        mServer->SetMaxConnections(value);
        return S_OK;
    });
}

HRESULT CServer::MaxConnectionsImpl(ULONG* pVal) {
    TARPON_DCHECK_ON_LOOP(mLoop);
    return Guard("CServer::MaxConnectionsImpl", [&]() -> HRESULT {
        CHECK_POINTER(mServer);
        CHECK_POINTER(pVal);
        *pVal = mServer->MaxConnections();
        return S_OK;
    });
}

HRESULT CServer::ConnectionCountImpl(ULONG* pVal) {
    TARPON_DCHECK_ON_LOOP(mLoop);
    return Guard("CServer::ConnectionCountImpl", [&]() -> HRESULT {
        CHECK_POINTER(mServer);
        CHECK_POINTER(pVal);
        *pVal = mServer->ConnectionCount();
        return S_OK;
    });
}

HRESULT CServer::put_RequestTimeout(ULONG milliseconds) {
    return MarshalCall(this, &CServer::SetLimitImpl, int(Limit::RequestTimeout), milliseconds);
}
HRESULT CServer::get_RequestTimeout(ULONG* milliseconds) {
    return MarshalCall(this, &CServer::LimitImpl, int(Limit::RequestTimeout), milliseconds);
}
HRESULT CServer::put_IdleTimeout(ULONG milliseconds) {
    return MarshalCall(this, &CServer::SetLimitImpl, int(Limit::IdleTimeout), milliseconds);
}
HRESULT CServer::get_IdleTimeout(ULONG* milliseconds) {
    return MarshalCall(this, &CServer::LimitImpl, int(Limit::IdleTimeout), milliseconds);
}
HRESULT CServer::put_MaxConnectionsPerAddress(ULONG value) {
    return MarshalCall(this, &CServer::SetLimitImpl, int(Limit::PerAddress), value);
}
HRESULT CServer::get_MaxConnectionsPerAddress(ULONG* pVal) {
    return MarshalCall(this, &CServer::LimitImpl, int(Limit::PerAddress), pVal);
}

HRESULT CServer::SetLimitImpl(int which, ULONG value) {
    return Guard("CServer::SetLimitImpl", [&]() -> HRESULT {
        CHECK_POINTER(mServer);
        switch (Limit(which)) {
            case Limit::RequestTimeout:
                mServer->SetRequestTimeout(value);
                break;
            case Limit::IdleTimeout:
                mServer->SetIdleTimeout(value);
                break;
            case Limit::PerAddress:
                mServer->SetMaxConnectionsPerAddress(value);
                break;
        }
        if (mLoops) {
            mLoops->SetLimits(mServer->RequestTimeout(), mServer->IdleTimeout(), mServer->MaxConnectionsPerAddress());
        }
        return S_OK;
    });
}

HRESULT CServer::LimitImpl(int which, ULONG* pVal) {
    return Guard("CServer::LimitImpl", [&]() -> HRESULT {
        CHECK_POINTER(mServer);
        CHECK_POINTER(pVal);
        switch (Limit(which)) {
            case Limit::RequestTimeout:
                *pVal = mServer->RequestTimeout();
                break;
            case Limit::IdleTimeout:
                *pVal = mServer->IdleTimeout();
                break;
            case Limit::PerAddress:
                *pVal = mServer->MaxConnectionsPerAddress();
                break;
        }
        return S_OK;
    });
}

HRESULT CServer::AddServerMediaSession(IServerMediaSession* session) {
    return MarshalCall(this, &CServer::AddServerMediaSessionImpl, session);
}

HRESULT CServer::SetupRTSPOverHTTP(LONG port, VARIANT_BOOL* ret) {
    return MarshalCall(this, &CServer::SetupRTSPOverHTTPImpl, port, ret);
}

HRESULT CServer::AddServerMediaSessionImpl(IServerMediaSession* session) {
    TARPON_DCHECK_ON_LOOP(mLoop);
    return Guard("CServer::AddServerMediaSessionImpl", [&]() -> HRESULT {
        CServerMediaSession* stream = ImplementationOf<CServerMediaSession>(session);
        CHECK_POINTER(mServer);
        // Published once only: filing it again (here or on another server)
        // would let a server close it while another still serves it.
        CHECK_HR(stream->OwnsSession() ? S_OK : E_INVALIDARG);
        CMyServerMediaSession* librarySession = stream->LibrarySession();
        if (librarySession != nullptr) {
            CHECK_HR(&librarySession->envir() == &mServer->envir() ? S_OK : E_INVALIDARG);
            // A stream of the same name that this one replaces is no longer
            // this server's to end.
            if (auto* replaced =
                    dynamic_cast<CMyServerMediaSession*>(mServer->FiledSession(librarySession->streamName()))) {
                replaced->FiledWith(nullptr);
                mServer->ForgetStream(replaced);
            }
            mServer->addServerMediaSession(librarySession);
            librarySession->FiledWith(mServer);
            if (mLoops) mLoops->FileStream(*librarySession);
        }
        stream->SessionHandedOver();
        return S_OK;
    });
}

HRESULT CServer::SetupRTSPOverHTTPImpl(LONG port, VARIANT_BOOL* ret) {
    TARPON_DCHECK_ON_LOOP(mLoop);
    if (ret == nullptr) return E_POINTER;
    const HRESULT ready = Guard("CServer::SetupRTSPOverHTTP", [&]() -> HRESULT {
        CHECK_POINTER(mServer);
        return S_OK;
    });
    if (FAILED(ready)) return ready;
    // One tunnelling port per server.
    if (mServer->HttpPort() != 0) {
        *ret = VARIANT_FALSE;
        return S_FALSE;
    }
    // The IPv4 socket decides, as for the RTSP port: IPv4 players could not
    // reach a port that another program holds there.
    *ret = mServer->OpenHttpPort(portNumBits(uint32_t(port) & 0xFFFF)) ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

// ---- IServerTls ----

HRESULT CServer::SetCertificateFiles(BSTR chainFile, BSTR keyFile) {
    return MarshalCall(this, &CServer::SetCertificateImpl, LONG(1), chainFile, keyFile);
}

HRESULT CServer::SetCertificatePem(BSTR chainPem, BSTR keyPem) {
    return MarshalCall(this, &CServer::SetCertificateImpl, LONG(0), chainPem, keyPem);
}

HRESULT CServer::EnableTls(USHORT port, LONG flags) { return MarshalCall(this, &CServer::EnableTlsImpl, port, flags); }

HRESULT CServer::SetCertificateImpl(LONG files, BSTR chain, BSTR key) {
    return Guard("CServer::SetCertificateImpl", [&]() -> HRESULT {
        CHECK_POINTER(mServer);
        const NarrowString chainText = NarrowFromBstr(chain);
        const NarrowString keyText = NarrowFromBstr(key);
        std::string reason;
        const HRESULT hr = files != 0 ? mTls.SetFiles(chainText.CStr(), keyText.CStr(), &reason)
                                      : mTls.SetPem(chainText.IsNull() ? "" : chainText.CStr(),
                                            keyText.IsNull() ? "" : keyText.CStr(), &reason);
        if (FAILED(hr)) DebugPrintf("CServer: the TLS certificate was refused: %s\n", reason.c_str());
        return hr;
    });
}

HRESULT CServer::EnableTlsImpl(USHORT port, LONG flags) {
    return Guard("CServer::EnableTlsImpl", [&]() -> HRESULT {
        CHECK_POINTER(mServer);
        std::string reason;
        const HRESULT hr = mTls.Enable(*mServer, port, flags, &reason);
        if (FAILED(hr) && !reason.empty()) DebugPrintf("CServer: TLS is not served: %s\n", reason.c_str());
        return hr;
    });
}

}  // namespace tarpon
