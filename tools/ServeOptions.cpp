// ServeOptions: the command line of tarpon-serve, parsed and checked, and its --help text.
#include "ServeOptions.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tarpon_tools {
namespace {

bool ParseUnsigned(const std::string& text, unsigned long long max, unsigned long long& value) {
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v > max) return false;
    value = v;
    return true;
}

bool ParsePort(const std::string& option, const std::string& text, uint16_t& port, std::string& error) {
    unsigned long long v = 0;
    if (!ParseUnsigned(text, 65535, v) || v == 0) {
        error = option + " needs a port number from 1 to 65535, not '" + text + "'";
        return false;
    }
    port = static_cast<uint16_t>(v);
    return true;
}

// A count of things from 1 to a million, for --max-queued and --max-viewers.
bool ParseCount(
    const std::string& option, const std::string& text, const char* things, uint32_t& count, std::string& error) {
    unsigned long long n = 0;
    if (!ParseUnsigned(text, 1000000, n) || n == 0) {
        error = option + " needs a number of " + things + " from 1 to 1000000, not '" + text + "'";
        return false;
    }
    count = static_cast<uint32_t>(n);
    return true;
}

// The name becomes the path of the stream's URL, so it must not carry
// anything that a player would take for another part of the URL.
bool CheckStreamName(const std::string& name, std::string& error) {
    if (!name.empty() && name[0] == '/') {
        error = "--name takes the stream name without a leading '/', e.g. --name live";
        return false;
    }
    for (unsigned char c : name) {
        if (c <= ' ' || c == 0x7f || c == '?' || c == '#' || c == '%' || c == '\\') {
            error = "--name '" + name +
                    "' has a character that cannot stand in an RTSP URL path "
                    "(blanks, control characters, ? # % \\)";
            return false;
        }
    }
    return true;
}

}  // namespace

std::string ServeUsage() {
    return "Usage: tarpon-serve [OPTIONS] INPUT\n"
           "\n"
           "Publishes INPUT as one live RTSP stream, with one track per stream of INPUT\n"
           "that can be served, fed in real time at the pace of its timestamps.\n"
           "INPUT is any file that FFmpeg can read (MP4, Matroska, an Annex B .h264,\n"
           "an ADTS .aac, WAV, ...) or '-' for a stream on standard input.  Served are\n"
           "H.264 and MPEG-4 Visual video, AAC audio and 16-bit PCM (as L16); other\n"
           "streams are skipped with a message saying why.\n"
           "\n"
           "The stream URL is printed on standard output once the stream is served,\n"
           "one line per URL; viewers joining and leaving are reported on standard\n"
           "error.  SIGINT (Ctrl-C) or SIGTERM stop the server; the exit status is then 0.\n"
           "\n"
           "Options:\n"
           "  --port N             RTSP port (default 8554)\n"
           "  --http-port N        also accept RTSP tunnelled over HTTP on port N\n"
           "  --name STREAM        stream name, the path of the URL (default live)\n"
           "  --user NAME:PASSWORD require digest authentication and accept this user;\n"
           "                       may be given more than once.  The password is hidden\n"
           "                       from the process list once the tool has started.\n"
           "  --realm TEXT         authentication realm (default: the library's own)\n"
           "  --loop               start INPUT again when it ends (not for '-'); without\n"
           "                       it the server stops shortly after the input ends\n"
           "  --max-queued N       frames each track keeps for viewers that join or fall\n"
           "                       behind (default 128; for H.264 a frame is a NAL unit)\n"
           "  --max-viewers N      the most viewer connections kept at once; more are\n"
           "                       closed as they come, so that those served keep\n"
           "                       playing (default: what the descriptor limit leaves)\n"
           "  --max-per-address N  the most connections from one address; more are\n"
           "                       closed as they come (default: no such limit)\n"
           "  --request-timeout S  seconds a connection has to complete a request; one\n"
           "                       that has not is closed, so that half-sent requests\n"
           "                       cannot hold the viewer budget (default 5)\n"
           "  --start keyframe|oldest\n"
           "                       where a new viewer starts: at the newest keyframe, so\n"
           "                       it shows a clean picture at once (default), or at the\n"
           "                       oldest queued frame, to get the whole backlog\n"
           "  --verbose            show the library's diagnostic lines on standard error\n"
           "  --help               show this text\n"
           "\n"
           "Exit status: 0 when stopped by a signal or at the end of the input, 1 when\n"
           "the input cannot be read or served or the port cannot be opened, 2 for a\n"
           "bad command line.\n"
           "\n"
           "Example:\n"
           "  tarpon-serve --loop media/test-clip.mp4\n"
           "  ffplay rtsp://127.0.0.1:8554/live\n";
}

