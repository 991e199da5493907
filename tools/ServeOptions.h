// ServeOptions: the command line of tarpon-serve, parsed.
//
// main() parses it once on the main thread before anything else starts; a
// bad command line yields a message for the user instead of a value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarpon_tools {

struct UserRecord {
    std::string name;
    std::string password;
    bool mayPublish = false;  // NAME:PASSWORD:publish
};

struct ServeOptions {
    uint16_t port = 8554;
    uint16_t httpPort = 0;  // 0: no RTSP-over-HTTP tunnelling
    std::string streamName = "live";
    std::vector<UserRecord> users;
    bool realmGiven = false;
    std::string realm;
    bool loop = false;
    uint32_t maxQueued = 0;         // 0: the library's default limit
    uint32_t maxViewers = 0;        // 0: as many as the descriptor limit leaves room for
    bool startAtOldest = false;     // --start oldest: new viewers get the whole queue
    uint32_t statusSeconds = 10;    // 0: no status line
    uint32_t requestTimeoutMs = 0;  // 0: the library's default bound
    uint32_t maxPerAddress = 0;     // 0: no per-address limit
    uint32_t loops = 0;             // 0: one loop thread per core (IServerLoops)
    bool acceptPush = false;        // --accept-push: serve every accepted push under its name
    bool verbose = false;
    // TLS (rtsps://): both files, or neither.
    std::string tlsCert;
    std::string tlsKey;
    uint16_t tlsPort = 322;  // the same as port: TLS on the RTSP port itself
    bool tlsOnly = false;
    bool srtp = false;  // SRTP for UDP viewers (TLS on the RTSP port only)
    bool help = false;
    bool version = false;
    std::string input;  // "-" for standard input; "" with --accept-push alone
};

// Fills options from argv.  Returns false with a one-line reason in error
// (without program name or newline) when the command line cannot be used.
bool ParseServeOptions(int argc, char** argv, ServeOptions& options, std::string& error);

// Overwrites the passwords of --user arguments in argv with 'x', so that other
// local users who list processes no longer see them once this has run.
void HidePasswordsInArguments(int argc, char** argv);

// The text that --help prints.
std::string ServeUsage();

}  // namespace tarpon_tools
