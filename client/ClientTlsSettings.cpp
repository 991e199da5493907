// A client's TLS settings: the trust its next connections check the server's certificate against.
#include "client/ClientTlsSettings.h"

namespace tarpon {

// An empty path is handed on as null PEM text, so the reset to the system's authorities lives in
// one place.
HRESULT CClientTlsSettings::TrustAuthoritiesFile(const char* path, std::string* reason) {
    if (path == nullptr || path[0] == '\0') return TrustAuthoritiesPem(nullptr, reason);
    std::string pem;
    if (!ReadTextFile(path, &pem, reason)) return TARPON_E_TLS_BAD_CERTIFICATE;
    const HRESULT hr = TrustAuthoritiesPem(pem.c_str(), reason);
    // Only a rejected PEM text gets the path put in front here, giving "ca.pem: reason"; a failed
    // read has already returned with the reason ReadTextFile left.
    if (FAILED(hr)) *reason = std::string(path) + ": " + *reason;
    return hr;
}

HRESULT CClientTlsSettings::TrustAuthoritiesPem(const char* pem, std::string* reason) {
    if (pem == nullptr || pem[0] == '\0') {
        mTrust = TlsTrust::System();
        return S_OK;
    }
    // Built in a local so that a rejected text leaves the trust in force untouched.
    std::shared_ptr<const TlsTrust> trust;
    const HRESULT hr = TlsTrust::FromAuthorities(pem, &trust, reason);
    if (SUCCEEDED(hr)) mTrust = std::move(trust);
    return hr;
}

// Shares mTrust with the authorities setters, so the last successful call wins. Null becomes empty
// text for FromPinned to judge, not a reset.
HRESULT CClientTlsSettings::Pin(const char* pem, std::string* reason) {
    std::shared_ptr<const TlsTrust> trust;
    const HRESULT hr = TlsTrust::FromPinned(pem != nullptr ? pem : "", &trust, reason);
    if (SUCCEEDED(hr)) mTrust = std::move(trust);
    return hr;
}

}  // namespace tarpon
