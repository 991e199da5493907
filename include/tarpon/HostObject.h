// HostObject: reference counting and QueryInterface for the callback objects
// a host hands to the module (IMediaSubsessionCB, IServerMediaSessionCB, and
// any optional interface the object also answers).
//
// For hosts (<tarpon/HostObject.h>), header-only.  Create the object with
// new: it starts with one reference, which its creator owns (hand it to a
// ComPtr with Attach).  The count is atomic, since the module calls a callback
// on its loop thread while the host may release it on its own; the last
// Release deletes the object.  The module keeps its own reference for as long
// as it may call the object.
//
//   class Receiver : public tarpon::HostObject<IMediaSubsessionCB> {
//       HRESULT GetBuffer(...) override;
//       HRESULT Receive(...) override;
//   };
//   auto receiver = tarpon::ComPtr<IMediaSubsessionCB>::Attach(new Receiver);
//   track->StartPlaying(receiver.Get());   // the module takes its own reference
#pragma once

#include <atomic>

#include "WinTypes.h"

namespace tarpon {

template <class First, class... Others>
class HostObject : public First, public Others... {
public:
    // IUnknown (through the first interface) and each listed interface.
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        if (riid == IUnknown::iid || riid == First::iid) {
            *ppv = static_cast<First*>(this);
        } else {
            // The first listed interface that matches, if any.
            (void)((riid == Others::iid ? (*ppv = static_cast<Others*>(this), true) : false) || ...);
        }
        if (*ppv == nullptr) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return mRefs.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG Release() override {
        const ULONG left = mRefs.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) delete this;
        return left;
    }

protected:
    HostObject() = default;
    virtual ~HostObject() = default;
    HostObject(const HostObject&) = delete;
    HostObject& operator=(const HostObject&) = delete;

private:
    std::atomic<ULONG> mRefs{1};
};

}  // namespace tarpon
