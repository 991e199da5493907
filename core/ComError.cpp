// The error boundary's checks and its line for an unexpected exception.
#include "core/ComError.h"

#include <exception>
#include <new>

#include "core/DebugPrintf.h"

namespace tarpon {

void CheckHr(HRESULT hr, const char* sourceFile, int line) {
    if (SUCCEEDED(hr)) return;
    DebugPrintf("COM error occured in file \"%s\" at line %d, hr=0x%x\n", sourceFile, line, unsigned(hr));
    throw ComError(hr);
}

HRESULT CaughtHr(const char* boundary, Boundary kind) noexcept {
    const char* what = "unknown exception";
    HRESULT hr = E_FAIL;
    try {
        throw;
    } catch (const ComError& e) {
        return e.Hr();  // its check wrote the line
    } catch (const std::bad_alloc& e) {
        if (kind == Boundary::kReturnsCode) return E_OUTOFMEMORY;
        what = e.what();
        hr = E_OUTOFMEMORY;
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    DebugPrintf("%s: unexpected exception: %s\n", boundary, what);
    return hr;
}

}  // namespace tarpon
