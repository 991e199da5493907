// Turning an interface pointer back into the module's object behind it.
#include "core/ComObject.h"

namespace tarpon {

namespace {
constexpr char kSourceFile[] = "InternalObject";
}

void FailNullThis(int line) { CheckHr(E_POINTER, kSourceFile, line); }

void* CheckedInternalAddress(IInternalObject* p, ClassKind kind) {
    if (p == nullptr) throw ComError(E_POINTER);
    ULONG_PTR address = 0;
    const HRESULT hr = p->get_This(&address);
    p->Release();
    CHECK_HR(hr);
    void* object = reinterpret_cast<void*>(address);
    if (!LiveObjects::Contains(object, kind)) throw ComError(E_POINTER);
    return object;
}

}  // namespace tarpon
