// receiver: plays an RTSP stream and prints each frame's size and
// presentation time (seconds since 1970), track by track.
//
//   receiver URL [FRAMES]      (default 50 frames)
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <tarpon/HostObject.h>
#include <tarpon/HostString.h>

#include "ExampleSupport.h"

namespace {

// Counts the frames of all tracks together, so FRAMES is a total, not a number per track. It is
// atomic because the loop thread increments it while main polls it.
std::atomic<int> gFrames{0};

// The module calls it on its loop thread: one GetBuffer, then one Receive,
// per frame.
class FramePrinter : public tarpon::HostObject<IMediaSubsessionCB> {
public:
    explicit FramePrinter(std::string track) : mTrack(std::move(track)), mBuffer(1 << 20) {}

    // Lends the same buffer for every frame. Receive is done with the bytes before the next
    // GetBuffer, and the vector is never resized, so the pointer stays valid.
    HRESULT GetBuffer(ULONG* size, BYTE** buffer) override {
        *size = ULONG(mBuffer.size());
        *buffer = mBuffer.data();
        return S_OK;
    }
    HRESULT Receive(BYTE*, ULONG frameSize, ULONG numTruncatedBytes, hyper start, hyper) override {
        // start is in 100-nanosecond units, so 17000000005000000 / 1e7 prints as
        // 1700000000.500000.
        std::printf("%s frame %d: %lu bytes%s at %.6f\n", mTrack.c_str(), ++gFrames, (unsigned long)frameSize,
            numTruncatedBytes != 0 ? " (truncated)" : "", double(start) / 1e7);
        std::fflush(stdout);
        return S_OK;
    }

private:
    std::string mTrack;
    std::vector<BYTE> mBuffer;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: receiver URL [FRAMES]\n");
        return 2;
    }
    const int wanted = argc > 2 ? std::atoi(argv[2]) : 50;
    // Declared before every other interface pointer, so it is destroyed last: the manager must
    // outlive its objects.
    tarpon::ComPtr<IManager> manager = example::StartManager();
    if (!manager) return 1;

    tarpon::ComPtr<IClient> client;
    tarpon::ComPtr<IMediaSession> session;
    if (!example::OpenSession(manager.Get(), argv[1], "tarpon receiver example", client, session)) return 1;

    // Set up every track over TCP, with its own printer.
    std::vector<tarpon::ComPtr<IMediaSubsession>> tracks;
    tarpon::ComPtr<IEnumMediaSubsessions> it;
    session->EnumMediaSubsessions(it.Receive());
    for (tarpon::ComPtr<IMediaSubsession> track; it->Next(1, track.Receive(), nullptr) == S_OK;) {
        tarpon::HostString codec;
        track->get_CodecName(codec.Receive());
        // Attach takes over the reference that new starts with; ComPtr's explicit constructor
        // would add a second one that nobody releases. StartPlaying's own reference keeps the
        // printer alive after this iteration.
        auto printer = tarpon::ComPtr<IMediaSubsessionCB>::Attach(new FramePrinter(tarpon::Utf8FromBstr(codec.Get())));
        if (client->SetupMediaSubsession(track.Get(), 1) != S_OK || track->StartPlaying(printer.Get()) != S_OK) {
            std::fprintf(stderr, "cannot set up the %s track\n", tarpon::Utf8FromBstr(codec.Get()).c_str());
            return 1;
        }
        // The copy holds its own reference, since the next track.Receive() releases the loop
        // variable's.
        tracks.push_back(track);
    }
    if (tracks.empty() || client->PlayMediaSession(session.Get()) != S_OK) {
        std::fprintf(stderr, "the server did not play the stream\n");
        return 1;
    }
    // Ten seconds at most.
    for (int i = 0; i < 1000 && gFrames < wanted; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));

    client->TeardownMediaSession(session.Get());
    for (auto& track : tracks) track->StopPlaying();
    // Reaching the time limit with 30 of 50 frames gives exit status 1.
    return gFrames >= wanted ? 0 : 1;
}
