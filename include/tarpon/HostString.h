// HostString: the UTF-8 side of the module's host strings.  A HostString is
// a BSTR made from UTF-8 text and owned for the calls it is passed to;
// Utf8FromBstr reads any BSTR back as UTF-8.
//
// For hosts (<tarpon/HostString.h>); the conversions are the module's own
// (TarponBstrFromUtf8, TarponUtf8FromBstr), so a host converts exactly as the
// module does.  Any thread; each HostString belongs to one thread.
//
//   tarpon::HostString name("camera");
//   manager->CreateServerMediaSession(name.Get(), ...);   // borrowed by the call
//   tarpon::HostString sdp;
//   client->Describe(url.Get(), sdp.Receive());            // handed to us
//   std::string text = tarpon::Utf8FromBstr(sdp.Get());
#pragma once

#include <new>
#include <string>

#include "Tarpon.h"

namespace tarpon {

class HostString {
public:
    // A null BSTR: the module's "not given".
    HostString() = default;
    // Invalid UTF-8 becomes U+FFFD, one per maximal bad sequence.  Throws
    // std::bad_alloc when out of memory.
    explicit HostString(const std::string& text) : mText(TarponBstrFromUtf8(text.data(), UINT(text.size()))) {
        if (mText == nullptr) throw std::bad_alloc();
    }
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
    // Hands the BSTR over to the caller, who frees it with SysFreeString.
    BSTR Detach() {
        BSTR t = mText;
        mText = nullptr;
        return t;
    }

private:
    BSTR mText = nullptr;
};

// UTF-8 text of a BSTR (borrowed); "" for null.  Lone surrogates become U+FFFD.
inline std::string Utf8FromBstr(BSTR text) {
    std::string out(TarponUtf8FromBstr(text, nullptr, 0), '\0');
    if (!out.empty()) TarponUtf8FromBstr(text, &out[0], UINT(out.size() + 1));
    return out;
}

}  // namespace tarpon
