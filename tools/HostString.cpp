/*
 * Converts text between UTF-8 and the UTF-16 of a BSTR, going through code points. The constructor
 * decodes into a temporary UTF-16 string and copies that into a BSTR the object owns; Utf8FromBstr
 * walks the units of a borrowed BSTR, joins surrogate pairs and passes each code point to
 * AppendUtf8. Malformed text in either direction turns into U+FFFD instead of an error.
 */
#include "HostString.h"

#include <new>

namespace tarpon_tools {
namespace {

std::u16string Utf16FromUtf8(const std::string& in) {
    std::u16string out;
    // Enough for any input: no UTF-8 sequence yields more UTF-16 units than it has bytes.
    out.reserve(in.size());
    size_t i = 0;
    while (i < in.size()) {
        const unsigned char c = static_cast<unsigned char>(in[i]);
        unsigned need = 0;
        char32_t cp = 0;
        char32_t min = 0;
        if (c < 0x80) {
            cp = c;
        } else if ((c & 0xE0) == 0xC0) {
            // min is the smallest code point that needs this length. It exposes overlong forms: C0
            // AF decodes to 0x2F, below 0x80, and is refused.
            need = 1, cp = c & 0x1F, min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            need = 2, cp = c & 0x0F, min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            need = 3, cp = c & 0x07, min = 0x10000;
        } else {
            out.push_back(u'\uFFFD');
            ++i;
            continue;
        }
        size_t j = i + 1;
        for (unsigned k = 0; k < need; ++k, ++j) {
            if (j >= in.size() || (static_cast<unsigned char>(in[j]) & 0xC0) != 0x80) break;
            cp = (cp << 6) | (static_cast<unsigned char>(in[j]) & 0x3F);
        }
        if (j - i - 1 != need || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back(u'\uFFFD');
            // The byte that broke the sequence is read again as a new start: E2 82 41 gives one
            // U+FFFD, then 'A'.
            i = (j == i + 1) ? i + 1 : j;
            continue;
        }
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600 here, which splits into D83D and DE00.
            cp -= 0x10000;
            out.push_back(char16_t(0xD800 + (cp >> 10)));
            out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(char16_t(cp));
        }
        i = j;
    }
    return out;
}

void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(char(cp));
    } else if (cp < 0x800) {
        out.push_back(char(0xC0 | (cp >> 6)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(char(0xE0 | (cp >> 12)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (cp >> 18)));
        out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

HostString::HostString(const std::string& text) {
    const std::u16string wide = Utf16FromUtf8(text);
    // The explicit length keeps embedded NULs, and an empty text still gives a non-null BSTR,
    // unlike the default constructor.
    mText = SysAllocStringLen(wide.data(), UINT(wide.size()));
    if (mText == nullptr) throw std::bad_alloc();
}

std::string Utf8FromBstr(BSTR text) {
    std::string out;
    if (text == nullptr) return out;
    const UINT n = SysStringLen(text);
    for (UINT i = 0; i < n; ++i) {
        char32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        AppendUtf8(out, cp);
    }
    return out;
}

}  // namespace tarpon_tools
