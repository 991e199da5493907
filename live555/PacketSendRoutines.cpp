// The packet send routines that replace LIVE555's own: interleaved frames and datagrams.
#include "live555/PacketSendRoutines.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <vector>

#include <GroupsockHelper.hh>
#include <RTPInterface.hh>
#include <TLSState.hh>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "core/ComError.h"
#include "core/DebugPrintf.h"
#include "core/HeldTasks.h"
#include "core/Loop.h"
#include "core/SocketLayer.h"
#include "live555/SendBatch.h"
#include "platform/DebugOutput.h"

namespace tarpon {

namespace {

// Header plus packet, assembled before anything is sent.  Larger packets
// than the library's default sizes get a bigger buffer instead.
constexpr size_t kFrameBufferSize = 2048;

bool IsWouldBlock(int error) { return error == EWOULDBLOCK || error == EAGAIN; }

// One non-blocking write on the connection, through its TLS state when it
// has one: the bytes taken, or -1 with errno (EWOULDBLOCK when it is full).
// A TLS write refused for want of room is retried with the same first bytes,
// from wherever they are then (kTlsWriteModes).
ssize_t WriteSome(int socket, SSL* tls, const uint8_t* data, size_t length) {
    if (tls == nullptr) {
        ssize_t n = -1;
        do {
            n = ::send(socket, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        return n;
    }
    ERR_clear_error();
    const int n = SSL_write(tls, data, int(std::min<size_t>(length, size_t(1) << 30)));
    if (n > 0) return n;
    const int error = SSL_get_error(tls, n);
    ERR_clear_error();
    errno = error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ ? EWOULDBLOCK : ECONNRESET;
    return -1;
}

// A connection whose send buffer was full: the bytes it has not taken yet
// (the rest of a frame that went out in part, then whole frames), and who
// resumes it.  Each loop thread sends only on its own manager's sockets, so
// the table is per thread.
struct Stall {
    std::vector<uint8_t> waiting;
    size_t offset = 0;         // of the first byte not yet sent
    int firstFrameLength = 0;  // the frame that was refused first
    int retries = 0;           // sends that took part of the waiting bytes
    bool dropping = false;     // over the limit: frames are dropped until all is sent
    dev_t device = 0;
    ino_t inode = 0;
    CLoop* loop = nullptr;  // borrowed; null when sent outside a loop
    // Borrowed: the connection's TLS state (null for plain TCP), which the
    // library frees only after it has closed the socket, and a stall is never
    // used once its socket is closed (FindStall).
    SSL* tls = nullptr;
    // Under a loop, the packetisers that sent on this connection while it
    // was full: they wait here, keeping their place in their tracks' queues,
    // until the connection has room; then they go on where they stopped.
    // Going with the stall, it lets them go.
    std::optional<CHeldTasks> held;

    Stall() = default;
    Stall(const Stall&) = delete;
    Stall& operator=(const Stall&) = delete;
    // An RTP packetiser goes on with a task of no delay, which is what is
    // held; an RTCP report schedules its next one later and is not held.
    void HoldSender(const uint8_t* frame, size_t frameLength) {
        if (held && !(frameLength > 5 && IsRtcp(frame))) held->HoldNext();
    }
    // RTCP packet types 200-204 sit where RTP has its marker bit and payload
    // type, which keeps 72-76 free for exactly this reason.
    static bool IsRtcp(const uint8_t* frame) { return frame[5] >= 200 && frame[5] <= 204; }
};
thread_local std::unordered_map<int, Stall> tStalls;

bool Identify(int socket, dev_t* device, ino_t* inode) {
    struct stat st;
    if (::fstat(socket, &st) != 0) return false;
    *device = st.st_dev;
    *inode = st.st_ino;
    return true;
}

// The stall of this socket, unless the number now belongs to a new connection.
Stall* FindStall(int socket) {
    auto it = tStalls.find(socket);
    if (it == tStalls.end()) return nullptr;
    dev_t device = 0;
    ino_t inode = 0;
    if (Identify(socket, &device, &inode) && device == it->second.device && inode == it->second.inode) {
        return &it->second;
    }
    tStalls.erase(it);
    return nullptr;
}

// Sends what the socket takes of the waiting bytes; true once none are left
// (or the connection failed, which its reads will report).
bool Flush(int socket, Stall& stall) {
    while (stall.offset < stall.waiting.size()) {
        const ssize_t n =
            WriteSome(socket, stall.tls, stall.waiting.data() + stall.offset, stall.waiting.size() - stall.offset);
        if (n < 0) return !IsWouldBlock(errno);
        ++stall.retries;
        stall.offset += size_t(n);
        // One line per stall, when it is over (a slow viewer of big frames
        // stalls on every frame, so the line never came without cause).
        if (stall.offset == stall.waiting.size()) {
            DebugPrintf("packetSize = %d, send = %d (retry = %d)\n", stall.firstFrameLength, int(n), stall.retries);
        }
    }
    return true;
}

void ReportDrop(int frameLength) {
    DebugPrintf("packetSize = %d, send = %d (error = %08X)\n", frameLength, 0, unsigned(EWOULDBLOCK));
}

void OnWritable(void* clientData, int /*mask*/) {
    const int socket = int(reinterpret_cast<intptr_t>(clientData));
    Stall* stall = FindStall(socket);
    if (stall == nullptr) return;
    if (Flush(socket, *stall)) {
        tStalls.erase(socket);
        return;
    }
    stall->loop->WatchWritable(socket, &OnWritable, clientData);
}

// Frames for a stalled socket wait behind its waiting bytes, up to a limit;
// past it they are dropped whole (the first with its line) until the socket
// has taken everything.  False when the socket is not (or no longer) stalled.
bool HeldOrDropped(int socket, const uint8_t* frame, size_t frameLength, bool holdSender = true) {
    Stall* stall = FindStall(socket);
    if (stall == nullptr) return false;
    // Under a loop the writable handler flushes; otherwise this send looks.
    if (stall->loop == nullptr && Flush(socket, *stall)) {
        tStalls.erase(socket);
        return false;
    }
    if (holdSender) stall->HoldSender(frame, frameLength);
    if (stall->dropping) return true;
    if (stall->waiting.size() - stall->offset + frameLength > kStalledConnectionLimit) {
        stall->dropping = true;
        ReportDrop(int(frameLength));
        return true;
    }
    if (stall->offset > stall->waiting.size() / 2) {
        stall->waiting.erase(stall->waiting.begin(), stall->waiting.begin() + stall->offset);
        stall->offset = 0;
    }
    stall->waiting.insert(stall->waiting.end(), frame, frame + frameLength);
    return true;
}

// frame is the whole frame (for its kind), rest the part not yet sent.
void BeginStall(int socket, CLoop* loop, SSL* tls, const uint8_t* frame, const uint8_t* rest, size_t restLength,
    int frameLength, bool holdSender = true) {
    dev_t device = 0;
    ino_t inode = 0;
    if (!Identify(socket, &device, &inode)) return;
    Stall& stall = tStalls.try_emplace(socket).first->second;
    stall.waiting.assign(rest, rest + restLength);
    stall.firstFrameLength = frameLength;
    stall.device = device;
    stall.inode = inode;
    stall.loop = loop;
    stall.tls = tls;
    if (loop != nullptr) stall.held.emplace(*loop);
    // The library's own bytes (frameLength 0) come from no packetiser.
    if (holdSender && frameLength > 0) stall.HoldSender(frame, size_t(frameLength));
    if (loop != nullptr) loop->WatchWritable(socket, &OnWritable, reinterpret_cast<void*>(intptr_t(socket)));
}

socklen_t AddressLength(const sockaddr_storage& a) {
    return a.ss_family == AF_INET6 ? socklen_t(sizeof(sockaddr_in6)) : socklen_t(sizeof(sockaddr_in));
}

}  // namespace

bool SendInterleavedFrame(
    int socket, uint8_t channelId, const uint8_t* packet, unsigned packetSize, CLoop* loop, SSL* tls) {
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
    // A connection that is full is never waited for: the loop goes on with
    // the other viewers, and this one's byte stream stays whole.
    if (HeldOrDropped(socket, frame, frameLength)) return true;

    const ssize_t n = WriteSome(socket, tls, frame, frameLength);
    if (n == ssize_t(frameLength)) return true;
    if (n < 0 && !IsWouldBlock(errno)) return true;  // reset or closed: the reads will tell
    const size_t taken = n < 0 ? 0 : size_t(n);
    BeginStall(socket, loop, tls, frame, frame + taken, frameLength - taken, int(frameLength));
    return true;
}

int SendConnectionBytes(int socket, SSL* tls, const uint8_t* data, size_t length, CLoop* loop) {
    if (Stall* stall = FindStall(socket)) {
        if (stall->loop != nullptr || !Flush(socket, *stall)) {
            stall->waiting.insert(stall->waiting.end(), data, data + length);
            return int(length);
        }
        tStalls.erase(socket);
    }
    const ssize_t n = WriteSome(socket, tls, data, length);
    if (n == ssize_t(length)) return int(length);
    if (n < 0 && !IsWouldBlock(errno)) return -1;
    const size_t taken = n < 0 ? 0 : size_t(n);
    BeginStall(socket, loop, tls, data, data + taken, length - taken, 0);
    return int(length);
}

bool SendInterleavedFrames(int socket, const iovec* parts, size_t count, CLoop* loop, SSL* tls) {
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) total += parts[i].iov_len;
    if (total == 0) return true;
    auto joined = [&](size_t from) {
        std::vector<uint8_t> bytes;
        bytes.reserve(total - from);
        size_t at = 0;
        for (size_t i = 0; i < count; ++i) {
            const auto* base = static_cast<const uint8_t*>(parts[i].iov_base);
            const size_t length = parts[i].iov_len;
            if (at + length > from) {
                const size_t skip = from > at ? from - at : 0;
                bytes.insert(bytes.end(), base + skip, base + length);
            }
            at += length;
        }
        return bytes;
    };
    // No packetiser sent these, so none is held: the sender notices the
    // stall itself (ConnectionStalled) and hands its viewer back to one.
    if (FindStall(socket) != nullptr) {
        const std::vector<uint8_t> bytes = joined(0);
        if (HeldOrDropped(socket, bytes.data(), bytes.size(), false)) return true;
    }
    ssize_t n = -1;
    if (tls != nullptr) {
        // TLS has no vectored write: the frames go as one record's bytes.
        const std::vector<uint8_t> bytes = joined(0);
        n = WriteSome(socket, tls, bytes.data(), bytes.size());
    } else {
        msghdr message{};
        message.msg_iov = const_cast<iovec*>(parts);
        message.msg_iovlen = count;
        do {
            n = ::sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
    }
    if (n == ssize_t(total)) return true;
    if (n < 0 && !IsWouldBlock(errno)) return true;  // reset or closed: the reads will tell
    const size_t taken = n < 0 ? 0 : size_t(n);
    const std::vector<uint8_t> rest = joined(taken);
    // The stall's line names the first frame's size, as for single frames.
    const std::vector<uint8_t> head = joined(0);
    const int firstFrameLength = head.size() >= 4 ? 4 + ((head[2] << 8) | head[3]) : int(total);
    BeginStall(socket, loop, tls, head.data(), rest.data(), rest.size(), firstFrameLength, false);
    return true;
}

bool ConnectionStalled(int socket) { return FindStall(socket) != nullptr; }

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
    if (CSendBatch* batch = CSendBatch::Active()) {
        batch->AddDatagram(env, socket, destination, packet, packetSize);
        return true;
    }
    // Never waits: a datagram that finds no room is lost like one dropped
    // on the way, and reported.
    ssize_t n = -1;
    do {
        n = ::sendto(socket, packet, packetSize, MSG_NOSIGNAL | MSG_DONTWAIT,
            reinterpret_cast<const sockaddr*>(&destination), AddressLength(destination));
    } while (n < 0 && errno == EINTR);
    if (n == ssize_t(packetSize)) return true;

    ReportRefusedDatagram(env, socket, int(n), packetSize, errno);
    return false;
}

void ReportRefusedDatagram(UsageEnvironment& env, int socket, int sent, unsigned packetSize, int error) {
    char text[128];
    std::snprintf(
        text, sizeof text, "writeSocket(%d), sendTo() error: wrote %d bytes instead of %u: ", socket, sent, packetSize);
    env.setResultErrMsg(text, error);
    OutputDebugString(text);
}

}  // namespace tarpon

// ---- The library's entry points ----

Boolean writeSocket(UsageEnvironment& env, int socket, struct sockaddr_storage const& addressAndPort, u_int8_t ttlArg,
    unsigned char* buffer, unsigned bufferSize) {
    return tarpon::GuardOr("writeSocket", False, [&]() -> Boolean {
        return tarpon::SendDatagram(env, socket, addressAndPort, ttlArg, buffer, bufferSize) ? True : False;
    });
}

Boolean writeSocket(UsageEnvironment& env, int socket, struct sockaddr_storage const& addressAndPort,
    unsigned char* buffer, unsigned bufferSize) {
    return tarpon::GuardOr("writeSocket", False, [&]() -> Boolean {
        return tarpon::SendDatagram(env, socket, addressAndPort, 0, buffer, bufferSize) ? True : False;
    });
}

namespace {

// The OpenSSL state of a library TLS state (a protected member, reached
// through a member pointer formed in a derived class).
struct TlsStateAccess : TLSState {
    static SSL* ConnectionOf(TLSState* state) { return state->*(&TlsStateAccess::fCon); }
};

}  // namespace

Boolean RTPInterface::sendRTPorRTCPPacketOverTCP(
    unsigned char* packet, unsigned packetSize, int socketNum, unsigned char streamChannelId, TLSState* tlsState) {
    // Over TLS the frame takes the same held path, written through the
    // connection's TLS state.
    SSL* tls = nullptr;
    if (tlsState != NULL && tlsState->isNeeded) {
        tls = TlsStateAccess::ConnectionOf(tlsState);
        if (tls == nullptr) return False;  // the handshake has not been made
    }
    // A stall lives as long as the thread that made it, so only a loop's own
    // thread lets its loop resume it.
    tarpon::CLoop* loop = tarpon::CLoop::Current();
    if (loop != nullptr && !loop->Runs(envir())) loop = nullptr;
    if (tarpon::CSendBatch* batch = tarpon::CSendBatch::Active()) {
        batch->AddInterleaved(socketNum, streamChannelId, packet, packetSize, loop, tls);
        return True;
    }
    // A frame lost to a failure is abandoned like one dropped for a full
    // connection: it does not fail the packet.
    return tarpon::GuardOr("RTPInterface::sendRTPorRTCPPacketOverTCP", True, [&]() -> Boolean {
        return tarpon::SendInterleavedFrame(socketNum, streamChannelId, packet, packetSize, loop, tls) ? True : False;
    });
}

// Every write of the library on a TLS connection (its RTSP answers and
// requests): behind what is held for the connection, so that the byte stream
// stays in order, and never waiting.
int TLSState::write(char const* data, unsigned count) {
    return tarpon::GuardOr("TLSState::write", -1, [&]() -> int {
        if (fCon == NULL) return -1;
        return tarpon::SendConnectionBytes(
            SSL_get_fd(fCon), fCon, reinterpret_cast<const uint8_t*>(data), count, tarpon::CLoop::Current());
    });
}
