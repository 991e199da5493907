// ComPtr: owns one reference to an interface.  Attach takes over a reference
// that was handed to us; Receive gives the slot for an out-parameter that
// hands one over; Detach passes ours on to a caller.
//
// For hosts and the module alike (header-only, <tarpon/ComPtr.h>).  A ComPtr
// belongs to one thread at a time; the object it points to decides which
// threads may call it.
//
//   tarpon::ComPtr<IManager> manager;
//   factory->CreateInstance(nullptr, IManager::iid, manager.ReceiveVoid());
//   tarpon::ComPtr<IServer> server;
//   manager->CreateServer(8554, nullptr, 65, server.Receive());
#pragma once

#include <utility>

#include "WinTypes.h"

namespace tarpon {

template <class T>
class ComPtr {
public:
    ComPtr() = default;
    // Borrows p and takes a reference of our own.
    explicit ComPtr(T* p) : mPtr(p) {
        if (mPtr != nullptr) mPtr->AddRef();
    }
    ComPtr(const ComPtr& other) : ComPtr(other.mPtr) {}
    ComPtr(ComPtr&& other) noexcept : mPtr(other.mPtr) { other.mPtr = nullptr; }
    ComPtr& operator=(ComPtr other) noexcept {
        std::swap(mPtr, other.mPtr);
        return *this;
    }
    ~ComPtr() { Reset(); }

    static ComPtr Attach(T* p) {
        ComPtr r;
        r.mPtr = p;
        return r;
    }
    T* Detach() {
        T* p = mPtr;
        mPtr = nullptr;
        return p;
    }
    void Reset() {
        if (mPtr != nullptr) {
            T* p = mPtr;
            mPtr = nullptr;
            p->Release();
        }
    }
    T** Receive() {
        Reset();
        return &mPtr;
    }
    void** ReceiveVoid() { return reinterpret_cast<void**>(Receive()); }

    T* Get() const { return mPtr; }
    T* operator->() const { return mPtr; }
    explicit operator bool() const { return mPtr != nullptr; }

private:
    T* mPtr = nullptr;
};

}  // namespace tarpon
