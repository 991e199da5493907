// The text of the requests a pusher sends (ANNOUNCE, SETUP with mode=record,
// RECORD): request line and header reading, the Transport of a record SETUP,
// and the check and clean-up of an announced description.  Pure functions,
// used by the server's push handling on the loop thread and by the fuzzer.
#pragma once

#include <cstddef>
#include <string>

namespace tarpon {

// The bounds of an announced description.
constexpr size_t kMaxPushSdpBytes = 16 * 1024;
constexpr unsigned kMaxPushTracks = 32;

// The method of a request ("" when there is none).
std::string RequestMethod(const char* request);
// The path of the request URL without its leading '/', its query and a
// trailing '/' ("cam1", "live/cam1"); false when the line has no URL.
bool RequestPath(const char* request, std::string* path);
// The value of the first header called name (case-insensitive) before the
// blank line, without surrounding blanks; false when absent.
bool RequestHeader(const char* request, const char* name, std::string* value);
// Where the body starts (after the blank line); npos when there is none.
size_t RequestBodyOffset(const char* request, size_t length);

// The Transport of a SETUP of a pushed track.
struct PushTransport {
    bool tcp = false;        // RTP/AVP/TCP (interleaved in the connection)
    bool multicast = false;  // refused
    bool record = false;     // mode=record (or "RECORD")
    bool hasChannels = false;
    unsigned rtpChannel = 0, rtcpChannel = 1;  // interleaved=a-b
    bool hasPorts = false;
    unsigned rtpPort = 0, rtcpPort = 0;  // client_port=a-b, 1 to 65535
};
// Reads the first transport of a Transport header value (the one a pusher
// prefers); false when it is not RTP or a field is malformed.
bool ParsePushTransport(const std::string& value, PushTransport* transport);

enum class SdpCheck { Ok, Malformed, TooManyTracks, NotRtp };
// Checks an announced description and writes the one the server parses:
// every connection line becomes the unspecified address of the pusher's
// family (ipv6: the pusher came over IPv6), so that the receive sockets can
// hear it, and every media port 0 (the server chooses its own, and joins no
// group a description names); source filters go.  tracks gets the number of
// m= lines.
SdpCheck CleanPushSdp(const std::string& sdp, bool ipv6, std::string* cleaned, unsigned* tracks);

}  // namespace tarpon
