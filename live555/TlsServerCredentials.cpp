// A server's certificate chain and key, checked once, and the table the library's TLS state finds them in.
#include "live555/TlsServerCredentials.h"

#include <mutex>
#include <unordered_map>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "live555/PacketSendRoutines.h"

namespace tarpon {

namespace {

// Reads the newest queued error and then empties the queue, so one failure's text cannot turn up
// in a later one. The result is either empty or begins with a space and a bracket, which lets
// callers append it straight to their own sentence.
std::string OpenSslReason() {
    const unsigned long error = ERR_peek_last_error();
    ERR_clear_error();
    if (error == 0) return std::string();
    char text[256];
    ERR_error_string_n(error, text, sizeof text);
    return std::string(" (") + text + ")";
}

// Refuses a key protected by a pass phrase instead of asking for one on the
// terminal, which is OpenSSL's default.
int NoPassphrase(char*, int, int, void*) { return -1; }

// Serial only grows, so the name of an unregistered server is not handed out again, and a
// connection still holding that name finds nothing instead of another server's credentials.
struct Table {
    std::mutex lock;  // guards entries and serial
    std::unordered_map<std::string, std::shared_ptr<const TlsServerCredentials>> entries;
    unsigned long serial = 0;
};

// The language runs a local static's initializer once even when several threads arrive together,
// so all callers share one table and one lock.
Table& TheTable() {
    static Table* table = new Table;  // never destroyed: lookups may come during exit
    return *table;
}

}  // namespace

// Parses both texts first, then loads them into a fresh context step by step. Each step runs only
// while hr is still a success, so the first failure keeps its code and all later paths meet at one
// clean-up. *out is written only when every step has passed.
HRESULT TlsServerCredentials::FromPem(const std::string& chainPem, const std::string& keyPem,
    std::shared_ptr<const TlsServerCredentials>* out, std::string* reason) {
    // Errors left on this thread by earlier OpenSSL calls would otherwise end up in the reason
    // text.
    ERR_clear_error();
    std::vector<X509*> chain;
    if (BIO* bio = BIO_new_mem_buf(chainPem.data(), int(chainPem.size()))) {
        while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) chain.push_back(certificate);
        BIO_free(bio);
    }
    // The loop above stops when no further certificate can be read, and OpenSSL queues that as an
    // error even after a good chain.
    ERR_clear_error();
    auto freeChain = [&chain] {
        for (X509* c : chain) X509_free(c);
    };
    if (chain.empty()) {
        *reason = "no PEM certificate in the certificate chain";
        return TARPON_E_TLS_BAD_CERTIFICATE;
    }
    EVP_PKEY* key = nullptr;
    if (BIO* bio = BIO_new_mem_buf(keyPem.data(), int(keyPem.size()))) {
        key = PEM_read_bio_PrivateKey(bio, nullptr, &NoPassphrase, nullptr);
        BIO_free(bio);
    }
    if (key == nullptr) {
        ERR_clear_error();  // its text would say no more than this
        *reason = "no unencrypted PEM private key in the key given";
        freeChain();
        return TARPON_E_TLS_BAD_KEY;
    }
    // The constructor is private, which rules out std::make_shared. Once mContext is set, the
    // destructor frees the context on every failing path below.
    std::shared_ptr<TlsServerCredentials> credentials(new TlsServerCredentials);
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    credentials->mContext = context;
    HRESULT hr = context != nullptr ? S_OK : E_OUTOFMEMORY;
    if (SUCCEEDED(hr)) {
        SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
        SSL_CTX_set_mode(context, kTlsWriteModes);
        // The first certificate in the text must be the server's own. With three in the text,
        // chain[0] is loaded here and chain[1] and chain[2] are sent as intermediates. The context
        // takes its own reference, so freeChain still has to release ours.
        if (SSL_CTX_use_certificate(context, chain[0]) != 1) {
            *reason = "the certificate cannot be used" + OpenSslReason();
            hr = TARPON_E_TLS_BAD_CERTIFICATE;
        }
    }
    for (size_t i = 1; SUCCEEDED(hr) && i < chain.size(); ++i) {
        // The context takes this reference.
        if (SSL_CTX_add1_chain_cert(context, chain[i]) != 1) {
            *reason = "an intermediate certificate cannot be used" + OpenSslReason();
            hr = TARPON_E_TLS_BAD_CERTIFICATE;
        }
    }
    if (SUCCEEDED(hr) && SSL_CTX_use_PrivateKey(context, key) != 1) {
        *reason = "the private key cannot be used" + OpenSslReason();
        hr = TARPON_E_TLS_BAD_KEY;
    }
    // Compares the private key with the certificate loaded above, so a mismatched pair is refused
    // here and not when a client connects.
    if (SUCCEEDED(hr) && SSL_CTX_check_private_key(context) != 1) {
        ERR_clear_error();
        *reason = "the private key does not belong to the certificate";
        hr = TARPON_E_TLS_BAD_KEY;
    }
    if (SUCCEEDED(hr)) {
        // A subject longer than 255 characters is cut to fit; it is only used as text.
        char name[256] = "";
        X509_NAME_oneline(X509_get_subject_name(chain[0]), name, sizeof name);
        credentials->mSubject = name;
        *out = std::move(credentials);
    }
    // Runs on success as well: the context holds its own references to the key and certificates,
    // and these are the ones parsing created.
    EVP_PKEY_free(key);
    freeChain();
    ERR_clear_error();
    return hr;
}

