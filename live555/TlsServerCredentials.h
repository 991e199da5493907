// TlsServerCredentials: a server's certificate chain and private key, checked
// once, as the OpenSSL context every TLS connection of that server is made
// from; and the table through which the library's ServerTLSState finds them.
//
// Made by CServer (IServerTls) on the loop thread from PEM text; immutable
// afterwards.  The library's per-connection TLS state names credentials by
// the text it keeps as its "certificate file name": Register gives that
// name, and ServerTLSState::setup (live555/TlsServerState.cpp), on any loop
// thread, looks it up.  Nothing here writes key material anywhere.
#pragma once

#include <memory>
#include <string>

#include <openssl/ssl.h>
#include <tarpon/Tarpon.h>

namespace tarpon {

class TlsServerCredentials {
public:
    // From PEM text: the server's certificate first, then any intermediate
    // authorities; and its private key, unencrypted.  S_OK, or
    // TARPON_E_TLS_BAD_CERTIFICATE / TARPON_E_TLS_BAD_KEY with *reason (the
    // key's text never appears in it).
    static HRESULT FromPem(const std::string& chainPem, const std::string& keyPem,
        std::shared_ptr<const TlsServerCredentials>* out, std::string* reason);

    ~TlsServerCredentials();
    TlsServerCredentials(const TlsServerCredentials&) = delete;
    TlsServerCredentials& operator=(const TlsServerCredentials&) = delete;

    // A new connection's OpenSSL state for socket, in server mode; null when
    // out of memory.  *context receives one reference to the shared context.
    SSL* NewConnection(int socket, SSL_CTX** context) const;
    // The subject of the server's certificate, for lines.
    const std::string& Subject() const { return mSubject; }

private:
    TlsServerCredentials() = default;

    SSL_CTX* mContext = nullptr;  // owns one reference
    std::string mSubject;
};

// Files credentials under a new name, which the library may keep as its
// certificate file name; Unregister ends it (connections already made keep
// their context).  Any thread; the table has its own lock.
std::string RegisterTlsCredentials(std::shared_ptr<const TlsServerCredentials> credentials);
void UnregisterTlsCredentials(const std::string& name);
// Files other credentials under a name already given.
void ReplaceTlsCredentials(const std::string& name, std::shared_ptr<const TlsServerCredentials> credentials);
// The credentials filed under name, or null.
std::shared_ptr<const TlsServerCredentials> FindTlsCredentials(const char* name);

}  // namespace tarpon
