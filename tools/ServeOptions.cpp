// ServeOptions: the command line of tarpon-serve, parsed and checked, and its --help text.
#include "ServeOptions.h"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "OptionWords.h"

namespace tarpon_tools {
namespace {

// Accepts plain decimal digits only and leaves value alone on failure, so a caller's default
// survives. The first character is tested by hand because strtoull would skip blanks and take a
// sign: "-1" would wrap round to a huge number instead of failing. Empty text fails here too.
bool ParseUnsigned(const std::string& text, unsigned long long max, unsigned long long& value) {
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    // strtoull reports overflow only through errno, and a successful call does not clear it, so an
    // older error left in errno would make a good number look bad.
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    // The end pointer must stand on the terminator, which refuses trailing text such as "8554x".
    // With base 10, "0x10" stops at the 'x' and is refused as well, while "010" is ten.
    if (errno != 0 || *end != '\0' || v > max) return false;
    value = v;
    return true;
}

// Takes 1 to 65535 and writes port only on success. Zero is refused because the checks in
// ParseServeOptions read an httpPort of 0 as "not asked for".
bool ParsePort(const std::string& option, const std::string& text, uint16_t& port, std::string& error) {
    unsigned long long v = 0;
    if (!ParseUnsigned(text, 65535, v) || v == 0) {
        error = option + " needs a port number from 1 to 65535, not '" + text + "'";
        return false;
    }
    // The limit of 65535 given to ParseUnsigned is what keeps this cast from losing bits.
    port = static_cast<uint16_t>(v);
    return true;
}

// A count of things from 1 to a million, for --max-queued and --max-viewers.
bool ParseCount(
    const std::string& option, const std::string& text, const char* things, uint32_t& count, std::string& error) {
    // The upper limit of a million fits in 32 bits, so the cast below is exact. things is only the
    // noun for the message, and count keeps its earlier value when the text is refused.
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
    // Tested apart from the other characters so that the message can show the right form. A '/'
    // further in is allowed: "live/cam1" passes, "/live" does not.
    if (!name.empty() && name[0] == '/') {
        error = "--name takes the stream name without a leading '/', e.g. --name live";
        return false;
    }
    // The loop variable is unsigned so that bytes from 0x80 up, as in UTF-8 names, compare as
    // large values. As signed chars they would be negative, fall under the c <= ' ' test and be
    // refused.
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

// The defaults and limits in this text are written out by hand and not taken from the parser, so a
// changed range must be changed in both places: "1 to 64" for --loops stands here and again in
// ParseServeOptions.
std::string ServeUsage() {
    return "Usage: tarpon-serve [OPTIONS] INPUT\n"
           "       tarpon-serve --accept-push [OPTIONS] [INPUT]\n"
           "\n"
           "Publishes INPUT as one live RTSP stream, with one track per stream of INPUT\n"
           "that can be served, fed in real time at the pace of its timestamps.\n"
           "INPUT is any file that FFmpeg can read (MP4, Matroska, an Annex B .h264 or\n"
           ".h265, an ADTS .aac, WAV, ...) or '-' for a stream on standard input.  Served\n"
           "are H.264, H.265 and MPEG-4 Visual video, AAC audio and 16-bit PCM (as L16);\n"
           "other streams are skipped with a message saying why.\n"
           "\n"
           "The stream URL is printed on standard output once the stream is served,\n"
           "one line per URL.  Viewers joining and leaving, failed logins (with the\n"
           "name given and the address) and a status line at an interval are reported\n"
           "on standard error.  SIGINT (Ctrl-C) or SIGTERM stop the server; the exit\n"
           "status is then 0.\n"
           "\n"
           "Options:\n"
           "  --port N             RTSP port (default 8554)\n"
           "  --http-port N        also accept RTSP tunnelled over HTTP on port N\n"
           "  --name STREAM        stream name, the path of the URL (default live)\n"
           "  --user NAME:PASSWORD require digest authentication and accept this user;\n"
           "                       may be given more than once.  The password is hidden\n"
           "                       from the process list once the tool has started.\n"
           "  --user NAME:PASSWORD:publish\n"
           "                       the same, and the user may push streams\n"
           "  --accept-push        accept streams that encoders push (ANNOUNCE and\n"
           "                       RECORD: ffmpeg -f rtsp, GStreamer's rtspclientsink)\n"
           "                       and serve each under its name while it lasts; prints\n"
           "                       one line per pusher on standard output.  With --user,\n"
           "                       only users with :publish may push.  INPUT is then\n"
           "                       optional\n"
           "  --realm TEXT         authentication realm (default: the library's own)\n"
           "  --loop               start INPUT again when it ends (not for '-'); without\n"
           "                       it the server stops shortly after the input ends\n"
           "  --max-queued N       frames each track keeps for viewers that join or fall\n"
           "                       behind (default 128; for H.264 and H.265 a frame is\n"
           "                       a NAL unit)\n"
           "  --max-viewers N      the most viewer connections kept at once; more are\n"
           "                       closed as they come, so that those served keep\n"
           "                       playing (default: what the descriptor limit leaves)\n"
           "  --connections-per-address N\n"
           "                       the most connections from one address; more are\n"
           "                       closed as they come (default: no such limit)\n"
           "  --loops N            loop threads that carry the viewers, 1 to 64; viewers\n"
           "                       are spread over them by address, so that one stream\n"
           "                       is sent by every core rather than one (default: one\n"
           "                       per core, at most 16, since sending is what costs\n"
           "                       and every core can take a share, rtsps:// viewers\n"
           "                       too; --accept-push keeps to one)\n"
           "  --request-timeout S  seconds a connection has to complete a request; one\n"
           "                       that has not is closed, so that half-sent requests\n"
           "                       cannot hold the viewer budget (default 5)\n"
           "  --start keyframe|oldest\n"
           "                       where a new viewer starts: at the newest keyframe, so\n"
           "                       it shows a clean picture at once (default), or at the\n"
           "                       oldest queued frame, to get the whole backlog\n"
           "  --status-every S     print a status line every S seconds: viewers now,\n"
           "                       outgoing bitrate, frames fed (default 10; 0: never)\n"
           "  --tls-cert FILE      also serve rtsps:// (RTSP over TLS) with this PEM\n"
           "                       certificate chain (the server's certificate first)\n"
           "  --tls-key FILE       the certificate's PEM private key (unencrypted)\n"
           "  --tls-port N         port for rtsps:// (default 322); the same as --port\n"
           "                       makes the RTSP port itself speak TLS only\n"
           "  --tls-only           refuse plain RTSP: close connections to --port at once\n"
           "                       and tunnel over HTTPS on --http-port\n"
           "  --srtp               with TLS on the RTSP port (--tls-port = --port), send\n"
           "                       UDP viewers SRTP, keyed by MIKEY in the SDP (players\n"
           "                       that do not take MIKEY then play over TCP only)\n"
           "  --verbose            show the library's diagnostic lines on standard error\n"
           "  --help               show this text\n"
           "  --version            show the versions of the tool and of the library\n"
           "Values may follow as the next argument or after '=' (--port=9554); options\n"
           "may be shortened while they stay unambiguous (--max-v 10).\n"
           "\n"
           "Exit status: 0 when stopped by a signal or at the end of the input, 1 when\n"
           "the input cannot be read or served or the port cannot be opened, 2 for a\n"
           "bad command line.\n"
           "\n"
           "Examples:\n"
           "  tarpon-serve --loop media/test-clip.mp4\n"
           "  ffplay rtsp://127.0.0.1:8554/live\n"
           "\n"
           "  tarpon-serve --accept-push\n"
           "  ffmpeg -re -i movie.mp4 -c copy -f rtsp rtsp://127.0.0.1:8554/cam1\n"
           "  ffplay rtsp://127.0.0.1:8554/cam1\n";
}

// Overwrites the caller's argv in place, so it has to run after ParseServeOptions, which copies
// the values into strings; run earlier, the parser would read the x's as the password. Each string
// keeps its length: "bob:pw:publish" becomes "bob:xxxxxxxxxx".
void HidePasswordsInArguments(int argc, char** argv) {
    auto hide = [](char* value) {
        // Splits at the first colon, as the parser does, so a password that holds colons itself is
        // covered to its end. A value without a colon is left as it is.
        char* colon = std::strchr(value, ':');
        if (colon == nullptr) return;
        for (char* p = colon + 1; *p != '\0'; ++p) *p = 'x';
    };
    // "--user", or any abbreviation of it that getopt_long takes ("--us").
    auto isUser = [](const char* arg, size_t length) {
        // length is the length of the option name alone, without "=value". Three characters are
        // the least, since "--" by itself ends the options and abbreviates nothing; six is the
        // full "--user". A new long option beginning with "u" would change which abbreviations
        // getopt_long takes.
        return length >= 3 && length <= 6 && std::strncmp(arg, "--user", length) == 0;
    };
    for (int i = 1; i < argc; ++i) {
        // getopt_long stops at "--" too, so whatever follows is an operand and not a user.
        if (std::strcmp(argv[i], "--") == 0) break;
        const char* eq = std::strchr(argv[i], '=');
        // The first '=' ends the option name, so a password may contain more of them: in
        // "--user=bob:a=b" the name is "--user" and the value starts at "bob". In the other form
        // the value is the next argument, and the ++i also steps over it so that it is not
        // examined as an option itself.
        if (eq != nullptr && isUser(argv[i], size_t(eq - argv[i])))
            hide(argv[i] + (eq - argv[i]) + 1);
        else if (eq == nullptr && isUser(argv[i], std::strlen(argv[i])) && i + 1 < argc)
            hide(argv[++i]);
    }
}

namespace {

// The numbering starts above every character code, so one comparison with kPort tells a long
// option from what else getopt_long returns here: 1 for an operand, 'h', 'V', ':' and '?'. kPort
// must therefore stay the lowest value.
enum OptionId {
    kPort = 1000,
    kHttpPort,
    kName,
    kUser,
    kRealm,
    kLoop,
    kMaxQueued,
    kMaxViewers,
    kStart,
    kStatusEvery,
    kMaxPerAddress,
    kLoops,
    kRequestTimeout,
    kAcceptPush,
    kVerbose,
    kHelp,
    kVersion,
    kTlsCert,
    kTlsKey,
    kTlsPort,
    kTlsOnly,
    kSrtp
};

// A null flag field makes getopt_long return the id in the last field. The entry of zeros ends the
// table both for getopt_long and for the loop in FullName. A new option needs an id, a row here, a
// case in ParseServeOptions and a line in ServeUsage.
const option kLongOptions[] = {
    {"port", required_argument, nullptr, kPort},
    {"http-port", required_argument, nullptr, kHttpPort},
    {"name", required_argument, nullptr, kName},
    {"user", required_argument, nullptr, kUser},
    {"realm", required_argument, nullptr, kRealm},
    {"loop", no_argument, nullptr, kLoop},
    {"max-queued", required_argument, nullptr, kMaxQueued},
    {"max-viewers", required_argument, nullptr, kMaxViewers},
    {"start", required_argument, nullptr, kStart},
    {"status-every", required_argument, nullptr, kStatusEvery},
    {"connections-per-address", required_argument, nullptr, kMaxPerAddress},
    {"loops", required_argument, nullptr, kLoops},
    {"request-timeout", required_argument, nullptr, kRequestTimeout},
    {"accept-push", no_argument, nullptr, kAcceptPush},
    {"verbose", no_argument, nullptr, kVerbose},
    {"help", no_argument, nullptr, kHelp},
    {"version", no_argument, nullptr, kVersion},
    {"tls-cert", required_argument, nullptr, kTlsCert},
    {"tls-key", required_argument, nullptr, kTlsKey},
    {"tls-port", required_argument, nullptr, kTlsPort},
    {"tls-only", no_argument, nullptr, kTlsOnly},
    {"srtp", no_argument, nullptr, kSrtp},
    {nullptr, 0, nullptr, 0},
};

// The option's full name, whatever abbreviation the user wrote.
std::string FullName(int id) {
    // Finds the row by id, so every id needs its own value; an id that has no row gives "?".
    for (const option* o = kLongOptions; o->name != nullptr; ++o) {
        if (o->val == id) return std::string("--") + o->name;
    }
    return "?";
}

// The option as the user wrote it, without a value after '='.
std::string Written(const char* arg) {
    // "--port=9554" gives "--port"; text without '=' comes back whole, and a null argument gives
    // an empty string.
    std::string text = arg != nullptr ? arg : "";
    const size_t eq = text.find('=');
    return eq == std::string::npos ? text : text.substr(0, eq);
}

}  // namespace

// Works in two stages: the loop checks each value by itself and stores it, then the tests after
// the loop compare options with each other, which makes them independent of the order on the
// command line. options is filled as parsing goes, so after false it may be partly changed and
// only error is of use. It should come in with an empty input, because an input already set counts
// as a first operand.
bool ParseServeOptions(int argc, char** argv, ServeOptions& options, std::string& error) {
    // getopt_long keeps its position in globals: start afresh, report
    // nothing itself, and leave the order of arguments alone.  Unambiguous
    // abbreviations (--max-v 10) are taken, as in other GNU tools.
    optind = 0;
    opterr = 0;
    std::vector<std::string> operands;
    // tlsPort has a default, so its value cannot tell whether the user gave the option; the check
    // for a missing certificate needs to know.
    bool tlsPortGiven = false;
    int id;
    // The leading '-' makes getopt_long hand over operands one by one as option 1, mixed with the
    // options. The ':' after it makes a missing value come back as ':' instead of '?', which gives
    // that mistake its own message.
    while ((id = getopt_long(argc, argv, "-:hV", kLongOptions, nullptr)) != -1) {
        // The argument consumed last. For "--port 8554" that is the value "8554" and not the
        // option, which is why the next line takes the name of a long option from the table.
        // written serves the cases where no value was consumed.
        const std::string written = Written(argv[optind - 1]);
        const std::string arg = id >= kPort ? FullName(id) : written;
        // optarg is null for options that take no value; constructing a string from null is not
        // allowed.
        const std::string v = optarg != nullptr ? optarg : "";
        switch (id) {
            case 1:  // an operand, in the order given
                // Only collected here and counted after the loop, so "a.mp4 b.mp4 --help" still
                // shows the help instead of complaining about two inputs.
                operands.push_back(v);
                break;
            case 'h':
            case kHelp:
                // Returns at once, so later arguments are not read and the checks between options
                // are skipped. The caller has to look at help and version before it uses anything
                // else. A bad value standing before --help has already failed.
                options.help = true;
                return true;
            case 'V':
            case kVersion:
                options.version = true;
                return true;
            case kPort:
                if (!ParsePort(arg, v, options.port, error)) return false;
                break;
            case kHttpPort:
                if (!ParsePort(arg, v, options.httpPort, error)) return false;
                break;
            case kName:
                if (!CheckStreamName(v, error)) return false;
                options.streamName = v;
                break;
            case kUser: {
                // The first colon separates, so a name cannot contain one but a password can.
                const size_t colon = v.find(':');
                if (colon == std::string::npos || colon == 0) {
                    error = "--user takes NAME:PASSWORD with a non-empty name";
                    return false;
                }
                UserRecord user{v.substr(0, colon), v.substr(colon + 1)};
                static constexpr char kPublish[] = ":publish";
                // sizeof counts the terminating zero, hence the minus one: the suffix is 8
                // characters long.
                const size_t suffix = sizeof kPublish - 1;
                // Only one suffix at the very end is taken off. "bob:pw:publish" has the password
                // part "pw:publish" of 10 characters, which is cut to "pw" with the push right
                // set. "bob:publish" has only 7 characters after the colon, so "publish" is the
                // password and no right is given. A password that really ends in ":publish" needs
                // the suffix a second time.
                if (user.password.size() >= suffix &&
                    user.password.compare(user.password.size() - suffix, suffix, kPublish) == 0) {
                    user.password.erase(user.password.size() - suffix);
                    user.mayPublish = true;
                }
                // Names are compared exactly, case included, and the password and push right play
                // no part: "bob:a" and "bob:b:publish" clash.
                for (auto& known : options.users) {
                    if (known.name == user.name) {
                        error = "--user '" + user.name + "' is given twice";
                        return false;
                    }
                }
                options.users.push_back(std::move(user));
                break;
            }
            case kRealm:
                options.realm = v;
                // Kept beside the text so that the later check also notices a realm given as empty
                // text.
                options.realmGiven = true;
                break;
            case kLoop:
                options.loop = true;
                break;
            case kMaxQueued:
                if (!ParseCount(arg, v, "frames", options.maxQueued, error)) return false;
                break;
            case kMaxViewers:
                if (!ParseCount(arg, v, "viewers", options.maxViewers, error)) return false;
                break;
            case kStart:
                if (v != "keyframe" && v != "oldest") {
                    error = "--start takes 'keyframe' or 'oldest', not '" + v + "'";
                    return false;
                }
                options.startAtOldest = v == "oldest";
                break;
            case kMaxPerAddress:
                if (!ParseCount(arg, v, "connections", options.maxPerAddress, error)) return false;
                break;
            case kLoops: {
                unsigned long long n = 0;
                if (!ParseUnsigned(v, 64, n) || n == 0) {
                    error = "--loops needs a number of loop threads from 1 to 64, not '" + v + "'";
                    return false;
                }
                options.loops = uint32_t(n);
                break;
            }
            case kRequestTimeout: {
                char* end = nullptr;
                const double seconds = std::strtod(v.c_str(), &end);
                // The range test is written as a negated "inside" so that "nan", which strtod
                // accepts, is refused: both comparisons are false for it. "inf" fails the upper
                // limit, and the end pointer catches trailing text such as "5s".
                if (v.empty() || end == nullptr || *end != '\0' || !(seconds >= 0.1 && seconds <= 3600)) {
                    error = "--request-timeout needs seconds from 0.1 to 3600, not '" + v + "'";
                    return false;
                }
                // Adding a half rounds to the nearest millisecond where the cast alone would cut
                // off: 1.2346 seconds gives 1235.1 and so 1235, not 1234. The largest value,
                // 3600000, fits easily.
                options.requestTimeoutMs = uint32_t(seconds * 1000 + 0.5);
                break;
            }
            case kStatusEvery: {
                unsigned long long seconds = 0;
                // Zero is valid here, unlike in the other counts, and turns the status line off.
                if (!ParseUnsigned(v, 86400, seconds)) {
                    error = "--status-every needs a number of seconds from 0 (never) to 86400, not '" + v + "'";
                    return false;
                }
                options.statusSeconds = uint32_t(seconds);
                break;
            }
            case kAcceptPush:
                options.acceptPush = true;
                break;
            case kVerbose:
                options.verbose = true;
                break;
            case kTlsCert:
                // Only the path is stored; the file is not opened during parsing, so a wrong path
                // does not show up here.
                options.tlsCert = v;
                break;
            case kTlsKey:
                options.tlsKey = v;
                break;
            case kTlsPort:
                if (!ParsePort(arg, v, options.tlsPort, error)) return false;
                tlsPortGiven = true;
                break;
            case kTlsOnly:
                options.tlsOnly = true;
                break;
            case kSrtp:
                options.srtp = true;
                break;
            case ':':
                // This happens when the option is the last argument. No value was consumed, so
                // written is the option as typed, abbreviation and all: "--max-v needs a value".
                error = written + " needs a value";
                return false;
            default:
                // For a value given to an option that takes none, such as "--loop=1", getopt_long
                // returns '?' and leaves the option's id in optopt. An unknown or ambiguous long
                // option leaves 0 there and an unknown letter leaves its character, both below
                // kPort, so they go to the other branch.
                if (optopt >= kPort) {
                    error = FullName(optopt) + " takes no value";
                } else {
                    error = RefusedOptionMessage(kLongOptions, written);
                }
                return false;
        }
    }
    // getopt_long stops behind "--" with optind on the next argument. This lets a file whose name
    // begins with a dash be served: "-- -clip.mp4".
    for (int i = optind; i < argc; ++i) operands.push_back(argv[i]);  // after "--"
    for (const std::string& operand : operands) {
        if (!options.input.empty()) {
            error = "only one INPUT can be served, got '" + options.input + "' and '" + operand + "'";
            return false;
        }
        options.input = operand;
    }
    const bool haveInput = !options.input.empty();
    if (options.help) return true;
    if (!haveInput && !options.acceptPush) {
        error =
            "no INPUT given: name a media file, or '-' for standard input, or serve pushed streams with "
            "--accept-push (see --help)";
        return false;
    }
    // Without users there is no authentication, so the realm would have no effect; refusing it
    // tells the user that --user was forgotten.
    if (options.realmGiven && options.users.empty()) {
        error = "--realm only matters with --user NAME:PASSWORD";
        return false;
    }
    if (options.loop && options.input == "-") {
        error = "--loop cannot start standard input again; give a file instead";
        return false;
    }
    // The httpPort of 0 has to be let through first, since it means that no tunnel port was asked
    // for.
    if (options.httpPort != 0 && options.httpPort == options.port) {
        error = "--http-port must differ from --port";
        return false;
    }
    // The two sides differ exactly when one of the files is given without the other; both or
    // neither pass.
    if (options.tlsCert.empty() != options.tlsKey.empty()) {
        error = "--tls-cert and --tls-key go together: give the certificate and its private key";
        return false;
    }
    // From here on the certificate stands for both files, because the check above has matched
    // them. If --tls-only and --tls-port were both given, the message names --tls-only.
    if (options.tlsCert.empty() && (tlsPortGiven || options.tlsOnly)) {
        error =
            std::string(options.tlsOnly ? "--tls-only" : "--tls-port") + " needs --tls-cert FILE and --tls-key FILE";
        return false;
    }
    if (options.srtp && (options.tlsCert.empty() || options.tlsPort != options.port)) {
        error = "--srtp needs TLS on the RTSP port itself: --tls-cert, --tls-key and --tls-port equal to --port";
        return false;
    }
    // Compared only when a certificate is given, because otherwise tlsPort is an unused default:
    // --http-port 322 is fine without TLS. Equality of tlsPort and port is not refused, as it
    // turns the RTSP port itself to TLS.
    if (!options.tlsCert.empty() && options.httpPort != 0 && options.tlsPort == options.httpPort) {
        error = "--tls-port must differ from --http-port";
        return false;
    }
    return true;
}

}  // namespace tarpon_tools