TlsServerCredentials::~TlsServerCredentials() { SSL_CTX_free(mContext); }

// Gives the caller two things to release: the connection and one reference to the context.
// *context is written only on success, so after a null return there is nothing to free.
SSL* TlsServerCredentials::NewConnection(int socket, SSL_CTX** context) const {
    SSL* connection = SSL_new(mContext);
    if (connection == nullptr) return nullptr;
    // BIO_NOCLOSE leaves the socket open when the connection is freed; closing it stays with the
    // caller.
    BIO* bio = BIO_new_socket(socket, BIO_NOCLOSE);
    if (bio == nullptr) {
        SSL_free(connection);
        return nullptr;
    }
    // The connection now owns the BIO. Passing the same one for reading and writing uses up a
    // single reference.
    SSL_set_bio(connection, bio, bio);
    SSL_set_accept_state(connection);
    // This reference belongs to the caller, so freeing it does not touch the one mContext holds
    // for later connections.
    SSL_CTX_up_ref(mContext);
    *context = mContext;
    return connection;
}

// The first call returns the name ending in ":1", the second ":2". The number is raised under the
// lock, so simultaneous callers get different names.
std::string RegisterTlsCredentials(std::shared_ptr<const TlsServerCredentials> credentials) {
    Table& table = TheTable();
    std::lock_guard<std::mutex> hold(table.lock);
    std::string name = "tarpon-tls-credentials:" + std::to_string(++table.serial);
    table.entries[name] = std::move(credentials);
    return name;
}

// New connections find the new credentials from here on. The swap leaves the old ones in the
// parameter, which outlives the lock guard, so a last release happens with the table unlocked.
void ReplaceTlsCredentials(const std::string& name, std::shared_ptr<const TlsServerCredentials> credentials) {
    Table& table = TheTable();
    std::lock_guard<std::mutex> hold(table.lock);
    table.entries[name].swap(credentials);
}

// An unknown name, or one already removed, is ignored.
void UnregisterTlsCredentials(const std::string& name) {
    Table& table = TheTable();
    std::shared_ptr<const TlsServerCredentials> gone;  // released after the lock
    std::lock_guard<std::mutex> hold(table.lock);
    auto it = table.entries.find(name);
    if (it == table.entries.end()) return;
    gone = std::move(it->second);
    table.entries.erase(it);
}

// The returned pointer is copied under the lock and shares ownership, so the credentials stay
// valid for the caller even if another thread unregisters or replaces them right after.
std::shared_ptr<const TlsServerCredentials> FindTlsCredentials(const char* name) {
    if (name == nullptr) return nullptr;
    Table& table = TheTable();
    std::lock_guard<std::mutex> hold(table.lock);
    auto it = table.entries.find(name);
    return it == table.entries.end() ? nullptr : it->second;
}

}  // namespace tarpon
