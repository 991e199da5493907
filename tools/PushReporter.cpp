// PushReporter: tarpon-serve's line for each stream pushed to it, and for its end.
#include "PushReporter.h"

#include <cstdio>
#include <string>

#include <tarpon/ComPtr.h>
#include <tarpon/HostString.h>

#include "PrintableText.h"

namespace tarpon_tools {

using tarpon::ComPtr;
using tarpon::Utf8FromBstr;

namespace {

// "video/H264, audio/MPEG4-GENERIC" for the tracks of session.
std::string TrackKinds(IMediaSession* session) {
    std::string kinds;
    ComPtr<IEnumMediaSubsessions> tracks;
    if (session == nullptr || FAILED(session->EnumMediaSubsessions(tracks.Receive()))) return kinds;
    IMediaSubsession* track = nullptr;
    ULONG fetched = 0;
    while (tracks->Next(1, &track, &fetched) == S_OK && fetched == 1) {
        ComPtr<IMediaSubsession> held = ComPtr<IMediaSubsession>::Attach(track);
        BSTR medium = nullptr, codec = nullptr;
        held->get_MediumName(&medium);
        held->get_CodecName(&codec);
        kinds += (kinds.empty() ? "" : ", ") + PrintableText(Utf8FromBstr(medium)) + "/" +
                 PrintableText(Utf8FromBstr(codec));
        SysFreeString(medium);
        SysFreeString(codec);
    }
    return kinds;
}

const char* EndText(LONG reason) {
    switch (reason) {
        case TARPON_PUSH_END_TEARDOWN:
            return "the pusher ended it";
        case TARPON_PUSH_END_CONNECTION:
            return "the pusher's connection closed";
        case TARPON_PUSH_END_TIMEOUT:
            return "nothing came for too long";
        case TARPON_PUSH_END_REPLACED:
            return "another push took the name";
        case TARPON_PUSH_END_SERVER:
            return "the server stopped";
        default:
            return "unknown reason";
    }
}

}  // namespace

HRESULT PushReporter::OnAnnounce(BSTR streamName, BSTR userName, BSTR address, IMediaSession* session) {
    // Name and user are the pusher's own text: escaped, they cannot break or forge lines.
    const std::string name = PrintableText(Utf8FromBstr(streamName));
    const std::string user = PrintableText(Utf8FromBstr(userName));
    // One call per line, so lines from the loop thread stay whole.
    std::printf("push %s from %s%s: %s; viewers open rtsp://127.0.0.1:%u/%s\n", name.c_str(),
        Utf8FromBstr(address).c_str(), user.empty() ? "" : (" as '" + user + "'").c_str(), TrackKinds(session).c_str(),
        unsigned(mPort), name.c_str());
    std::fflush(stdout);
    return S_OK;
}

HRESULT PushReporter::OnPushEnded(BSTR streamName, LONG reason) {
    std::fprintf(
        stderr, "tarpon-serve: push %s ended: %s\n", PrintableText(Utf8FromBstr(streamName)).c_str(), EndText(reason));
    return S_OK;
}

}  // namespace tarpon_tools
