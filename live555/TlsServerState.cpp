// The library's TLS server set-up, defined here so that a connection is made from its server's checked credentials.
//
// LIVE555's ServerTLSState::setup reads the certificate and key files again
// for every connection, writes OpenSSL's errors to standard error, and finds
// a bad key only when the first viewer connects.  The module checks a
// server's credentials once (TlsServerCredentials) and gives the library a
// name for them as its certificate file name; this definition, which the
// library reaches through the PLT (live555/SendRoutineCheck.cpp), makes each
// connection from them.  ServerTLSState::accept is defined here too, so that
// a failed handshake leaves OpenSSL's reason in the result message (the
// library's names only the system's last error).
#include <liveMedia.hh>
#include <openssl/err.h>

#include "core/ComError.h"
#include "core/DebugPrintf.h"
#include "live555/TlsServerCredentials.h"

Boolean ServerTLSState::setup(int socketNum) {
    return tarpon::GuardOr("ServerTLSState::setup", Boolean(False), [&]() -> Boolean {
        // No initLibrary(): OpenSSL made ready when the credentials' context
        // was made, and the library's flag for it is unguarded, while the
        // loops of one server shake hands at the same time.
        const std::shared_ptr<const tarpon::TlsServerCredentials> credentials =
            tarpon::FindTlsCredentials(fCertificateFileName);
        if (credentials == nullptr) {
            // Not the module's name: a server without credentials (or gone).
            tarpon::DebugPrintf("ServerTLSState: no TLS credentials for this server\n");
            return False;
        }
        SSL_CTX* context = nullptr;
        SSL* connection = credentials->NewConnection(socketNum, &context);
        if (connection == nullptr) {
            ERR_clear_error();
            return False;
        }
        fCtx = context;
        fCon = connection;
        fHasBeenSetup = True;
        return True;
    });
}

int ServerTLSState::accept(int socketNum) {
    return tarpon::GuardOr("ServerTLSState::accept", -1, [&]() -> int {
        if (!fHasBeenSetup && !setup(socketNum)) {
            fEnv.setResultMsg("no TLS credentials for this connection");
            return -1;
        }
        ERR_clear_error();
        const int result = SSL_accept(fCon);
        if (result > 0) return result;
        const int error = SSL_get_error(fCon, result);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return 0;
        const unsigned long reason = ERR_get_error();
        ERR_clear_error();
        if (reason != 0) {
            char text[256];
            ERR_error_string_n(reason, text, sizeof text);
            fEnv.setResultMsg(text);
        } else {
            fEnv.setResultMsg(error == SSL_ERROR_SYSCALL || error == SSL_ERROR_ZERO_RETURN
                                  ? "the client closed the connection during the handshake"
                                  : "the handshake failed");
        }
        return -1;
    });
}
