// CTlsClientPolicy: what an RTSP client of this module adds to the library's
// TLS client: the trust its handshakes check the server's certificate
// against, and where a failed check is reported.
//
// The library's ClientTLSState, whose setup and connect this module defines
// (live555/TlsClientState.cpp), finds it by cross-casting its RTSPClient; a
// library client that is not one of ours gets the system's authorities.
// Loop thread only, like the client that implements it.
#pragma once

#include <memory>
#include <string>

#include <tarpon/WinTypes.h>

#include "live555/TlsTrust.h"

namespace tarpon {

class CTlsClientPolicy {
public:
    // The trust for a handshake beginning now; never null.
    virtual std::shared_ptr<const TlsTrust> HandshakeTrust() const = 0;
    // A handshake, or the check of the server's certificate, failed: outcome
    // is one of the TARPON_E_TLS_* codes.  Called before the library fails
    // the requests waiting for the connection.
    virtual void OnTlsFailure(HRESULT outcome, const std::string& reason) = 0;

protected:
    ~CTlsClientPolicy() = default;
};

}  // namespace tarpon
