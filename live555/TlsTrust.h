// TlsTrust: what a client accepts as a server's certificate on an rtsps://
// connection: the system's certificate authorities (the default), the
// authorities a host gave, one pinned certificate, or (opted out) anything.
//
// Made by CClient from what the host set through IClientTls, on the loop
// thread; immutable once made and shared (std::shared_ptr) with the
// handshakes that use it, which run on the same loop thread.
#pragma once

#include <memory>
#include <string>

#include <openssl/ssl.h>
#include <tarpon/Tarpon.h>

namespace tarpon {

class TlsTrust {
public:
    enum class Mode { SystemAuthorities, GivenAuthorities, Pinned, Unchecked };

    // Debian's ca-certificates store, at OpenSSL's built-in places (the
    // SSL_CERT_* environment variables are not read).
    static std::shared_ptr<const TlsTrust> System();
    static std::shared_ptr<const TlsTrust> Unchecked();
    // From PEM text of one or more certificates: authorities to trust, or the
    // one certificate a server must present.  TARPON_E_TLS_BAD_CERTIFICATE
    // with *reason set when the text holds no certificate.
    static HRESULT FromAuthorities(const std::string& pem, std::shared_ptr<const TlsTrust>* out, std::string* reason);
    static HRESULT FromPinned(const std::string& pem, std::shared_ptr<const TlsTrust>* out, std::string* reason);

    ~TlsTrust();
    TlsTrust(const TlsTrust&) = delete;
    TlsTrust& operator=(const TlsTrust&) = delete;

    Mode GetMode() const { return mMode; }
    // Sets up the verification of one connection to host (a DNS name or an
    // IP address literal, without brackets) before its handshake.
    bool Configure(SSL_CTX* context, SSL* connection, const std::string& host) const;
    // After a completed handshake: false (with *reason) when a pinned
    // certificate is not the one the server presented.
    bool CheckPresented(SSL* connection, std::string* reason) const;

private:
    explicit TlsTrust(Mode mode) : mMode(mode) {}

    Mode mMode;
    X509_STORE* mAuthorities = nullptr;  // owns one reference; GivenAuthorities only
    X509* mPinned = nullptr;             // owns; Pinned only
};

// Reads a whole (PEM) file a host named; false with *reason when it cannot.
bool ReadTextFile(const std::string& path, std::string* text, std::string* reason);

// The outcome of a failed client handshake on connection: one of the
// TARPON_E_TLS_* codes, and what the check found in *reason.
HRESULT ClassifyHandshakeFailure(SSL* connection, int sslError, std::string* reason);

// The host part of an rtsp:// or rtsps:// URL (user and port removed, an IPv6
// address without its brackets); empty when there is none.
std::string HostOfUrl(const char* url);

}  // namespace tarpon
