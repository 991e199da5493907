// relay: plays the H.264 track of an RTSP stream and serves it again, frame
// for frame, at rtsp://127.0.0.1:PORT/relay: a client and a server in one
// manager.
//
//   relay URL PORT [SECONDS]      (default 10 seconds)
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <tarpon/HostObject.h>
#include <tarpon/HostString.h>

#include "ExampleSupport.h"

namespace {

// Runs on the loop thread: each received NAL unit goes straight into the
// served track's queue (AddFrame may be called from any thread).
class Forwarder : public tarpon::HostObject<IMediaSubsessionCB> {
public:
    // mOut takes its own reference, so the served track lives at least as long as the forwarder.
    explicit Forwarder(IServerMediaSubsession* out) : mOut(out), mBuffer(1 << 20) {}

    HRESULT GetBuffer(ULONG* size, BYTE** buffer) override {
        *size = ULONG(mBuffer.size());
        *buffer = mBuffer.data();
        return S_OK;
    }
    HRESULT Receive(BYTE* buffer, ULONG frameSize, ULONG numTruncatedBytes, hyper, hyper) override {
        // A cut NAL unit is dropped whole rather than passed on damaged. AddFrame copies the
        // bytes, so the buffer can be lent again for the next frame. With pts 0 the presentation
        // time is the moment of this call; the source's own times are not carried over. The result
        // is ignored, so a frame that cannot be queued does not stop delivery.
        if (numTruncatedBytes == 0) mOut->AddFrame(buffer, frameSize, nullptr, 0, 0);
        return S_OK;
    }

private:
    tarpon::ComPtr<IServerMediaSubsession> mOut;
    std::vector<BYTE> mBuffer;
};

}  // namespace

int main(int argc, char** argv) {
    // A missing or non-numeric port becomes 0, which the range check below turns into the usage
    // message.
    const int port = argc > 2 ? std::atoi(argv[2]) : 0;
    const int seconds = argc > 3 ? std::atoi(argv[3]) : 10;
    // The upper bound keeps the later USHORT cast exact: 70000 would otherwise become port 4464.
    if (argc < 3 || argc > 4 || port <= 0 || port > 65535 || seconds <= 0) {
        std::fprintf(stderr, "usage: relay URL PORT [SECONDS]\n");
        return 2;
    }
    // Declared first so that it is released last, after the client, server, stream and tracks made
    // from it.
    tarpon::ComPtr<IManager> manager = example::StartManager();
    if (!manager) return 1;

    // The source side.
    const tarpon::HostString agent("tarpon relay example"), url(argv[1]);
    tarpon::ComPtr<IClient> client;
    tarpon::HostString sdp;
    tarpon::ComPtr<IMediaSession> session;
    HRESULT hr = manager->CreateClient(agent.Get(), 0, client.Receive());
    if (SUCCEEDED(hr)) hr = client->Describe(url.Get(), sdp.Receive());
    // Describe returns S_FALSE, a success code, when the server answers with an error such as 404,
    // and sdp then stays null. Only S_OK may go on to parse it.
    if (SUCCEEDED(hr) && hr == S_OK) hr = manager->CreateMediaSession(sdp.Get(), session.Receive());
    if (hr != S_OK) {
        std::fprintf(stderr, "cannot read the stream at %s (hr=0x%08x)\n", argv[1], unsigned(hr));
        return 1;
    }
    tarpon::ComPtr<IMediaSubsession> video;
    tarpon::ComPtr<IEnumMediaSubsessions> it;
    session->EnumMediaSubsessions(it.Receive());
    for (tarpon::ComPtr<IMediaSubsession> track; it->Next(1, track.Receive(), nullptr) == S_OK;) {
        tarpon::HostString codec;
        if (track->get_CodecName(codec.Receive()) == S_OK && tarpon::Utf8FromBstr(codec.Get()) == "H264") {
            // Takes a second reference, so the track outlives the loop variable. The first H.264
            // track wins.
            video = track;
            break;
        }
    }
    if (!video) {
        std::fprintf(stderr, "the stream at %s has no H.264 track\n", argv[1]);
        return 1;
    }
    // Both stay 0 when the SDP states no size.
    USHORT width = 0, height = 0;
    video->get_VideoWidth(&width);
    video->get_VideoHeight(&height);

    // The served side.
    tarpon::ComPtr<IServer> server;
    tarpon::ComPtr<IServerMediaSession> stream;
    tarpon::ComPtr<IServerMediaSubsession> out;
    const tarpon::HostString name("relay"), info("tarpon relay example"), description(argv[1]), format("H264");
    hr = manager->CreateServer(USHORT(port), nullptr, 65, server.Receive());
    if (SUCCEEDED(hr)) hr = manager->CreateServerMediaSession(name.Get(), info.Get(), description.Get(), stream.Receive());
    // Up to 128 NAL units are queued before the oldest is dropped; the clock is 90000 Hz, viewers'
    // UDP ports are tried from 6970, and the announced bitrate is 2000 kbit/s.
    if (SUCCEEDED(hr))
        hr = manager->CreateServerVideoSubsession(128, width, height, 90000, format.Get(), 6970, 2000, out.Receive());
    // The track has to join the stream before the stream is published.
    if (SUCCEEDED(hr)) hr = stream->AddSubsession(out.Get());
    if (SUCCEEDED(hr)) hr = server->AddServerMediaSession(stream.Get());
    if (FAILED(hr)) {
        std::fprintf(stderr, "cannot serve on port %d (hr=0x%08x); is the port free?\n", port, unsigned(hr));
        return 1;
    }

    auto forwarder = tarpon::ComPtr<IMediaSubsessionCB>::Attach(new Forwarder(out.Get()));
    // The short-circuit keeps the required order: SETUP over TCP, then the callback, then PLAY.
    // The served track already exists, so the first frames have a queue to enter.
    if (client->SetupMediaSubsession(video.Get(), 1) != S_OK || video->StartPlaying(forwarder.Get()) != S_OK ||
        client->PlayMediaSession(session.Get()) != S_OK) {
        std::fprintf(stderr, "the source did not play\n");
        return 1;
    }
    std::printf("rtsp://127.0.0.1:%d/relay\n", port);
    std::fflush(stdout);
    // Main only waits here; the forwarding runs on the manager's loop thread.
    std::this_thread::sleep_for(std::chrono::seconds(seconds));

    client->TeardownMediaSession(session.Get());
    // Returns after any Receive in progress and releases the module's reference to the forwarder,
    // so no frame is forwarded while the locals are destroyed.
    video->StopPlaying();
    return 0;
}
