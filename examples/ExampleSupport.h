// What the three examples share: making a running manager, and splitting an
// Annex B H.264 byte stream into the NAL units a video track takes one by one.
// Examples run on their main thread; frames arrive on the module's loop thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include <tarpon/ComPtr.h>
#include <tarpon/Tarpon.h>

namespace example {

// A running manager, or an empty pointer after saying why.
inline tarpon::ComPtr<IManager> StartManager() {
    tarpon::ComPtr<IClassFactory> factory;
    tarpon::ComPtr<IManager> manager;
    HRESULT hr = DllGetClassObject(CLSID_Manager, IClassFactory::iid, factory.ReceiveVoid());
    if (SUCCEEDED(hr)) hr = factory->CreateInstance(nullptr, IManager::iid, manager.ReceiveVoid());
    if (SUCCEEDED(hr)) hr = manager->Run();
    if (FAILED(hr)) {
        std::fprintf(stderr, "cannot start the Tarpon manager (hr=0x%08x)\n", unsigned(hr));
        return {};
    }
    return manager;
}

struct NalUnit {
    const uint8_t* data;
    size_t size;
};

// The NAL units of data, without their 3- or 4-byte start codes.
inline std::vector<NalUnit> SplitAnnexB(const uint8_t* data, size_t size) {
    std::vector<NalUnit> units;
    size_t i = 0, start = SIZE_MAX;
    while (i + 2 < size) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            if (start != SIZE_MAX) {
                size_t end = i;
                if (end > start && data[end - 1] == 0) --end;  // the first zero of a 4-byte code
                units.push_back({data + start, end - start});
            }
            i += 3;
            start = i;
        } else {
            ++i;
        }
    }
    if (start != SIZE_MAX && start < size) units.push_back({data + start, size - start});
    return units;
}

}  // namespace example
