// ComObject: what the nine component classes share.  Reference counting,
// QueryInterface for the class's dispatch interface, the further interfaces
// it names after its kind (reached only through QueryInterface), IInternalObject
// and the class-information interface, the four dispatch slots (no type information),
// and membership of the live-object table.
//
// A derived class is created with new (count 0) and handed out through
// ComPtr<I>::Attach after one AddRef, or through a factory.  The count is
// atomic because tracks are also held by the loop thread's push sources;
// everything else about an object follows its own class's threading rules.
// The last Release destroys the object on the releasing thread.
#pragma once

#include <atomic>

#include "core/ComError.h"
#include "core/InternalObject.h"
#include "core/LiveObjects.h"

namespace tarpon {

template <class Interface, ClassKind Kind, class... Also>
class ComObject : public Interface, public Also..., public IInternalObject, public IProvideClassInfo {
public:
    static constexpr ClassKind kKind = Kind;
    using InterfaceType = Interface;
    using ComObjectBase = ComObject;

    ComObject() {
        ModuleLock::Lock();
        LiveObjects::Add(this, Kind);
    }
    ComObject(const ComObject&) = delete;
    ComObject& operator=(const ComObject&) = delete;

    // IUnknown
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (riid == IUnknown::iid || riid == IDispatch::iid || riid == Interface::iid) {
            *ppv = static_cast<Interface*>(this);
        } else if (((riid == Also::iid && (*ppv = static_cast<Also*>(this), true)) || ...)) {
        } else if (riid == IInternalObject::iid) {
            *ppv = static_cast<IInternalObject*>(this);
        } else if (riid == IProvideClassInfo::iid) {
            *ppv = static_cast<IProvideClassInfo*>(this);
        } else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return mRefCount.fetch_add(1, std::memory_order_relaxed) + 1; }
    // Takes a reference unless the count has already reached zero, that is
    // unless the last Release is destroying the object on another thread.
    // For loop-thread code that finds the object through a library pointer
    // and calls the host while it holds it.
    bool TryAddRef() {
        ULONG count = mRefCount.load(std::memory_order_relaxed);
        while (count != 0) {
            if (mRefCount.compare_exchange_weak(
                    count, count + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
                return true;
            }
        }
        return false;
    }
    ULONG Release() override {
        const ULONG left = mRefCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) delete this;
        return left;
    }

    // IDispatch: the module has no type library.
    HRESULT GetTypeInfoCount(UINT* pctinfo) override {
        if (pctinfo == nullptr) return E_POINTER;
        *pctinfo = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }

    // IInternalObject: the address of this object as its ComObject base,
    // which GetInternalObject turns back into the derived class.
    HRESULT get_This(ULONG_PTR* pVal) override;

    // IProvideClassInfo
    HRESULT GetClassInfo(ITypeInfo** ppTI) override {
        if (ppTI != nullptr) *ppTI = nullptr;
        return E_NOTIMPL;
    }

protected:
    virtual ~ComObject() {
        LiveObjects::Remove(this);
        ModuleLock::Unlock();
    }

private:
    std::atomic<ULONG> mRefCount{0};
};

// Writes the error line for a null out-pointer of This.
void FailNullThis(int line);

template <class Interface, ClassKind Kind, class... Also>
HRESULT ComObject<Interface, Kind, Also...>::get_This(ULONG_PTR* pVal) {
    if (pVal == nullptr)
        return Guard("get_This", [] {
            FailNullThis(__LINE__);
            return HRESULT(S_OK);
        });
    *pVal = reinterpret_cast<ULONG_PTR>(this);
    return S_OK;
}

// Turns an IInternalObject into the object of class T behind it.  Takes over
// one reference of p and releases it before returning.  A null p, or an
// address that is not a live object of class T of this module (for example
// one that a host object made up), throws ComError(E_POINTER) without a line;
// a failing This goes through CheckHr.
template <class T>
T* GetInternalObject(IInternalObject* p);

// Whether `address` is a live object of kind, and its base as the ComObject.
void* CheckedInternalAddress(IInternalObject* p, ClassKind kind);

template <class T>
T* GetInternalObject(IInternalObject* p) {
    using Base = typename T::ComObjectBase;
    return static_cast<T*>(static_cast<Base*>(CheckedInternalAddress(p, T::kKind)));
}

// Turns an interface argument (borrowed) into its implementation: queries it
// for IInternalObject (E_NOINTERFACE counts as a null argument, other
// failures throw without a line) and hands that to GetInternalObject.  The
// caller holds no new reference afterwards.
template <class T, class I>
T* ImplementationOf(I* argument) {
    IInternalObject* internal = nullptr;
    if (argument != nullptr) {
        const HRESULT hr = argument->QueryInterface(IInternalObject::iid, reinterpret_cast<void**>(&internal));
        if (FAILED(hr)) {
            if (hr != E_NOINTERFACE) throw ComError(hr);
            internal = nullptr;
        }
    }
    return GetInternalObject<T>(internal);
}

}  // namespace tarpon
