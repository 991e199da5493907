// The two routines through which LIVE555 sends every packet, as this module
// needs them to behave: the interleaved routine (RTP and RTCP over a viewer's
// RTSP connection) and the datagram routine (every UDP packet).
//
// The module defines the library's own entry points, RTPInterface::
// sendRTPorRTCPPacketOverTCP, TLSState::write and both writeSocket overloads, in
// PacketSendRoutines.cpp; because the module precedes the LIVE555 libraries in
// symbol lookup and they call these through the PLT, the library's packet
// senders reach these versions.  Both run on the loop thread of the manager
// whose library objects send.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include <openssl/ssl.h>

class UsageEnvironment;

namespace tarpon {

class CLoop;

// Bytes a full connection may hold back for its viewer before its frames
// are dropped.  Under a loop the packetisers that send on a full connection
// are held back themselves until it has room (they keep their place in their
// tracks' queues), so only the rest of a frame and the odd control packet
// wait here; without a loop, whole frames do.
constexpr size_t kStalledConnectionLimit = size_t(1) << 20;

// Sends packet as one "$ channel length packet" frame on a stream socket and
// never waits for the socket.  What a full socket does not take (the rest of
// this frame, then whole later frames) is held and sent as soon as it has
// room, then the "packetSize = ..., send = ... (retry = N)" line (the first
// held frame's size, N the sends it took).  Past kStalledConnectionLimit held
// bytes, frames are dropped whole (the first with the "packetSize = ...,
// send = 0 (error = ...)" line) until everything held has been sent, so the
// byte stream stays intact and a viewer that stops reading costs the others
// nothing.  With a loop (borrowed; the one whose thread calls) the socket's
// writable event sends what is held, and the packetiser that sent waits in
// the stall's CHeldTasks (core/HeldTasks.h) until then; without one the
// next frame sends what is held.  Any other error drops the frame silently.
// Always reports success: an abandoned frame does not fail the packet.  tls
// (borrowed; null for plain TCP) is the connection's TLS state: the frame is
// then written through it, with the same holding and dropping.
bool SendInterleavedFrame(int socket, uint8_t channelId, const uint8_t* packet, unsigned packetSize,
    CLoop* loop = nullptr, SSL* tls = nullptr);

// What every TLS connection of the module writes with, as the holding
// above needs: partial writes, and a refused write retried from a buffer
// that has moved since.
constexpr long kTlsWriteModes = SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER;

// The library's own bytes on a connection (RTSP answers and requests over
// TLS, through TLSState::write): queued behind what is held for it, never
// dropped, otherwise written at once with what the socket does not take
// held like a frame's rest (nobody's sender held for it).  length, or -1
// when the connection failed.  loop as above.
int SendConnectionBytes(int socket, SSL* tls, const uint8_t* data, size_t length, CLoop* loop);

// Sends whole interleaved frames ("$ channel length packet" each, in the
// pieces parts gives) in one vectored send, with the stall of
// SendInterleavedFrame for what the socket does not take, except that no
// packetiser is held: the caller looks at ConnectionStalled afterwards and
// stops sending that viewer's frames itself.  tls as for
// SendConnectionBytes (borrowed; null for plain TCP).  Always reports success.
bool SendInterleavedFrames(int socket, const iovec* parts, size_t count, CLoop* loop, SSL* tls);

// Whether frames for this stream socket wait behind bytes it has not taken.
// Loop thread (the stalls are the thread's own).
bool ConnectionStalled(int socket);

// Sends one datagram whole to the destination without waiting for room;
// ttl 0 leaves the socket's multicast time-to-live alone.  On failure sets the environment's result
// message and writes the "writeSocket(...)" text to the debugger output.
bool SendDatagram(UsageEnvironment& env, int socket, const sockaddr_storage& destination, uint8_t ttl,
    const uint8_t* packet, unsigned packetSize);
// The result message and line of a datagram the socket refused (sent: what
// the call returned, error: its errno).
void ReportRefusedDatagram(UsageEnvironment& env, int socket, int sent, unsigned packetSize, int error);

}  // namespace tarpon
