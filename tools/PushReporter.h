// PushReporter: the IServerPushCB of tarpon-serve --accept-push.  It accepts
// every push that passed the server's checks (name, user, publish right),
// which the server then serves again under its name, and prints one line on
// standard output per pusher as it starts (its name, address, user and
// tracks, and the URL viewers open), and one on standard error as it ends.
//
// main() creates it (one reference, owned by a ComPtr) and hands it to
// IServerPush::SetPushCallback; the library keeps its own reference and calls
// it on the manager's loop thread.
#pragma once

#include <cstdint>

#include <tarpon/HostObject.h>
#include <tarpon/Tarpon.h>

namespace tarpon_tools {

class PushReporter final : public tarpon::HostObject<IServerPushCB> {
public:
    explicit PushReporter(uint16_t port) : mPort(port) {}

    // The strings and session are borrowed for the call.
    HRESULT OnAnnounce(BSTR streamName, BSTR userName, BSTR address, IMediaSession* session) override;
    HRESULT OnPushEnded(BSTR streamName, LONG reason) override;

private:
    ~PushReporter() override = default;

    uint16_t mPort;
};

}  // namespace tarpon_tools
