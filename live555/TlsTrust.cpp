// What a client trusts on a TLS connection, and how a failed check is told.
#include "live555/TlsTrust.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <tarpon/Tarpon.h>

namespace tarpon {

namespace {

// Every certificate of a PEM text, in order; empty when there is none.
std::vector<X509*> ReadCertificates(const std::string& pem) {
    // The caller owns one reference to each certificate returned and must free them all.
    std::vector<X509*> certificates;
    BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
    if (bio == nullptr) return certificates;
    while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certificates.push_back(certificate);
    BIO_free(bio);
    ERR_clear_error();  // the end of the text reads as an error
    return certificates;
}

// The buffer is sized for an IPv6 address, the larger of the two forms. IPv6 must come without
// brackets, as HostOfUrl returns it: "::1" matches, "[::1]" does not.
bool IsIpLiteral(const std::string& host) {
    unsigned char address[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, host.c_str(), address) == 1 || ::inet_pton(AF_INET6, host.c_str(), address) == 1;
}

std::string SubjectOf(X509* certificate) {
    if (certificate == nullptr) return std::string();
    char name[256] = "";
    X509_NAME_oneline(X509_get_subject_name(certificate), name, sizeof name);
    return name;
}

// The subject of the certificate the chain check refused first, for the
// reason text: after a failed handshake OpenSSL keeps no peer certificate.
// Handshakes run on their loop thread, inside SSL_connect.
thread_local std::string tRefusedSubject;

// OpenSSL calls this during the chain check. It returns the verdict it was given, so it records
// without ever accepting a refused certificate. Only the first refusal is kept, until Configure or
// ClassifyHandshakeFailure empties the string.
int RememberRefused(int preverifyOk, X509_STORE_CTX* store) {
    if (!preverifyOk && tRefusedSubject.empty()) tRefusedSubject = SubjectOf(X509_STORE_CTX_get_current_cert(store));
    return preverifyOk;
}

}  // namespace

std::shared_ptr<const TlsTrust> TlsTrust::System() {
    return std::shared_ptr<const TlsTrust>(new TlsTrust(Mode::SystemAuthorities));
}

std::shared_ptr<const TlsTrust> TlsTrust::Unchecked() {
    return std::shared_ptr<const TlsTrust>(new TlsTrust(Mode::Unchecked));
}

// Builds a store holding just the given certificates; the system's authorities are not added to
// it. *out is left alone on failure.
HRESULT TlsTrust::FromAuthorities(const std::string& pem, std::shared_ptr<const TlsTrust>* out, std::string* reason) {
    std::vector<X509*> certificates = ReadCertificates(pem);
    if (certificates.empty()) {
        *reason = "no PEM certificate found";
        return TARPON_E_TLS_BAD_CERTIFICATE;
    }
    std::shared_ptr<TlsTrust> trust(new TlsTrust(Mode::GivenAuthorities));
    trust->mAuthorities = X509_STORE_new();
    bool ok = trust->mAuthorities != nullptr;
    // The store takes its own reference, so ours is freed on each turn. After a failed add the
    // remaining certificates are no longer added but are still freed.
    for (X509* certificate : certificates) {
        ok = ok && X509_STORE_add_cert(trust->mAuthorities, certificate) == 1;
        X509_free(certificate);
    }
    if (!ok) {
        *reason = "the certificates cannot be stored";
        return E_OUTOFMEMORY;
    }
    *out = std::move(trust);
    return S_OK;
}

// Keeps the first certificate and drops the rest, so a host may hand over a server's whole chain
// file. No authority or host name plays a part in this mode; CheckPresented does the comparing.
HRESULT TlsTrust::FromPinned(const std::string& pem, std::shared_ptr<const TlsTrust>* out, std::string* reason) {
    std::vector<X509*> certificates = ReadCertificates(pem);
    if (certificates.empty()) {
        *reason = "no PEM certificate found";
        return TARPON_E_TLS_BAD_CERTIFICATE;
    }
    std::shared_ptr<TlsTrust> trust(new TlsTrust(Mode::Pinned));
    // The server's own certificate is the first of a chain.
    trust->mPinned = certificates[0];
    // Starts at 1 because the reference to certificates[0] has passed to the trust, whose
    // destructor frees it.
    for (size_t i = 1; i < certificates.size(); ++i) X509_free(certificates[i]);
    *out = std::move(trust);
    return S_OK;
}

// Both OpenSSL calls accept null, so modes that use neither member need no test.
TlsTrust::~TlsTrust() {
    X509_STORE_free(mAuthorities);
    X509_free(mPinned);
}

// Must run before the handshake starts. False means the check could not be set up, and the caller
// must then give up the connection, since going on would skip part of the verification.
bool TlsTrust::Configure(SSL_CTX* context, SSL* connection, const std::string& host) const {
    // Servers with several names pick their certificate by it.
    if (!host.empty() && !IsIpLiteral(host)) SSL_set_tlsext_host_name(connection, host.c_str());
    switch (mMode) {
        case Mode::Unchecked:
        case Mode::Pinned:
            // A pinned certificate is compared once the handshake is done; a
            // self-signed one would fail the chain check.
            SSL_set_verify(connection, SSL_VERIFY_NONE, nullptr);
            return true;
        // A place that cannot be loaded is passed over. If neither yields an authority, the chain
        // check has nothing to trust and the handshake fails, so a missing store never leads to
        // acceptance.
        case Mode::SystemAuthorities:
            // OpenSSL's built-in places, not SSL_CTX_set_default_verify_paths,
            // which reads SSL_CERT_FILE and SSL_CERT_DIR.
            if (SSL_CTX_load_verify_dir(context, X509_get_default_cert_dir()) != 1) ERR_clear_error();
            if (SSL_CTX_load_verify_file(context, X509_get_default_cert_file()) != 1) ERR_clear_error();
            break;
        case Mode::GivenAuthorities:
            // The set1 form adds a reference for the connection, so this shared, immutable trust
            // keeps its own.
            if (SSL_set1_verify_cert_store(connection, mAuthorities) != 1) return false;
            break;
    }
    SSL_set_verify(connection, SSL_VERIFY_PEER, &RememberRefused);
    // Drops a subject left by an earlier handshake on this thread, which RememberRefused would
    // otherwise keep in place of the new one.
    tRefusedSubject.clear();
    // Without a host, a certificate issued by a trusted authority for any name at all would pass,
    // so this is refused in the modes that check the chain.
    if (host.empty()) return false;
    X509_VERIFY_PARAM* param = SSL_get0_param(connection);
    // An address is matched against the IP addresses in the certificate, not its DNS names.
    if (IsIpLiteral(host)) return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
    // A wildcard must fill a whole label: "*.example.org" can match "cam.example.org", but
    // "c*.example.org" cannot.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return SSL_set1_host(connection, host.c_str()) == 1;
}

// Only pinned mode has work left here; for the authority modes the chain and name were checked
// inside the handshake.
bool TlsTrust::CheckPresented(SSL* connection, std::string* reason) const {
    if (mMode != Mode::Pinned) return true;
    X509* presented = SSL_get1_peer_certificate(connection);
    // X509_cmp compares the certificates themselves, not just their keys, so a renewed certificate
    // for the same key counts as different and needs a new pin.
    const bool same = presented != nullptr && X509_cmp(presented, mPinned) == 0;
    if (!same) {
        *reason = "the server's certificate (" + (presented ? SubjectOf(presented) : std::string("none")) +
                  ") is not the pinned certificate (" + SubjectOf(mPinned) + ")";
    }
    X509_free(presented);
    return same;
}

// *text changes only when the file opens. An empty file succeeds with empty text, which
// FromAuthorities and FromPinned then refuse as holding no certificate.
bool ReadTextFile(const std::string& path, std::string* text, std::string* reason) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *reason = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    std::ostringstream all;
    all << in.rdbuf();
    *text = all.str();
    return true;
}

