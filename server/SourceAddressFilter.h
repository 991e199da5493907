// Kernel filters on a pushed track's receive sockets: RTP and RTCP that come
// from another host than the pusher's never reach the library, so a stranger
// who guesses the ports can neither inject frames nor forge reports.
// Classic socket filters (SO_ATTACH_FILTER) reading the packet's IP source
// address; used by the server's push sessions on the loop thread.
#pragma once

#include <sys/socket.h>

namespace tarpon {

// Lets through only datagrams whose source address is the address of from
// (IPv4, or IPv6; an IPv4-mapped IPv6 address counts as IPv4).  False when
// the kernel refuses the filter or the family is unknown.
bool AcceptOnlyFrom(int socket, const struct sockaddr_storage& from);
// Lets nothing through (a track not set up yet).
bool AcceptNothing(int socket);

}  // namespace tarpon
