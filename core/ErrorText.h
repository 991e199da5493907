// ErrorText: the words for a result code of the module, for the diagnostic
// lines and for hosts (TarponFormatError, declared in <tarpon/Tarpon.h>).
// Plain functions of constant tables; any thread, nothing allocated.
#pragma once

#include <cstddef>

#include <tarpon/WinTypes.h>

namespace tarpon {

// The sentence for a code the module names (its own, the standard ones it
// returns); null for any other code.
const char* KnownErrorText(HRESULT hr);

// Writes the words for any code into buffer (size > 0, always
// zero-terminated, cut at size - 1 bytes) and returns the length of the
// whole text.  Codes the module does not name read as the system error of
// their number (HRESULT_FROM_WIN32 of an errno value) or as "error 0x...".
size_t FormatErrorText(HRESULT hr, char* buffer, size_t size);

}  // namespace tarpon
