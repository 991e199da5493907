// The library's TLS server set-up, defined here so that a connection is made from its server's checked credentials.
//
// LIVE555's ServerTLSState::setup reads the certificate and key files again
// for every connection, writes OpenSSL's errors to standard error, and finds
// a bad key only when the first viewer connects.  The module checks a
// server's credentials once (TlsServerCredentials) and gives the library a
// name for them as its certificate file name; this definition, which the
// library reaches through the PLT (live555/SendRoutineCheck.cpp), makes each
// connection from them.
#include <liveMedia.hh>
#include <openssl/err.h>

#include "core/ComError.h"
#include "core/DebugPrintf.h"
#include "live555/TlsServerCredentials.h"

Boolean ServerTLSState::setup(int socketNum) {
    return tarpon::GuardOr("ServerTLSState::setup", Boolean(False), [&]() -> Boolean {
        initLibrary();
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
