#include "PacketSendRoutines.h"

#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <GroupsockHelper.hh>
#include <RTPInterface.hh>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "../core/DebugPrintf.h"
#include "../core/WinSockHook.h"
#include "../platform/DebugOutput.h"

namespace tarpon {

namespace {

// Header plus packet, assembled before anything is sent.  Larger packets
// than the library's default sizes get a bigger buffer instead.
constexpr size_t kFrameBufferSize = 2048;

// Waits up to timeoutMs for room in the socket's send buffer; true when
// there is room (or the socket is in a state that a send will report).
bool WaitWritable(int socket, int timeoutMs) {
    pollfd p{socket, POLLOUT, 0};
    for (;;) {
        const int r = ::poll(&p, 1, timeoutMs);
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return true;  // let the send report what is wrong
    }
}

int RemainingMs(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? int(left.count()) : 0;
}

bool IsWouldBlock(int error) { return error == EWOULDBLOCK || error == EAGAIN; }

// Connections that gave up a frame and have not become writable since.  Each
// loop thread sends only on its own manager's sockets, so the set is per
// thread.  A socket number reused by a new connection leaves the set as soon
// as it is found writable.
thread_local std::vector<int> tStalledSockets;

bool IsStalled(int socket) {
    return std::find(tStalledSockets.begin(), tStalledSockets.end(), socket) != tStalledSockets.end();
}

void SetStalled(int socket, bool stalled) {
    auto it = std::find(tStalledSockets.begin(), tStalledSockets.end(), socket);
    if (stalled && it == tStalledSockets.end()) tStalledSockets.push_back(socket);
    if (!stalled && it != tStalledSockets.end()) tStalledSockets.erase(it);
}

socklen_t AddressLength(const sockaddr_storage& a) {
    return a.ss_family == AF_INET6 ? socklen_t(sizeof(sockaddr_in6)) : socklen_t(sizeof(sockaddr_in));
}

}  // namespace

bool SendInterleavedFrame(int socket, uint8_t channelId, const uint8_t* packet, unsigned packetSize) {
    // A viewer whose connection has already cost one retry budget gets no
    // more until it reads again: its frames are dropped whole (its byte
    // stream stays intact), and the loop serves the other viewers.
    if (IsStalled(socket)) {
        if (!WaitWritable(socket, 0)) return true;
        SetStalled(socket, false);
    }
    uint8_t fixed[kFrameBufferSize];
    std::vector<uint8_t> grown;
    const size_t frameLength = size_t(packetSize) + 4;
    uint8_t* frame = fixed;
    if (frameLength > sizeof fixed) {
        grown.resize(frameLength);
        frame = grown.data();
    }
    frame[0] = '$';
    frame[1] = channelId;
    frame[2] = uint8_t(packetSize >> 8);
    frame[3] = uint8_t(packetSize);
    std::memcpy(frame + 4, packet, packetSize);

    const auto waitDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWritableWaitMilliseconds);
    size_t sent = 0;
    int retries = 0;
    while (sent < frameLength) {
        // A wait that runs out is simply followed by a send that the socket
        // refuses as would-block, which counts as a retry.
        WaitWritable(socket, RemainingMs(waitDeadline));
        const ssize_t n = ::send(socket, frame + sent, frameLength - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        const int error = n < 0 ? errno : 0;
        const long lastSent = n < 0 ? 0 : long(n);
        sent += size_t(lastSent);
        if (sent == frameLength) {
            if (retries > 0) {
                DebugPrintf("packetSize = %d, send = %d (retry = %d)", int(frameLength), int(lastSent), retries);
            }
            break;
        }
        if (n < 0 && !IsWouldBlock(error) && error != EINTR) break;  // reset or closed: the reads will tell
        ++retries;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (retries > kMaxInterleavedRetries) {
            DebugPrintf("packetSize = %d, send = %d (error = %08X)", int(frameLength), int(lastSent),
                        unsigned(WSAGetLastError()));
            SetStalled(socket, true);
            break;
        }
    }
    return true;
}

bool SendDatagram(UsageEnvironment& env, int socket, const sockaddr_storage& destination, uint8_t ttl,
                  const uint8_t* packet, unsigned packetSize) {
    if (ttl != 0) {
        const int value = ttl;
        const int r = destination.ss_family == AF_INET6
                          ? ::setsockopt(socket, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &value, sizeof value)
                          : ::setsockopt(socket, IPPROTO_IP, IP_MULTICAST_TTL, &value, sizeof value);
        if (r < 0) {
            env.setResultErrMsg("setsockopt(IP_MULTICAST_TTL) error: ");
            return false;
        }
    }
    ssize_t n = -1;
    if (WaitWritable(socket, kWritableWaitMilliseconds)) {
        n = ::sendto(socket, packet, packetSize, MSG_NOSIGNAL | MSG_DONTWAIT,
                     reinterpret_cast<const sockaddr*>(&destination), AddressLength(destination));
    } else {
        errno = EWOULDBLOCK;
    }
    if (n == ssize_t(packetSize)) return true;

    const int error = errno;
    char text[128];
    std::snprintf(text, sizeof text, "writeSocket(%d), sendTo() error: wrote %d bytes instead of %u: ", socket,
                  int(n), packetSize);
    env.setResultErrMsg(text, error);
    OutputDebugString(text);
    return false;
}

}  // namespace tarpon

// ---- The library's entry points ----

Boolean writeSocket(UsageEnvironment& env, int socket, struct sockaddr_storage const& addressAndPort,
                    u_int8_t ttlArg, unsigned char* buffer, unsigned bufferSize) {
    return tarpon::SendDatagram(env, socket, addressAndPort, ttlArg, buffer, bufferSize) ? True : False;
}

Boolean writeSocket(UsageEnvironment& env, int socket, struct sockaddr_storage const& addressAndPort,
                    unsigned char* buffer, unsigned bufferSize) {
    return tarpon::SendDatagram(env, socket, addressAndPort, 0, buffer, bufferSize) ? True : False;
}

namespace {

using LibraryOverTCP = Boolean (*)(RTPInterface*, unsigned char*, unsigned, int, unsigned char, TLSState*);

// The library's own routine, which knows how to write through TLS.
LibraryOverTCP LibrarySendOverTCP() {
    static LibraryOverTCP routine = reinterpret_cast<LibraryOverTCP>(
        ::dlsym(RTLD_NEXT, "_ZN12RTPInterface26sendRTPorRTCPPacketOverTCPEPhjihP8TLSState"));
    return routine;
}

}  // namespace

Boolean RTPInterface::sendRTPorRTCPPacketOverTCP(unsigned char* packet, unsigned packetSize, int socketNum,
                                                 unsigned char streamChannelId, TLSState* tlsState) {
    if (tlsState != NULL && tlsState->isNeeded) {
        LibraryOverTCP library = LibrarySendOverTCP();
        if (library != nullptr) return library(this, packet, packetSize, socketNum, streamChannelId, tlsState);
        return False;
    }
    return tarpon::SendInterleavedFrame(socketNum, streamChannelId, packet, packetSize) ? True : False;
}
