// TarponError: a failed call of the library, as the bindings carry it to
// Python.  Thrown by the native classes on the calling Python thread (never on
// the loop thread); Module.cpp turns it into a tarpon.Error subclass.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include <tarpon/Tarpon.h>

namespace tarpon_py {

struct TarponError : std::runtime_error {
    TarponError(const std::string& what, HRESULT hr, long status = 0, std::string reason = {})
        : std::runtime_error(what), hr(hr), status(status), reason(std::move(reason)) {}
    HRESULT hr;
    long status;         // the RTSP status of an answer, 0 when none came
    std::string reason;  // the answer's reason phrase, or the library's words
};

// Throws TarponError for a failed HRESULT.
void CheckHr(HRESULT hr, const std::string& what);
std::string HexHr(HRESULT hr);
// The library's words for a code (TarponFormatError).
std::string ErrorWords(HRESULT hr);

}  // namespace tarpon_py
