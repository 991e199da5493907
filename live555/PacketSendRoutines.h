// The two routines through which LIVE555 sends every packet, as this module
// needs them to behave: the interleaved routine (RTP and RTCP over a viewer's
// RTSP connection) and the datagram routine (every UDP packet).
//
// The module defines the library's own entry points, RTPInterface::
// sendRTPorRTCPPacketOverTCP and both writeSocket overloads, in
// PacketSendRoutines.cpp; because the module precedes the LIVE555 libraries in
// symbol lookup and they call these through the PLT, the library's packet
// senders reach these versions.  Both run on the loop thread of the manager
// whose library objects send.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

class UsageEnvironment;

namespace tarpon {

// Longest wait for a socket to accept data, for one interleaved frame in all
// and for one datagram.  About the length of the interleaved retry budget
// (100 pauses of 1 ms), so a viewer that stops reading holds the loop for a
// bounded time per packet.
constexpr int kWritableWaitMilliseconds = 100;
// Refusals after which an interleaved frame is given up.
constexpr int kMaxInterleavedRetries = 100;

// Sends packet as one "$ channel length packet" frame on a stream socket,
// retrying would-block refusals and short writes with 1 ms pauses.  Gives
// the frame up after too many refusals, or silently on any other error.
// After a give-up, frames for that socket are dropped at once until it is
// writable again, so a viewer that stops reading costs one retry budget per
// stall, not per packet.  Always reports success: an abandoned frame does
// not fail the packet.
bool SendInterleavedFrame(int socket, uint8_t channelId, const uint8_t* packet, unsigned packetSize);

// Sends one datagram whole to the destination; ttl 0 leaves the socket's
// multicast time-to-live alone.  On failure sets the environment's result
// message and writes the "writeSocket(...)" text to the debugger output.
bool SendDatagram(UsageEnvironment& env, int socket, const sockaddr_storage& destination, uint8_t ttl,
                  const uint8_t* packet, unsigned packetSize);

}  // namespace tarpon
