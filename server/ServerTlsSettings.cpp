// A server's TLS settings: its checked credentials, and serving TLS with them.
#include "server/ServerTlsSettings.h"

#include <cerrno>

#include <openssl/crypto.h>

#include "live555/TlsTrust.h"
#include "server/MyRTSPServer.h"

namespace tarpon {

// Turns PEM text into checked credentials, files them under one name and has the library server
// serve TLS by that name. SetFiles reads its two files and goes on through SetPem; Enable refuses
// until one of them has succeeded, and again once TLS is served. An empty mName means nothing was
// ever filed, so the destructor has nothing to unfile.
CServerTlsSettings::~CServerTlsSettings() {
    if (!mName.empty()) UnregisterTlsCredentials(mName);
}

HRESULT CServerTlsSettings::SetFiles(const char* chainFile, const char* keyFile, std::string* reason) {
    const std::string chainPath = chainFile != nullptr ? chainFile : "";
    const std::string keyPath = keyFile != nullptr ? keyFile : "";
    std::string chain;
    std::string key;
    // The chain is read first, so when neither file can be read the certificate is the one
    // reported.
    if (!ReadTextFile(chainPath, &chain, reason)) return TARPON_E_TLS_BAD_CERTIFICATE;
    if (!ReadTextFile(keyPath, &key, reason)) return TARPON_E_TLS_BAD_KEY;
    const HRESULT hr = SetPem(chain, key, reason);
    // Wipes this copy of the private key whatever SetPem returned, before the string frees its
    // memory.
    OPENSSL_cleanse(&key[0], key.size());
    if (hr == TARPON_E_TLS_BAD_CERTIFICATE) *reason = chainPath + ": " + *reason;
    if (hr == TARPON_E_TLS_BAD_KEY) *reason = keyPath + ": " + *reason;
    return hr;
}

HRESULT CServerTlsSettings::SetPem(const std::string& chainPem, const std::string& keyPem, std::string* reason) {
    std::shared_ptr<const TlsServerCredentials> credentials;
    const HRESULT hr = TlsServerCredentials::FromPem(chainPem, keyPem, &credentials, reason);
    // Leaves before any member changes, so credentials set earlier stay in use.
    if (FAILED(hr)) return hr;
    mCredentials = credentials;
    // Later credentials go under the same name, because Enable may already have given that name to
    // the server.
    if (mName.empty()) {
        mName = RegisterTlsCredentials(std::move(credentials));
    } else {
        ReplaceTlsCredentials(mName, std::move(credentials));
    }
    return S_OK;
}

HRESULT CServerTlsSettings::Enable(CMyRTSPServer& server, USHORT port, LONG flags, std::string* reason) {
    if ((flags & ~(TARPON_TLS_ONLY | TARPON_TLS_SRTP)) != 0) return E_INVALIDARG;
    if (mEnabled) {
        *reason = "TLS is served already";
        return E_UNEXPECTED;
    }
    if (mCredentials == nullptr) {
        *reason = "no certificate was given (SetCertificateFiles or SetCertificatePem)";
        return TARPON_E_TLS_BAD_CERTIFICATE;
    }
    // With RTSP on 8554, ports 0 and 8554 both share the RTSP port and reach EnableTls as 0, while
    // 8555 is passed on as it is.
    const bool onRtspPort = port == 0 || port == server.RtspPort();
    if ((flags & TARPON_TLS_SRTP) != 0 && !onRtspPort) {
        *reason = "SRTP is served with TLS on the RTSP port only";
        return E_INVALIDARG;
    }
    // Cleared so that an error left by some earlier call is not taken for the cause; if it is
    // still zero after a failure, the address counts as in use.
    errno = 0;
    if (!server.EnableTls(
            mName, onRtspPort ? 0 : port, (flags & TARPON_TLS_ONLY) != 0, (flags & TARPON_TLS_SRTP) != 0)) {
        const int error = errno != 0 ? errno : EADDRINUSE;
        const char* message = server.envir().getResultMsg();
        *reason = std::string("cannot listen on port ") + std::to_string(port) + ": " + (message ? message : "");
        if (error == EADDRINUSE) return TARPON_E_ADDRESS_IN_USE;
        if (error == EACCES) return TARPON_E_PORT_ACCESS_DENIED;
        return HRESULT_FROM_WIN32(error);
    }
    // Set only on success, so a failed Enable can be tried again with another port.
    mEnabled = true;
    return S_OK;
}

}  // namespace tarpon
