// IInternalObject: how the module turns an interface pointer that a host hands
// back into the object behind it.  Every class of the module implements it;
// hosts have no use for it.
#pragma once

#include <tarpon/WinTypes.h>

struct IInternalObject : IDispatch {
    static constexpr GUID iid = {0xB163AC16, 0xFD43, 0x41C7, {0x81, 0xB0, 0x7B, 0x2E, 0x89, 0xB3, 0x60, 0xA1}};
    // Direct.  The address of the implementation object.
    virtual HRESULT get_This(ULONG_PTR* pVal) = 0;

protected:
    ~IInternalObject() = default;
};