void HidePasswordsInArguments(int argc, char** argv) {
    auto hide = [](char* value) {
        char* colon = std::strchr(value, ':');
        if (colon == nullptr) return;
        for (char* p = colon + 1; *p != '\0'; ++p) *p = 'x';
    };
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) break;
        if (std::strcmp(argv[i], "--user") == 0 && i + 1 < argc)
            hide(argv[++i]);
        else if (std::strncmp(argv[i], "--user=", 7) == 0)
            hide(argv[i] + 7);
    }
}

bool ParseServeOptions(int argc, char** argv, ServeOptions& options, std::string& error) {
    bool haveInput = false;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (optionsEnded || arg == "-" || arg.empty() || arg[0] != '-') {
            if (haveInput) {
                error = "only one INPUT can be served, got '" + options.input + "' and '" + arg + "'";
                return false;
            }
            options.input = arg;
            haveInput = true;
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        // Both "--opt value" and "--opt=value" are accepted.
        std::string value;
        bool valueInline = false;
        const size_t eq = arg.find('=');
        if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            valueInline = true;
        }
        auto needValue = [&](std::string& out) {
            if (valueInline) {
                out = value;
                return true;
            }
            if (i + 1 >= argc) {
                error = arg + " needs a value (see --help)";
                return false;
            }
            out = argv[++i];
            return true;
        };
        auto noValue = [&]() {
            if (valueInline) {
                error = arg + " takes no value";
                return false;
            }
            return true;
        };

        if (arg == "--help" || arg == "-h") {
            if (!noValue()) return false;
            options.help = true;
        } else if (arg == "--port") {
            std::string v;
            if (!needValue(v) || !ParsePort(arg, v, options.port, error)) return false;
        } else if (arg == "--http-port") {
            std::string v;
            if (!needValue(v) || !ParsePort(arg, v, options.httpPort, error)) return false;
        } else if (arg == "--name") {
            std::string v;
            if (!needValue(v) || !CheckStreamName(v, error)) return false;
            options.streamName = v;
        } else if (arg == "--user") {
            std::string v;
            if (!needValue(v)) return false;
            const size_t colon = v.find(':');
            if (colon == std::string::npos || colon == 0) {
                error = "--user takes NAME:PASSWORD with a non-empty name";
                return false;
            }
            UserRecord user{v.substr(0, colon), v.substr(colon + 1)};
            for (auto& known : options.users) {
                if (known.name == user.name) {
                    error = "--user '" + user.name + "' is given twice";
                    return false;
                }
            }
            options.users.push_back(std::move(user));
        } else if (arg == "--realm") {
            if (!needValue(options.realm)) return false;
            options.realmGiven = true;
        } else if (arg == "--loop") {
            if (!noValue()) return false;
            options.loop = true;
        } else if (arg == "--max-queued") {
            std::string v;
            if (!needValue(v) || !ParseCount(arg, v, "frames", options.maxQueued, error)) return false;
        } else if (arg == "--max-viewers") {
            std::string v;
            if (!needValue(v) || !ParseCount(arg, v, "viewers", options.maxViewers, error)) return false;
        } else if (arg == "--max-per-address") {
            std::string v;
            if (!needValue(v) || !ParseCount(arg, v, "connections", options.maxPerAddress, error)) return false;
        } else if (arg == "--request-timeout") {
            std::string v;
            if (!needValue(v)) return false;
            char* end = nullptr;
            const double seconds = std::strtod(v.c_str(), &end);
            if (v.empty() || end == nullptr || *end != '\0' || !(seconds >= 0.1 && seconds <= 3600)) {
                error = "--request-timeout needs seconds from 0.1 to 3600, not '" + v + "'";
                return false;
            }
            options.requestTimeoutMs = uint32_t(seconds * 1000 + 0.5);
        } else if (arg == "--start") {
            std::string v;
            if (!needValue(v)) return false;
            if (v != "keyframe" && v != "oldest") {
                error = "--start takes 'keyframe' or 'oldest', not '" + v + "'";
                return false;
            }
            options.startAtOldest = v == "oldest";
        } else if (arg == "--verbose") {
            if (!noValue()) return false;
            options.verbose = true;
        } else {
            error = "unknown option '" + arg + "' (see --help)";
            return false;
        }
    }
    if (options.help) return true;
    if (!haveInput) {
        error = "no INPUT given: name a media file, or '-' for standard input (see --help)";
        return false;
    }
    if (options.realmGiven && options.users.empty()) {
        error = "--realm only matters with --user NAME:PASSWORD";
        return false;
    }
    if (options.loop && options.input == "-") {
        error = "--loop cannot start standard input again; give a file instead";
        return false;
    }
    if (options.httpPort != 0 && options.httpPort == options.port) {
        error = "--http-port must differ from --port";
        return false;
    }
    return true;
}

}  // namespace tarpon_tools
