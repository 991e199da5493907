// The error boundary's checks and its line for an unexpected exception.
#include "core/ComError.h"

#include <exception>
#include <new>

#include "core/DebugPrintf.h"
#include "core/ErrorText.h"

namespace tarpon {

void CheckHr(HRESULT hr, const char* sourceFile, int line) {
    // Any non-negative code passes, so S_FALSE (1) returns here without a line or a throw.
    if (SUCCEEDED(hr)) return;
    char words[256];
    FormatErrorText(hr, words, sizeof words);
    DebugPrintf("tarpon: %s (hr=0x%x, %s line %d)\n", words, unsigned(hr), sourceFile, line);
    throw ComError(hr);
}

void ReportFailure(const char* what, HRESULT hr) {
    char words[256];
    FormatErrorText(hr, words, sizeof words);
    DebugPrintf("tarpon: %s: %s (hr=0x%x)\n", what, words, unsigned(hr));
}

HRESULT CaughtHr(const char* boundary, Boundary kind) noexcept {
    const char* what = "unknown exception";
    HRESULT hr = E_FAIL;
    try {
        // Rethrows the exception the caller's catch (...) is handling, to sort it by type; with
        // none in flight this would call std::terminate.
        throw;
    } catch (const ComError& e) {
        return e.Hr();  // its check wrote the line
    } catch (const std::bad_alloc& e) {
        // This handler must stay ahead of std::exception, the base of bad_alloc, or running out of
        // memory would come back as E_FAIL.
        if (kind == Boundary::kReturnsCode) return E_OUTOFMEMORY;
        what = e.what();
        hr = E_OUTOFMEMORY;
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    // what may point into the exception object, which still lives here because the caller's
    // handler has not ended.
    DebugPrintf("%s: unexpected exception: %s\n", boundary, what);
    return hr;
}

}  // namespace tarpon
