// ViewerReporter: the IServerMediaSessionCB of tarpon-serve, which tells the
// user on standard error when a viewer joins or leaves the stream.  The
// library reports a join for each track a viewer sets up and one leave when
// its session ends; the lines say just that.
//
// main() creates it and registers it with SetCallback; the library keeps its
// own reference and calls it on the manager's loop thread.
#pragma once

#include <atomic>

#include <tarpon/Tarpon.h>

namespace tarpon_tools {

class ViewerReporter final : public IServerMediaSessionCB {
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

private:
    ~ViewerReporter() = default;

    std::atomic<ULONG> mRefCount{0};
};

}  // namespace tarpon_tools
