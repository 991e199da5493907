// add_frame_host: the C++ side of the Python add_frame bench.  A host of the
// public interfaces alone, in the same conditions as python_bench.py's
// Python loop: a server with one published H.264 track, nobody watching,
// frames of one non-IDR slice NAL unit fed from the main thread.  Prints the
// frames per second it queued.
//
//   add_frame_host PORT SIZE SECONDS
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <tarpon/ComPtr.h>
#include <tarpon/HostString.h>
#include <tarpon/Tarpon.h>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: add_frame_host PORT SIZE SECONDS\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const size_t size = std::strtoul(argv[2], nullptr, 10);
    const double seconds = std::atof(argv[3]);
    TarponSetDebugSink([](void*, const char*) {}, nullptr);

    tarpon::ComPtr<IClassFactory> factory;
    tarpon::ComPtr<IManager> manager;
    tarpon::ComPtr<IServer> server;
    tarpon::ComPtr<IServerMediaSession> session;
    tarpon::ComPtr<IServerMediaSubsession> track;
    const tarpon::HostString format("H264"), name("bench");
    HRESULT hr = DllGetClassObject(CLSID_Manager, IClassFactory::iid, factory.ReceiveVoid());
    if (SUCCEEDED(hr)) hr = factory->CreateInstance(nullptr, IManager::iid, manager.ReceiveVoid());
    if (SUCCEEDED(hr)) hr = manager->Run();
    if (SUCCEEDED(hr)) hr = manager->CreateServer(USHORT(port), nullptr, 65, server.Receive());
    if (SUCCEEDED(hr)) hr = manager->CreateServerMediaSession(name.Get(), nullptr, nullptr, session.Receive());
    if (SUCCEEDED(hr))
        hr = manager->CreateServerVideoSubsession(0, 1920, 1080, 90000, format.Get(), 0, 4000, track.Receive());
    if (SUCCEEDED(hr)) hr = session->AddSubsession(track.Get());
    if (SUCCEEDED(hr)) hr = server->AddServerMediaSession(session.Get());
    if (FAILED(hr)) {
        std::fprintf(stderr, "add_frame_host: cannot publish a track on port %d (hr=0x%08x)\n", port, unsigned(hr));
        return 1;
    }

    std::vector<BYTE> frame(size, 0x41);
    for (int i = 0; i < 1000; ++i) track->AddFrame(frame.data(), ULONG(frame.size()), nullptr, 0, 0);
    long calls = 0;
    const auto start = std::chrono::steady_clock::now();
    double took = 0;
    do {
        for (int i = 0; i < 1000; ++i) track->AddFrame(frame.data(), ULONG(frame.size()), nullptr, 0, 0);
        calls += 1000;
        took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    } while (took < seconds);
    std::printf("%.0f\n", calls / took);

    server.Reset();
    session.Reset();
    track.Reset();
    manager->Stop();
    return 0;
}
