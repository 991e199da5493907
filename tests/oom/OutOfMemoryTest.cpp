// Factories that run out of memory: the call fails whole with E_OUTOFMEMORY,
// or succeeds with an object that works; never S_OK with a dead object.
// This program replaces the global allocation functions, so that the n-th
// allocation that the module's own code makes on the loop thread fails; it
// runs nothing else.  LIVE555's own allocations never fail here: its
// constructors do not clean up after a failed one, which is the library's
// affair, not the module's.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "support/ClientServerKit.h"
#include "support/RtspConnection.h"
#include "support/ServerTestKit.h"

namespace {

std::atomic<long> gCountdown{-1};  // allocations left on the loop thread before one fails; -1: none fails
std::thread::id gTestThread;       // allocations of the test's own thread never fail

// Whether code at address is the module's (libtarpon).
bool InModule(void* address) {
    Dl_info info{};
    return dladdr(address, &info) != 0 && info.dli_fname != nullptr &&
           std::strstr(info.dli_fname, "libtarpon.so") != nullptr;
}

void* Allocate(std::size_t size, void* caller) {
    if (gCountdown.load(std::memory_order_relaxed) >= 0 && std::this_thread::get_id() != gTestThread &&
        InModule(caller) && gCountdown.fetch_sub(1) == 0) {
        throw std::bad_alloc();
    }
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size, __builtin_return_address(0)); }
void* operator new[](std::size_t size) { return Allocate(size, __builtin_return_address(0)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return Allocate(size, __builtin_return_address(0));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return Allocate(size, __builtin_return_address(0));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

using namespace tarpon_test;

TEST(OutOfMemory, CreateClientFailsWholeOrGivesAWorkingClient) {
    gTestThread = std::this_thread::get_id();
    RunningManager manager;
    Text name("oom");
    int failures = 0;
    bool clean = false;
    for (long n = 0; n < 1000 && !clean; ++n) {
        IClient* client = nullptr;
        gCountdown = n;
        const HRESULT hr = manager->CreateClient(name, 0, &client);
        clean = gCountdown.exchange(-1) >= 0;  // the call ran without a failed allocation
        if (hr == S_OK) {
            ASSERT_NE(client, nullptr) << "allocation " << n;
            IClientStatus* status = nullptr;
            ASSERT_EQ(client->QueryInterface(IClientStatus::iid, reinterpret_cast<void**>(&status)), S_OK);
            EXPECT_EQ(status->put_RequestTimeout(1000), S_OK) << "a dead client after allocation " << n << " failed";
            status->Release();
            client->Release();
        } else {
            ++failures;
            EXPECT_EQ(hr, E_OUTOFMEMORY) << "allocation " << n;
            EXPECT_EQ(client, nullptr);
        }
    }
    EXPECT_TRUE(clean);
    EXPECT_GT(failures, 2);  // more than the object itself and its table entry
}

// A viewer's SETUP that runs out of memory on the server is answered (or its
// connection closed) and leaves no reader of the track behind once its
// connection has gone; the server serves the next viewer as before.
TEST(OutOfMemory, ASetupThatRunsOutOfMemoryLeavesNoViewerBehind) {
    gTestThread = std::this_thread::get_id();
    for (const char* format : {"H264", "MP4V-ES"}) {
        RunningManager manager;
        PublishedStream stream;
        ASSERT_EQ(stream.Start(manager.Get(), VideoTrack(format, 640, 480, 500), false), "") << format;
        std::vector<std::string> tracks;
        {
            RtspConnection describe(stream.Port(false));
            tracks = describe.Tracks(describe.Url());
        }
        ASSERT_EQ(tracks.size(), 1u) << format;
        int refused = 0;
        bool clean = false;
        for (long n = 0; n < 1000 && !clean; ++n) {
            RtspConnection c(stream.Port(false));
            ASSERT_TRUE(c.Connected());
            gCountdown = n;
            const std::string answer =
                c.Request("SETUP", tracks[0], "Transport: RTP/AVP;unicast;client_port=40100-40101\r\n");
            clean = gCountdown.exchange(-1) >= 0;
            if (answer.rfind("RTSP/1.0 200", 0) != 0) ++refused;
            c.Close();
            EXPECT_TRUE(WaitUntil([&] { return stream.Viewers() == 0; }, 5000))
                << format << ": a reader of the track is left after allocation " << n << " failed";
        }
        EXPECT_TRUE(clean) << format;
        EXPECT_GT(refused, 0) << format << ": no SETUP ran out of memory in the module";
        RtspConnection after(stream.Port(false));
        EXPECT_EQ(after.Request("SETUP", tracks[0], "Transport: RTP/AVP;unicast;client_port=40102-40103\r\n")
                      .rfind("RTSP/1.0 200", 0),
            0u)
            << format;
        after.Close();
        stream.Release();
    }
}
