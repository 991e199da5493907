// StreamAddresses: where tarpon-serve's stream can be reached.  Before the
// server is made, whether an IPv4 listener can have a port (the library could
// otherwise open it on IPv6 alone, which IPv4 players would not reach); once
// it serves, the URLs to print for players.
//
// Called on the main thread of tarpon-serve.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarpon_tools {

// Why an IPv4 listener cannot have port, for the user ("is already in use
// by another program"), or "" when it can.
std::string PortProblem(uint16_t port);

// The URLs of stream name on port: IPv4 loopback first, then the other IPv4
// addresses, then, when the server listens on IPv6, the IPv6 loopback and
// global ones.
std::vector<std::string> StreamUrls(uint16_t port, const std::string& name);

}  // namespace tarpon_tools
