// What the three examples share: making a running manager, opening a
// client's media session, publishing one H.264 track, and splitting an Annex B
// H.264 byte stream into the NAL units a video track takes one by one.
// Examples run on their main thread; frames arrive on the module's loop thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include <tarpon/ComPtr.h>
#include <tarpon/HostString.h>
#include <tarpon/Tarpon.h>

namespace example {

// A running manager, or an empty pointer after saying why.
inline tarpon::ComPtr<IManager> StartManager() {
    tarpon::ComPtr<IClassFactory> factory;
    tarpon::ComPtr<IManager> manager;
    HRESULT hr = DllGetClassObject(CLSID_Manager, IClassFactory::iid, factory.ReceiveVoid());
    if (SUCCEEDED(hr)) hr = factory->CreateInstance(nullptr, IManager::iid, manager.ReceiveVoid());
    if (SUCCEEDED(hr)) hr = manager->Run();
    if (FAILED(hr)) {
        std::fprintf(stderr, "cannot start the Tarpon manager (hr=0x%08x)\n", unsigned(hr));
        return {};
    }
    return manager;
}

// DESCRIBE of url, and the media session made from its description.
inline bool OpenSession(IManager* manager, const char* url, const char* agent, tarpon::ComPtr<IClient>& client,
    tarpon::ComPtr<IMediaSession>& session) {
    const tarpon::HostString agentText(agent), urlText(url);
    tarpon::HostString sdp;
    HRESULT hr = manager->CreateClient(agentText.Get(), 0, client.Receive());
    if (SUCCEEDED(hr)) hr = client->Describe(urlText.Get(), sdp.Receive());
    if (hr == S_OK) hr = manager->CreateMediaSession(sdp.Get(), session.Receive());
    if (hr != S_OK) std::fprintf(stderr, "cannot read the stream at %s (hr=0x%08x)\n", url, unsigned(hr));
    return hr == S_OK;
}

// A server on port publishing one H.264 track as rtsp://host:port/name.
struct Publication {
    tarpon::ComPtr<IServer> server;
    tarpon::ComPtr<IServerMediaSession> stream;
    tarpon::ComPtr<IServerMediaSubsession> track;  // AddFrame from any thread
};
inline bool PublishH264(IManager* manager, int port, const char* name, const char* description, ULONG width,
    ULONG height, Publication& out) {
    const tarpon::HostString nameText(name), info("tarpon example"), descriptionText(description), format("H264");
    HRESULT hr = manager->CreateServer(USHORT(port), nullptr, 65, out.server.Receive());
    if (SUCCEEDED(hr))
        hr = manager->CreateServerMediaSession(nameText.Get(), info.Get(), descriptionText.Get(), out.stream.Receive());
    if (SUCCEEDED(hr))
        hr = manager->CreateServerVideoSubsession(
            128, width, height, 90000, format.Get(), 6970, 2000, out.track.Receive());
    if (SUCCEEDED(hr)) hr = out.stream->AddSubsession(out.track.Get());
    if (SUCCEEDED(hr)) hr = out.server->AddServerMediaSession(out.stream.Get());
    if (FAILED(hr))
        std::fprintf(stderr, "cannot serve on port %d (hr=0x%08x); is the port free?\n", port, unsigned(hr));
    return SUCCEEDED(hr);
}

struct NalUnit {
    const uint8_t* data;
    size_t size;
};

// The NAL units of data, without their 3- or 4-byte start codes.
inline std::vector<NalUnit> SplitAnnexB(const uint8_t* data, size_t size) {
    std::vector<NalUnit> units;
    size_t i = 0, start = SIZE_MAX;
    while (i + 2 < size) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            if (start != SIZE_MAX) {
                size_t end = i;
                if (end > start && data[end - 1] == 0) --end;  // the first zero of a 4-byte code
                units.push_back({data + start, end - start});
            }
            i += 3;
            start = i;
        } else {
            ++i;
        }
    }
    if (start != SIZE_MAX && start < size) units.push_back({data + start, size - start});
    return units;
}

}  // namespace example
