// UTF-8 and UTF-16 conversion for the host strings.
#include "platform/Bstr.h"

namespace tarpon {

namespace {

// Converts in both directions by way of single code points: each decoder loop reads one from its
// input, puts kReplacement in place of anything malformed, and appends the result in the other
// encoding. The Append helpers do no checking, so the decoders must pass them valid code points
// only. The BSTR wrappers at the end add the null handling.
constexpr char32_t kReplacement = 0xFFFD;

void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(char(c));
    } else if (c < 0x800) {
        out.push_back(char(0xC0 | (c >> 6)));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        // U+20AC becomes E2 82 AC: the top 4 bits go into the lead byte, then 6 bits into each
        // continuation byte.
        out.push_back(char(0xE0 | (c >> 12)));
        out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (c >> 18)));
        out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    }
}

void AppendUtf16(std::u16string& out, char32_t c) {
    if (c < 0x10000) {
        out.push_back(char16_t(c));
    } else {
        // U+1F600 leaves 0xF600, whose upper ten bits give D83D and lower ten DE00.
        c -= 0x10000;
        out.push_back(char16_t(0xD800 | (c >> 10)));
        out.push_back(char16_t(0xDC00 | (c & 0x3FF)));
    }
}

}  // namespace

std::string Utf16ToUtf8(const OLECHAR* text, size_t length) {
    std::string out;
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            // The length test comes first, so a high surrogate at the very end is replaced without
            // reading past the text.
            if (i + 1 < length && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00);
                ++i;
            } else {
                c = kReplacement;
            }
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            c = kReplacement;
        }
        AppendUtf8(out, c);
    }
    return out;
}

std::u16string Utf8ToUtf16(const char* text, size_t length) {
    std::u16string out;
    // Enough for any input: no sequence yields more UTF-16 units than it has bytes.
    out.reserve(length);
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    size_t i = 0;
    while (i < length) {
        const unsigned char b = s[i];
        if (b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        }
        size_t need;
        char32_t c;
        char32_t min;
        // C0 and C1 are left out because they could only start overlong forms; they reach the last
        // branch, as do stray continuation bytes and F5 to FF.
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1, c = b & 0x1F, min = 0x80;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2, c = b & 0x0F, min = 0x800;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3, c = b & 0x07, min = 0x10000;
        } else {
            out.push_back(char16_t(kReplacement));
            ++i;
            continue;
        }
        // Take continuation bytes while they are valid; a sequence cut short
        // becomes one replacement for the bytes it consumed.
        size_t j = 1;
        bool bad = false;
        for (; j <= need; ++j) {
            if (i + j >= length || (s[i + j] & 0xC0) != 0x80) {
                bad = true;
                break;
            }
            c = (c << 6) | (s[i + j] & 0x3F);
            // Reject overlong forms, surrogates and values past U+10FFFF as
            // soon as the second byte shows them.
            if (j == 1) {
                // The lowest value the sequence can still reach, with the missing bits as zero. ED
                // A0 gives 0xD800, a surrogate; F4 90 gives 0x110000, past the limit.
                const char32_t top = c << (6 * (need - 1));
                if (top < min || (top >= 0xD800 && top <= 0xDFFF) || top > 0x10FFFF) {
                    bad = true;
                    break;
                }
            }
        }
        if (bad) {
            out.push_back(char16_t(kReplacement));
            // The byte that failed is not consumed, so it is decoded afresh: E2 82 41 gives one
            // U+FFFD and then the letter A.
            i += (j == 1) ? 1 : j;
            continue;
        }
        AppendUtf16(out, c);
        i += need + 1;
    }
    return out;
}

NarrowString NarrowFromBstr(BSTR text) {
    if (text == nullptr) return NarrowString();
    return NarrowString(Utf16ToUtf8(text, SysStringLen(text)));
}

BSTR BstrFromNarrow(const char* text) {
    if (text == nullptr) return nullptr;
    const std::u16string wide = Utf8ToUtf16(text, std::strlen(text));
    return SysAllocStringLen(wide.data(), UINT(wide.size()));
}

}  // namespace tarpon
