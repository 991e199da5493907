// The test kit's pieces that need no test framework, so that the fuzz
// targets (built without gtest) share them with the test programs: a BSTR
// owned by the caller, BSTR to UTF-8, loopback TCP sockets and a bounded
// wait.
// Header-only; callable from any thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <tarpon/Tarpon.h>

#include "platform/Bstr.h"

namespace tarpon_test {

using Bytes = std::vector<uint8_t>;

// A BSTR made from UTF-8 text, freed with the helper.
class Text {
public:
    explicit Text(const char* text) : mText(tarpon::BstrFromNarrow(text)) {}
    explicit Text(const std::string& text) : Text(text.c_str()) {}
    ~Text() { SysFreeString(mText); }
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
    operator BSTR() const { return mText; }

private:
    BSTR mText;
};

// The UTF-8 text of a BSTR; "(null)" for a null one.
inline std::string Narrow(BSTR text) {
    return text == nullptr ? std::string("(null)") : tarpon::NarrowFromBstr(text).Text();
}

inline sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// A TCP port that was free on 127.0.0.1 a moment ago (0 if none was found),
// never the same one twice in a process.  Ports come one after another from
// a place chosen at random per process below the kernel's ephemeral range
// (32768 and up), where no other test's outgoing connection, RTP socket or
// player can take one between this call and the server's bind; the kernel's
// pick is the last resort.  Below 20000 are the servers' own RTP ports
// (6970 and up).
inline uint16_t FreePort() {
    constexpr unsigned kFirst = 20000, kCount = 32768 - kFirst;
    static std::atomic<unsigned> next{std::random_device{}() % kCount};
    const auto bindable = [](uint16_t port) {
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) return uint16_t(0);
        sockaddr_in a = Loopback(port);
        socklen_t length = sizeof a;
        uint16_t bound = 0;
        if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) == 0)
            bound = ntohs(a.sin_port);
        close(s);
        return bound;
    };
    for (unsigned tries = 0; tries < 1000; ++tries) {
        const uint16_t port = uint16_t(kFirst + next.fetch_add(1) % kCount);
        if (bindable(port) == port) return port;
    }
    return bindable(0);
}

// A TCP socket listening on address:port (host order; INADDR_LOOPBACK, or
// INADDR_ANY to hold the port on every IPv4 address), or -1.  With port 0
// the kernel picks one, given back in *bound.
inline int ListenTcp(uint32_t address, uint16_t port, uint16_t* bound = nullptr, int backlog = 8) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    sockaddr_in a = Loopback(port);
    a.sin_addr.s_addr = htonl(address);
    socklen_t length = sizeof a;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, backlog) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        close(s);
        return -1;
    }
    if (bound != nullptr) *bound = ntohs(a.sin_port);
    return s;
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

// Waits (timeoutMs at most) until pred holds.
inline bool WaitUntil(const std::function<bool()>& pred, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace tarpon_test
