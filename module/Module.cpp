// The module's entry points, its class objects, and what happens when the
// module is loaded and unloaded.
#include <mutex>

#include <liveMedia.hh>
#include <tarpon/Tarpon.h>

#include "core/ComError.h"
#include "core/DebugPrintf.h"
#include "core/LiveObjects.h"
#include "core/SocketLayer.h"
#include "live555/SendRoutineCheck.h"
#include "module/ClassTable.h"

namespace tarpon {

namespace {

// The socket start-up's error line names "WinSockHook": a fixed text of the
// module's message list that hosts match, kept though the code now lives in
// core/SocketLayer and here.
constexpr char kSourceFile[] = "WinSockHook";
constexpr unsigned kOutPacketBufferMaxSize = 3110400;

// One class object per class, living as long as the module.  Its own
// reference count does not keep the module loaded; LockServer does.
class ClassFactory final : public IClassFactory {
public:
    explicit ClassFactory(const ClassEntry* entry) : mEntry(entry) {}

    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (riid == IUnknown::iid || riid == IClassFactory::iid) {
            *ppv = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }

    HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        if (pUnkOuter != nullptr) return CLASS_E_NOAGGREGATION;
        return mEntry->create(riid, ppv);
    }
    HRESULT LockServer(BOOL fLock) override {
        if (fLock) {
            ModuleLock::Lock();
        } else {
            ModuleLock::Unlock();
        }
        return S_OK;
    }

private:
    const ClassEntry* mEntry;
};

bool gSocketLayerStarted = false;

__attribute__((constructor)) void ModuleLoad() {
    CheckSendRoutinesAtLoad();
    const HRESULT hr = Guard("ModuleLoad", []() -> HRESULT {
        const int error = WSAStartup22();
        CHECK_HR(HRESULT_FROM_WIN32(error));
        gSocketLayerStarted = true;
        OutPacketBuffer::maxSize = kOutPacketBufferMaxSize;
        return S_OK;
    });
    if (FAILED(hr)) ReportFailure("the module could not start its socket layer", hr);
}

__attribute__((destructor)) void ModuleUnload() {
    if (gSocketLayerStarted) WSACleanupOnce();
}

}  // namespace

}  // namespace tarpon

using namespace tarpon;

TARPON_API HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (!SendRoutinesBound()) return TARPON_E_SEND_ROUTINES_NOT_BOUND;
    const ClassEntry* entry = FindClass(rclsid);
    if (entry == nullptr || entry->create == nullptr) return CLASS_E_CLASSNOTAVAILABLE;
    // Index by position so that each class keeps one class object.
    size_t count = 0;
    const ClassEntry* entries = ClassEntries(&count);
    static ClassFactory* factories[16] = {};
    static std::once_flag once;
    std::call_once(once, [&] {
        for (size_t i = 0; i < count; ++i) factories[i] = new ClassFactory(&entries[i]);
    });
    return factories[entry - entries]->QueryInterface(riid, ppv);
}

TARPON_API HRESULT DllCanUnloadNow() { return ModuleLock::Count() == 0 ? S_OK : S_FALSE; }

TARPON_API HRESULT DllRegisterServer() { return S_OK; }

TARPON_API HRESULT DllUnregisterServer() { return S_OK; }

TARPON_API HRESULT TarponCLSIDFromProgID(const char* progId, CLSID* clsid) {
    if (progId == nullptr || clsid == nullptr) return E_POINTER;
    const ClassEntry* entry = FindClassByProgId(progId);
    if (entry == nullptr) return REGDB_E_CLASSNOTREG;
    *clsid = *entry->clsid;
    return S_OK;
}

TARPON_API void TarponGetVersion(const char** module, const char** live555) {
    if (module != nullptr) *module = TARPON_VERSION_TEXT;
    if (live555 != nullptr) *live555 = LIVEMEDIA_LIBRARY_VERSION_STRING;
}
