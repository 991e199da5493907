// Asks the module for its manager's class object and says whether it agreed:
// run by the load tests in processes where the LIVE555 libraries were loaded
// in different ways.
#include <cstdio>
#include <cstring>

#include <tarpon/Tarpon.h>

int main(int argc, char** argv) {
    if (argc != 2 || (std::strcmp(argv[1], "bound") != 0 && std::strcmp(argv[1], "refused") != 0)) {
        std::fprintf(stderr, "usage: %s bound|refused\n", argv[0]);
        return 2;
    }
    void* factory = nullptr;
    const HRESULT hr = DllGetClassObject(CLSID_Manager, IClassFactory::iid, &factory);
    if (factory != nullptr) static_cast<IClassFactory*>(factory)->Release();
    const bool wantBound = std::strcmp(argv[1], "bound") == 0;
    const HRESULT want = wantBound ? S_OK : TARPON_E_SEND_ROUTINES_NOT_BOUND;
    std::printf("DllGetClassObject: hr=0x%08x, expected 0x%08x\n", unsigned(hr), unsigned(want));
    if (!wantBound && factory != nullptr) return 1;
    return hr == want ? 0 : 1;
}
