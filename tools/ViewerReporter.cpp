// ViewerReporter: tarpon-serve's lines on standard error for each viewer that joins or leaves.
#include "ViewerReporter.h"

#include <cstdio>
#include <string>

#include <tarpon/HostString.h>

#include "PrintableText.h"

namespace tarpon_tools {

using tarpon::Utf8FromBstr;
namespace {

void Report(const char* what, ULONG sessionId, BSTR address, BSTR userName) {
    // The name is the viewer's own text: escaped, it cannot break or forge lines.
    const std::string name = PrintableText(Utf8FromBstr(userName));
    const std::string who = name.empty() ? "viewer" : "viewer '" + name + "'";
    // One call per line, so lines from the loop thread stay whole.
    std::fprintf(stderr, "tarpon-serve: %s (%s, session %08X) %s\n", who.c_str(), Utf8FromBstr(address).c_str(),
        unsigned(sessionId), what);
}

}  // namespace

// Named viewers are reported with the others, once, below.
HRESULT ViewerReporter::OnJoinSession(BSTR, ULONG) { return S_OK; }

HRESULT ViewerReporter::OnLeaveSession(BSTR, ULONG) { return S_OK; }

HRESULT ViewerReporter::OnViewerJoined(ULONG sessionId, BSTR address, BSTR userName) {
    ++mViewers;
    Report("joined", sessionId, address, userName);
    return S_OK;
}

HRESULT ViewerReporter::OnViewerLeft(ULONG sessionId, BSTR address, BSTR userName) {
    --mViewers;
    Report("left", sessionId, address, userName);
    return S_OK;
}

HRESULT ViewerReporter::OnSetParameter(BSTR, BSTR) { return E_NOTIMPL; }

HRESULT ViewerReporter::OnGetParameter(BSTR, BSTR*) { return E_NOTIMPL; }

}  // namespace tarpon_tools
