// The exported UTF-8 conversions for hosts, made with the module's own.
#include <algorithm>
#include <cstring>
#include <string>

#include <tarpon/Tarpon.h>

#include "platform/Bstr.h"

// Wraps the module's converters for hosts and turns bad_alloc into a null BSTR or an empty text,
// so that it does not cross the exported interface.
TARPON_API BSTR TarponBstrFromUtf8(const char* text, UINT length) {
    if (text == nullptr) return nullptr;
    try {
        const std::u16string wide = tarpon::Utf8ToUtf16(text, length);
        return SysAllocStringLen(wide.data(), UINT(wide.size()));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Returns the full UTF-8 length without the terminator, even when the buffer was too small or
// null, so a host can ask for the size first. With size 2, a two-byte character does not fit
// beside the terminator: the buffer gets an empty text and the result is 2.
TARPON_API UINT TarponUtf8FromBstr(BSTR text, char* buffer, UINT size) {
    std::string narrow;
    try {
        if (text != nullptr) narrow = tarpon::Utf16ToUtf8(text, SysStringLen(text));
    } catch (const std::bad_alloc&) {
        narrow.clear();
    }
    if (buffer != nullptr && size > 0) {
        size_t n = std::min<size_t>(narrow.size(), size - 1);
        // Never end inside a character: step back over continuation bytes.
        if (n < narrow.size()) {
            while (n > 0 && (static_cast<unsigned char>(narrow[n]) & 0xC0) == 0x80) --n;
        }
        std::memcpy(buffer, narrow.data(), n);
        buffer[n] = '\0';
    }
    return UINT(narrow.size());
}
