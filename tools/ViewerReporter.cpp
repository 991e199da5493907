#include "ViewerReporter.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <string>

#include <tarpon/HostString.h>

#include "PrintableText.h"

namespace tarpon_tools {

using tarpon::Utf8FromBstr;
namespace {

std::string AddressText(ULONG clientAddress) {
    in_addr a{};
    a.s_addr = clientAddress;  // already in network order
    char text[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

void Report(const char* what, BSTR userName, ULONG clientAddress) {
    // The name is the viewer's own text: escaped, it cannot break or forge lines.
    const std::string name = PrintableText(Utf8FromBstr(userName));
    // One call per line, so lines from the loop thread stay whole.
    std::fprintf(stderr, "tarpon-serve: viewer '%s' (%s) %s\n", name.c_str(), AddressText(clientAddress).c_str(),
                 what);
}

}  // namespace

HRESULT ViewerReporter::QueryInterface(REFIID riid, void** ppvObject) {
    if (ppvObject == nullptr) return E_POINTER;
    if (riid == IUnknown::iid || riid == IServerMediaSessionCB::iid) {
        *ppvObject = static_cast<IServerMediaSessionCB*>(this);
        AddRef();
        return S_OK;
    }
    *ppvObject = nullptr;
    return E_NOINTERFACE;
}

ULONG ViewerReporter::AddRef() { return ++mRefCount; }

ULONG ViewerReporter::Release() {
    const ULONG left = --mRefCount;
    if (left == 0) delete this;
    return left;
}

HRESULT ViewerReporter::OnJoinSession(BSTR userName, ULONG clientAddress) {
    Report("joined", userName, clientAddress);
    return S_OK;
}

HRESULT ViewerReporter::OnLeaveSession(BSTR userName, ULONG clientAddress) {
    Report("left", userName, clientAddress);
    return S_OK;
}

HRESULT ViewerReporter::OnSetParameter(BSTR, BSTR) { return E_NOTIMPL; }

HRESULT ViewerReporter::OnGetParameter(BSTR, BSTR*) { return E_NOTIMPL; }

}  // namespace tarpon_tools
