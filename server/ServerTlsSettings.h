// CServerTlsSettings: what a host set through IServerTls: the server's
// checked credentials, filed under the one name its library server keeps,
// and whether TLS is served yet.
//
// Owned by its CServer and used on the loop thread only, where the
// marshalled IServerTls methods run; unfiles the credentials when destroyed,
// after the server has been closed.
#pragma once

#include <memory>
#include <string>

#include <tarpon/Tarpon.h>

#include "live555/TlsServerCredentials.h"

namespace tarpon {

class CMyRTSPServer;

class CServerTlsSettings {
public:
    CServerTlsSettings() = default;
    ~CServerTlsSettings();
    CServerTlsSettings(const CServerTlsSettings&) = delete;
    CServerTlsSettings& operator=(const CServerTlsSettings&) = delete;

    // The codes of IServerTls; on failure *reason says why (never with key
    // material) and nothing changes.
    HRESULT SetFiles(const char* chainFile, const char* keyFile, std::string* reason);
    HRESULT SetPem(const std::string& chainPem, const std::string& keyPem, std::string* reason);
    // server borrowed: the CServer's library server.
    HRESULT Enable(CMyRTSPServer& server, USHORT port, LONG flags, std::string* reason);

private:
    std::shared_ptr<const TlsServerCredentials> mCredentials;
    std::string mName;  // filed under while mCredentials is set
    bool mEnabled = false;
};

}  // namespace tarpon
