// HostString: a BSTR made from a UTF-8 text, owned for the duration of the
// calls it is passed to, and the way back from a BSTR to UTF-8.
//
// Used by the tools on any thread; each object belongs to one thread.
#pragma once

#include <string>

#include "include/Tarpon.h"

namespace tarpon_tools {

class HostString {
public:
    // A null BSTR: the library's "not given".
    HostString() = default;
    // Invalid UTF-8 becomes U+FFFD.
    explicit HostString(const std::string& text);
    ~HostString() { SysFreeString(mText); }
    HostString(const HostString&) = delete;
    HostString& operator=(const HostString&) = delete;

    // Borrowed by the callee; this object keeps ownership.
    BSTR Get() const { return mText; }
    // For an out-parameter that hands a new BSTR to us.
    BSTR* Receive() {
        SysFreeString(mText);
        mText = nullptr;
        return &mText;
    }

private:
    BSTR mText = nullptr;
};

// UTF-8 text of a BSTR (borrowed); "" for null.  Lone surrogates become U+FFFD.
std::string Utf8FromBstr(BSTR text);

}  // namespace tarpon_tools
