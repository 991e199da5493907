// QueryCallbackInterface: the QueryInterface of the tools' host callback
// objects, which answer IUnknown (as their first interface) and the callback
// interfaces they list, and nothing else.
//
// Header-only, shared by tarpon-serve and tarpon-play; runs on whichever
// thread the library asks on and touches only the object's count.
#pragma once

#include <tarpon/Tarpon.h>

namespace tarpon_tools {

// On S_OK *ppv holds a reference handed over to the caller.
template <class First, class... Rest, class Object>
HRESULT QueryCallbackInterface(Object* object, REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (riid == IUnknown::iid || riid == First::iid)
        *ppv = static_cast<First*>(object);
    else
        ((riid == Rest::iid ? (*ppv = static_cast<Rest*>(object), true) : false) || ...);
    if (*ppv == nullptr) return E_NOINTERFACE;
    object->AddRef();
    return S_OK;
}

}  // namespace tarpon_tools
