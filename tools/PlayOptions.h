// PlayOptions: the command line of tarpon-play, and the parts of an rtsp://
// URL that the tool needs.  Parsed once on the main thread.
#pragma once

#include <cstdint>
#include <string>

namespace tarpon_play {

// rtsp://[user[:password]@]host[:port][/path]
struct RtspUrl {
    std::string host;
    uint16_t port = 554;
    std::string path = "/";   // begins with '/'
    bool hasCredentials = false;
};

// False (with a message in *error) for text that is no rtsp:// URL.
bool ParseRtspUrl(const std::string& text, RtspUrl* url, std::string* error);

struct PlayOptions {
    std::string url;
    RtspUrl parsedUrl;
    bool tcp = false;
    uint16_t httpPort = 0;        // 0: no tunnel
    uint64_t frames = 0;          // 0: no frame limit
    double seconds = 0;           // 0: no time limit
    std::string outPrefix;        // empty: write nothing
    std::string agent = "tarpon-play";
    bool agentGiven = false;
    bool help = false;
};

extern const char kUsage[];

// False with a message in *error when the command line is wrong.
bool ParsePlayOptions(int argc, char** argv, PlayOptions* options, std::string* error);

// The client name that makes the library tunnel RTSP over HTTP to the
// options' port: rtsp://HOST:PORT/PATH, without the URL's credentials.
std::string TunnelClientName(const PlayOptions& options);

}  // namespace tarpon_play
