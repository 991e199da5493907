// CClientTlsSettings: what a host set through IClientTls, and the trust that
// follows from it for the client's next TLS connections.
//
// Owned by its CClient and used on the loop thread only, where the
// marshalled IClientTls methods run.
#pragma once

#include <memory>
#include <string>

#include <tarpon/Tarpon.h>

#include "live555/TlsTrust.h"

namespace tarpon {

class CClientTlsSettings {
public:
    // Each returns S_OK or the code of IClientTls; on failure *reason says
    // why and nothing changes.  A null or empty path or text goes back to
    // the system's authorities.
    HRESULT TrustAuthoritiesFile(const char* path, std::string* reason);
    HRESULT TrustAuthoritiesPem(const char* pem, std::string* reason);
    HRESULT Pin(const char* pem, std::string* reason);
    void SetVerify(bool verify) { mVerify = verify; }
    bool Verify() const { return mVerify; }

    // The trust the next handshakes check against; never null.
    std::shared_ptr<const TlsTrust> Trust() const { return mVerify ? mTrust : TlsTrust::Unchecked(); }

private:
    std::shared_ptr<const TlsTrust> mTrust = TlsTrust::System();
    bool mVerify = true;
};

}  // namespace tarpon
