#include "ComError.h"

#include "DebugPrintf.h"

namespace tarpon {

void CheckHr(HRESULT hr, const char* sourceFile, int line) {
    if (SUCCEEDED(hr)) return;
    DebugPrintf("COM error occured in file \"%s\" at line %d, hr=0x%x\n", sourceFile, line, unsigned(hr));
    throw ComError(hr);
}

}  // namespace tarpon
