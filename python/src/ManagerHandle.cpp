// ManagerHandle: starting, stopping and releasing one manager.
#include "ManagerHandle.h"

#include <cstdio>

#include "TarponError.h"

namespace tarpon_py {

// Turns failed library calls into TarponError and ties a manager's running loop to the life of its
// handle. Start creates, runs and only then marks the manager as running; Stop and the destructor
// rely on that mark.
std::string HexHr(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", unsigned(hr));
    return text;
}

std::string ErrorWords(HRESULT hr) {
    char words[256];
    TarponFormatError(hr, words, sizeof words);
    return words;
}

void CheckHr(HRESULT hr, const std::string& what) {
    // Only failure codes throw; other success codes than S_OK pass.
    if (FAILED(hr)) throw TarponError(what + ": " + ErrorWords(hr) + " (hr=" + HexHr(hr) + ")", hr, 0, ErrorWords(hr));
}

std::shared_ptr<ManagerHandle> ManagerHandle::Start() {
    // Owned from the start, so a throw below releases whatever was made.
    std::shared_ptr<ManagerHandle> handle(new ManagerHandle());
    tarpon::ComPtr<IClassFactory> factory;
    CheckHr(DllGetClassObject(CLSID_Manager, IClassFactory::iid, factory.ReceiveVoid()),
        "cannot load the Tarpon manager class");
    CheckHr(factory->CreateInstance(nullptr, IManager::iid, handle->mManager.ReceiveVoid()),
        "cannot create a Tarpon manager");
    CheckHr(handle->mManager->Run(), "cannot start the Tarpon manager's loop");
    handle->mRunning = true;
    return handle;
}

void ManagerHandle::Stop() {
    // The exchange lets one caller through, even when threads race, and skips a manager that never
    // ran.
    if (mRunning.exchange(false)) mManager->Stop();
}

ManagerHandle::~ManagerHandle() {
    Stop();
    mManager.Reset();
}

}  // namespace tarpon_py
