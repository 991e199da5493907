// BSTR allocation: a 32-bit byte length, the UTF-16 text, a zero character.
#include "platform/Bstr.h"

#include <cstdlib>

namespace {

// Builds and takes apart length-prefixed strings. SysAllocStringLen lays out each block and
// returns a pointer just past the prefix; SysAllocString measures its text and delegates to it.
// SysStringLen and SysFreeString step back by kHeader, so they accept only null or a pointer that
// came from these allocators.
constexpr size_t kHeader = sizeof(uint32_t);

size_t Length(const OLECHAR* s) {
    size_t n = 0;
    while (s[n] != 0) ++n;
    return n;
}

}  // namespace

TARPON_API BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui) {
    // The byte length must fit the 32-bit prefix.
    if (ui > (UINT32_MAX - kHeader - sizeof(OLECHAR)) / sizeof(OLECHAR)) return nullptr;
    // For three characters this is 4 + 4 * 2 = 12 bytes, while the prefix stores 6: the terminator
    // is not counted.
    auto* block = static_cast<uint8_t*>(std::malloc(kHeader + (size_t(ui) + 1) * sizeof(OLECHAR)));
    if (block == nullptr) return nullptr;
    const uint32_t bytes = ui * uint32_t(sizeof(OLECHAR));
    std::memcpy(block, &bytes, kHeader);
    auto* text = reinterpret_cast<OLECHAR*>(block + kHeader);
    if (strIn != nullptr) {
        std::memcpy(text, strIn, size_t(ui) * sizeof(OLECHAR));
    } else {
        std::memset(text, 0, size_t(ui) * sizeof(OLECHAR));
    }
    text[ui] = 0;
    return text;
}

TARPON_API BSTR SysAllocString(const OLECHAR* psz) {
    if (psz == nullptr) return nullptr;
    const size_t n = Length(psz);
    if (n > UINT32_MAX) return nullptr;
    return SysAllocStringLen(psz, UINT(n));
}

// Reads the prefix instead of scanning, so embedded zeros count as characters.
TARPON_API UINT SysStringLen(BSTR pbstr) {
    if (pbstr == nullptr) return 0;
    uint32_t bytes;
    std::memcpy(&bytes, reinterpret_cast<uint8_t*>(pbstr) - kHeader, kHeader);
    return bytes / sizeof(OLECHAR);
}

TARPON_API void SysFreeString(BSTR bstrString) {
    if (bstrString == nullptr) return;
    std::free(reinterpret_cast<uint8_t*>(bstrString) - kHeader);
}
