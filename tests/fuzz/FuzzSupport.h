// Pieces shared by the fuzz targets that drive the real module: a manager
// that runs for the whole fuzzing process, BSTRs, and loopback sockets with
// bounded waits.  Header-only; used on the fuzzing thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "module/ManagerImpl.h"
#include "include/Tarpon.h"
#include "platform/Bstr.h"

namespace tarpon_fuzz {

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

class Text {
public:
    explicit Text(const std::string& narrow) : mText(tarpon::BstrFromNarrow(narrow.c_str())) {}
    ~Text() { SysFreeString(mText); }
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
    operator BSTR() const { return mText; }

private:
    BSTR mText;
};

inline sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// A TCP connection to 127.0.0.1:port, or -1.
inline int ConnectTcp(uint16_t port) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    sockaddr_in a = Loopback(port);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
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

}  // namespace tarpon_fuzz
