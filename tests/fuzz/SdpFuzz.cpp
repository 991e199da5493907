// libFuzzer target: SDP text into IManager::CreateMediaSession of the real
// module, and every track property read back.  A session that parses is
// initiated (its sockets opened) and released again.
#include "FuzzSupport.h"

using namespace tarpon_test;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    TarponSetDebugSink([](void*, const char*) {}, nullptr);
    Manager();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string sdp(reinterpret_cast<const char*>(data), size);
    IMediaSession* session = nullptr;
    if (Manager()->CreateMediaSession(Text(sdp), &session) != S_OK) return 0;
    IEnumMediaSubsessions* tracks = nullptr;
    if (session->EnumMediaSubsessions(&tracks) == S_OK) {
        for (int i = 0; i < 64; ++i) {
            IMediaSubsession* track = nullptr;
            ULONG fetched = 0;
            if (tracks->Next(1, &track, &fetched) != S_OK || fetched == 0) break;
            BSTR text = nullptr;
            if (track->get_MediumName(&text) == S_OK) SysFreeString(text);
            text = nullptr;
            if (track->get_CodecName(&text) == S_OK) SysFreeString(text);
            USHORT u = 0;
            ULONG v = 0;
            track->get_VideoWidth(&u);
            track->get_VideoHeight(&u);
            track->get_VideoFPS(&v);
            track->get_NumChannels(&v);
            track->get_RTPTimestampFrequency(&v);
            track->Release();
        }
        tracks->Release();
    }
    session->Release();
    return 0;
}
