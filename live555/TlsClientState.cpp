// The library's TLS client handshake, defined here so that it checks the server's certificate.
//
// LIVE555's ClientTLSState makes its connection with no verification at all
// and offers only a compile-time hook.  The module defines the two members
// that make the connection, ClientTLSState::setup and ClientTLSState::connect;
// the library calls them through the PLT, so its calls reach these
// (live555/SendRoutineCheck.cpp refuses to start the module where they would
// not).  The check runs inside the handshake, before the library can write a
// request: a failed one returns -1, and the library fails every request
// waiting for the connection without sending it.
#include <liveMedia.hh>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "core/ComError.h"
#include "core/DebugPrintf.h"
#include "live555/PacketSendRoutines.h"
#include "live555/TlsClientPolicy.h"
#include "live555/TlsTrust.h"

namespace {

tarpon::CTlsClientPolicy* PolicyOf(RTSPClient& client) { return dynamic_cast<tarpon::CTlsClientPolicy*>(&client); }

}  // namespace

Boolean ClientTLSState::setup(int socketNum) {
    return tarpon::GuardOr("ClientTLSState::setup", Boolean(False), [&]() -> Boolean {
        initLibrary();
        tarpon::CTlsClientPolicy* policy = PolicyOf(fClient);
        const std::shared_ptr<const tarpon::TlsTrust> trust =
            policy != nullptr ? policy->HandshakeTrust() : tarpon::TlsTrust::System();
        const std::string host = tarpon::HostOfUrl(fClient.url());
        do {
            fCtx = SSL_CTX_new(TLS_client_method());
            if (fCtx == nullptr) break;
            SSL_CTX_set_min_proto_version(fCtx, TLS1_2_VERSION);
            SSL_CTX_set_mode(fCtx, tarpon::kTlsWriteModes);
            fCon = SSL_new(fCtx);
            if (fCon == nullptr) break;
            if (!trust->Configure(fCtx, fCon, host)) {
                const std::string reason = "TLS: cannot check the server's certificate for host '" + host + "'";
                fClient.envir().setResultMsg(reason.c_str());
                if (policy != nullptr) policy->OnTlsFailure(TARPON_E_TLS_HANDSHAKE_FAILED, reason);
                break;
            }
            if (trust->GetMode() == tarpon::TlsTrust::Mode::Unchecked) {
                tarpon::DebugPrintf(
                    "TLS warning: the certificate of %s is NOT checked (the client opted out); the "
                    "connection is encrypted to whoever answers\n",
                    host.c_str());
            }
            BIO* bio = BIO_new_socket(socketNum, BIO_NOCLOSE);
            if (bio == nullptr) break;
            SSL_set_bio(fCon, bio, bio);
            SSL_set_connect_state(fCon);
            fHasBeenSetup = True;
            return True;
        } while (false);
        ERR_clear_error();
        reset();
        return False;
    });
}

int ClientTLSState::connect(int socketNum) {
    return tarpon::GuardOr("ClientTLSState::connect", -1, [&]() -> int {
        if (!fHasBeenSetup && !setup(socketNum)) return -1;
        ERR_clear_error();
        const int result = SSL_connect(fCon);
        const int error = SSL_get_error(fCon, result);
        if (result > 0) {
            tarpon::CTlsClientPolicy* policy = PolicyOf(fClient);
            std::string reason;
            const std::shared_ptr<const tarpon::TlsTrust> trust =
                policy != nullptr ? policy->HandshakeTrust() : tarpon::TlsTrust::System();
            if (trust->CheckPresented(fCon, &reason)) return result;
            reason = "TLS: " + reason;
            fClient.envir().setResultMsg(reason.c_str());
            if (policy != nullptr) policy->OnTlsFailure(TARPON_E_TLS_UNTRUSTED, reason);
            return -1;
        }
        if (result < 0 && (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)) {
            fClient.envir().taskScheduler().setBackgroundHandling(socketNum,
                error == SSL_ERROR_WANT_READ ? SOCKET_READABLE : SOCKET_WRITABLE,
                reinterpret_cast<TaskScheduler::BackgroundHandlerProc*>(&RTSPClient::connectionHandler), &fClient);
            return 0;
        }
        std::string reason;
        const HRESULT outcome = tarpon::ClassifyHandshakeFailure(fCon, error, &reason);
        fClient.envir().setResultMsg(reason.c_str());
        if (tarpon::CTlsClientPolicy* policy = PolicyOf(fClient)) policy->OnTlsFailure(outcome, reason);
        return -1;
    });
}
