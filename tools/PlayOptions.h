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
    std::string path = "/";  // begins with '/'
    bool hasCredentials = false;
};

// False (with a message in *error) for text that is no rtsp:// URL.
bool ParseRtspUrl(const std::string& text, RtspUrl* url, std::string* error);

struct PlayOptions {
    std::string url;
    RtspUrl parsedUrl;
    bool tcp = false;
    uint16_t httpPort = 0;  // 0: no tunnel
    uint64_t frames = 0;    // 0: no frame limit
    double seconds = 0;     // 0: no time limit
    double timeout = 10;    // seconds a request may wait; 0: no limit
    std::string outPrefix;  // empty: write nothing
    std::string agent = "tarpon-play";
    bool agentGiven = false;
    bool help = false;
    bool version = false;
    bool progress = false;    // --progress: a progress line even when standard error is no terminal
    bool noProgress = false;  // --no-progress
};

// How tarpon-play ends; listed in kUsage.
enum Exit {
    kOk = 0,              // every track received at least one frame
    kNoFrames = 1,        // some track received nothing
    kBadUsage = 2,        // the command line is wrong
    kDescribeFailed = 3,  // no session description (the server refused, or cannot be reached)
    kSessionFailed = 4,   // SETUP or PLAY failed, or the description cannot be used
    kInternal = 5,        // the module, or writing a file, failed
    kTimedOut = 6,        // the server did not answer a request within --timeout
    kInterrupted = 7,     // SIGINT or SIGTERM before the stream played
};

extern const char kUsage[];

// False with a message in *error when the command line is wrong.
bool ParsePlayOptions(int argc, char** argv, PlayOptions* options, std::string* error);

// The client name that makes the library tunnel RTSP over HTTP to the
// options' port: rtsp://HOST:PORT/PATH, without the URL's credentials.
std::string TunnelClientName(const PlayOptions& options);

}  // namespace tarpon_play