// Asks for the certificate verdict first, because it says more than the general handshake error
// that a refusal also queues. Only when the verdict is X509_V_OK do the error queue and then
// sslError decide the text.
HRESULT ClassifyHandshakeFailure(SSL* connection, int sslError, std::string* reason) {
    const long verify = connection != nullptr ? SSL_get_verify_result(connection) : X509_V_OK;
    if (verify != X509_V_OK) {
        std::string subject;
        // The swap also empties the remembered subject, so it is reported once.
        subject.swap(tRefusedSubject);
        *reason = std::string("TLS: the server's certificate was refused: ") + X509_verify_cert_error_string(verify);
        if (!subject.empty()) *reason += " (" + subject + ")";
        ERR_clear_error();
        switch (verify) {
            case X509_V_ERR_HOSTNAME_MISMATCH:
            case X509_V_ERR_IP_ADDRESS_MISMATCH:
                return TARPON_E_TLS_NAME_MISMATCH;
            case X509_V_ERR_CERT_HAS_EXPIRED:
            case X509_V_ERR_CERT_NOT_YET_VALID:
                return TARPON_E_TLS_EXPIRED;
            default:
                return TARPON_E_TLS_UNTRUSTED;
        }
    }
    // Takes the oldest queued error, the one nearest the cause, then clears those that followed
    // from it.
    const unsigned long error = ERR_get_error();
    ERR_clear_error();
    if (error != 0) {
        char text[256];
        ERR_error_string_n(error, text, sizeof text);
        *reason = std::string("TLS handshake failed: ") + text;
    } else if (sslError == SSL_ERROR_SYSCALL || sslError == SSL_ERROR_ZERO_RETURN) {
        *reason = "TLS handshake failed: the server closed the connection during the handshake";
    } else {
        *reason = "TLS handshake failed";
    }
    return TARPON_E_TLS_HANDSHAKE_FAILED;
}

std::string HostOfUrl(const char* url) {
    if (url == nullptr) return std::string();
    const char* start = std::strstr(url, "://");
    if (start == nullptr) return std::string();
    start += 3;
    // Ending at the first "/", "?" or "#" keeps an "@" or ":" in the path or query from being
    // taken for part of the host.
    const char* end = start + std::strcspn(start, "/?#");
    // user:password@ comes first; a password may hold '@' only escaped.
    for (const char* p = end; p > start; --p) {
        if (p[-1] == '@') {
            start = p;
            break;
        }
    }
    // Brackets are handled before the colon search, which would cut an IPv6 address at its first
    // colon. A missing "]" gives an empty host.
    if (*start == '[') {
        const char* close = static_cast<const char*>(std::memchr(start, ']', size_t(end - start)));
        return close == nullptr ? std::string() : std::string(start + 1, close);
    }
    const char* colon = static_cast<const char*>(std::memchr(start, ':', size_t(end - start)));
    return std::string(start, colon != nullptr ? colon : end);
}

}  // namespace tarpon
