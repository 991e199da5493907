// ViewerReporter: the IServerMediaSessionCB of tarpon-serve, which tells the
// user on standard error when a viewer joins or leaves the stream: every
// viewer, named or not, once, through IServerMediaSessionViewerCB.  The
// per-SETUP reports of named viewers (OnJoinSession) are not printed again.
//
// main() creates it and registers it with SetCallback; the library keeps its
// own reference and calls it on the manager's loop thread.
#pragma once

#include <atomic>

#include <tarpon/Tarpon.h>

namespace tarpon_tools {

class ViewerReporter final : public IServerMediaSessionCB, public IServerMediaSessionViewerCB {
public:
    ViewerReporter() = default;

    HRESULT QueryInterface(REFIID riid, void** ppvObject) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // userName is borrowed for the call.
    HRESULT OnJoinSession(BSTR userName, ULONG clientAddress) override;
    HRESULT OnLeaveSession(BSTR userName, ULONG clientAddress) override;
    HRESULT OnSetParameter(BSTR name, BSTR value) override;
    HRESULT OnGetParameter(BSTR name, BSTR* value) override;

    // address and userName are borrowed for the call.
    HRESULT OnViewerJoined(ULONG sessionId, BSTR address, BSTR userName) override;
    HRESULT OnViewerLeft(ULONG sessionId, BSTR address, BSTR userName) override;

private:
    ~ViewerReporter() = default;

    std::atomic<ULONG> mRefCount{0};
};

}  // namespace tarpon_tools
