// ViewerReporter: the IServerMediaSessionCB of tarpon-serve, which tells the
// user on standard error when a viewer joins or leaves the stream: every
// viewer, named or not, once, through IServerMediaSessionViewerCB.  The
// per-SETUP reports of named viewers (OnJoinSession) are not printed again.
//
// main() creates it (one reference, owned by a ComPtr) and registers it with
// SetCallback; the library keeps its own reference and calls it on the
// manager's loop thread.
#pragma once

#include <atomic>

#include <tarpon/HostObject.h>
#include <tarpon/Tarpon.h>

namespace tarpon_tools {

class ViewerReporter final : public tarpon::HostObject<IServerMediaSessionCB, IServerMediaSessionViewerCB> {
public:
    ViewerReporter() = default;

    // userName is borrowed for the call.
    HRESULT OnJoinSession(BSTR userName, ULONG clientAddress) override;
    HRESULT OnLeaveSession(BSTR userName, ULONG clientAddress) override;
    HRESULT OnSetParameter(BSTR name, BSTR value) override;
    HRESULT OnGetParameter(BSTR name, BSTR* value) override;

    // address and userName are borrowed for the call.
    HRESULT OnViewerJoined(ULONG sessionId, BSTR address, BSTR userName) override;
    HRESULT OnViewerLeft(ULONG sessionId, BSTR address, BSTR userName) override;

    // The viewers watching now (any thread).
    unsigned Viewers() const { return unsigned(mViewers.load()); }

private:
    ~ViewerReporter() override = default;
    std::atomic<int> mViewers{0};  // joined less left, written on the loop thread
};

}  // namespace tarpon_tools
