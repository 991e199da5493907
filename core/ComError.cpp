// The error boundary's checks and its line for an unexpected exception.
#include "core/ComError.h"

#include <exception>

#include "core/DebugPrintf.h"

namespace tarpon {

void CheckHr(HRESULT hr, const char* sourceFile, int line) {
    if (SUCCEEDED(hr)) return;
    DebugPrintf("COM error occured in file \"%s\" at line %d, hr=0x%x\n", sourceFile, line, unsigned(hr));
    throw ComError(hr);
}

void ReportUnexpectedException(const char* boundary) {
    const char* what = "unknown exception";
    try {
        throw;
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    DebugPrintf("%s: unexpected exception: %s\n", boundary, what);
}

}  // namespace tarpon
