// Pieces shared by the fuzz targets that drive the real module: a manager
// that runs for the whole fuzzing process and a bounded drain of a socket.
// BSTRs and loopback sockets come from the test kit's framework-free header.
// Header-only; used on the fuzzing thread.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "module/ManagerImpl.h"
#include "tests/support/Basics.h"

namespace tarpon_test {

// The manager of the fuzzing process, running from the first input on.  It
// is never released: the process ends with it, as libFuzzer ends it.
inline IManager* Manager() {
    static IManager* manager = [] {
        auto* impl = new tarpon::CManager();
        impl->AddRef();
        impl->Run();
        return static_cast<IManager*>(impl);
    }();
    return manager;
}

// Reads and drops what arrives until the peer closes or the time is up.
inline void DrainUntilClosed(int s, std::chrono::milliseconds time) {
    const auto deadline = std::chrono::steady_clock::now() + time;
    char buffer[16384];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 10) <= 0) continue;
        if (recv(s, buffer, sizeof buffer, 0) <= 0) return;
    }
}

}  // namespace tarpon_test
