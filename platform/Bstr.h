// BSTR allocation for the module and its hosts (exported), and conversion
// between BSTRs and the library's narrow strings, which are UTF-8.
//
// Conversion never fails on bad text: an unpaired surrogate or an invalid
// UTF-8 sequence becomes U+FFFD.  A null string maps to null, an empty one to
// an empty one.  Any thread may call these.
#pragma once

#include <string>

#include <tarpon/WinTypes.h>

TARPON_API BSTR SysAllocString(const OLECHAR* psz);
TARPON_API BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui);
TARPON_API UINT SysStringLen(BSTR pbstr);
TARPON_API void SysFreeString(BSTR bstrString);

namespace tarpon {

// A narrow string that can also be null, as a converted null BSTR is.
class NarrowString {
public:
    NarrowString() = default;
    explicit NarrowString(std::string text) : mNull(false), mText(std::move(text)) {}

    bool IsNull() const { return mNull; }
    // Null for a null string, otherwise the zero-terminated text.
    const char* CStr() const { return mNull ? nullptr : mText.c_str(); }
    const std::string& Text() const { return mText; }

private:
    bool mNull = true;
    std::string mText;
};

// UTF-16 to UTF-8; lone surrogates become U+FFFD.  Stops at the BSTR's
// length, not at an embedded zero.
std::string Utf16ToUtf8(const OLECHAR* text, size_t length);
// UTF-8 to UTF-16; invalid sequences become U+FFFD, one per maximal bad part.
std::u16string Utf8ToUtf16(const char* text, size_t length);

NarrowString NarrowFromBstr(BSTR text);
// A new BSTR, or null for null text; nullptr with text set means out of memory.
BSTR BstrFromNarrow(const char* text);

// Owns one BSTR and frees it on destruction.
class ScopedBstr {
public:
    ScopedBstr() = default;
    explicit ScopedBstr(BSTR text) : mText(text) {}
    ScopedBstr(const ScopedBstr&) = delete;
    ScopedBstr& operator=(const ScopedBstr&) = delete;
    ~ScopedBstr() { SysFreeString(mText); }

    BSTR Get() const { return mText; }
    // Hands the string over to the caller.
    BSTR Detach() {
        BSTR t = mText;
        mText = nullptr;
        return t;
    }
    // For an out-parameter: frees what is held and returns the slot.
    BSTR* Receive() {
        SysFreeString(mText);
        mText = nullptr;
        return &mText;
    }

private:
    BSTR mText = nullptr;
};

}  // namespace tarpon
