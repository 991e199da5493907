// PlayOptions: the command line of tarpon-play (getopt_long) and the rtsp:// URL parts it needs.
#include "PlayOptions.h"

#include <getopt.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "OptionWords.h"

namespace tarpon_play {

const char kUsage[] =
    "Usage: tarpon-play [OPTIONS] URL\n"
    "\n"
    "Plays an RTSP stream with the Tarpon module: DESCRIBE, SETUP of every track,\n"
    "PLAY, then receives until N frames in all or S seconds have been received or\n"
    "the stream ends (the server says so, or no frame for 3 seconds), then tears\n"
    "the session down.  SIGINT (Ctrl-C) or SIGTERM end it at any moment.\n"
    "\n"
    "  URL            rtsp://[user:password@]host[:port]/path; credentials are used\n"
    "                 for digest authentication\n"
    "  --tcp          receive RTP interleaved in the RTSP connection instead of UDP\n"
    "  --http PORT    tunnel RTSP (and RTP) over HTTP to PORT on the URL's host\n"
    "  --frames N     stop after N frames in all tracks together\n"
    "  --seconds S    stop after S seconds (decimals allowed)\n"
    "  --timeout S    give up a request the server has not answered in S seconds\n"
    "                 (default 10; 0 waits without limit)\n"
    "  --out PREFIX   write each track to PREFIX.<n>.h264 or PREFIX.<n>.h265 (Annex B,\n"
    "                 the parameter sets first), PREFIX.<n>.aac (ADTS) or\n"
    "                 PREFIX.<n>.raw, tracks numbered from 1 in SDP order\n"
    "  --agent NAME   application name sent in User-Agent: (default tarpon-play;\n"
    "                 not with --http, whose tunnel port travels in that name)\n"
    "  --progress     show a progress line (frames, bitrate) on standard error even\n"
    "                 when it is no terminal; --no-progress: never (default: on a\n"
    "                 terminal only)\n"
    "  --help         show this text\n"
    "  --version      show the versions of the tool and of the library\n"
    "Values may follow as the next argument or after '=' (--frames=100); options\n"
    "may be shortened while they stay unambiguous (--fr 100).\n"
    "\n"
    "Prints one line per track:\n"
    "  track <n> <medium>/<codec>: frames=<n> bytes=<n> truncated=<n> [pictures=<n>]\n"
    "frames= counts the frames the module delivered: for H.264 and H.265 each one\n"
    "is a NAL unit, and pictures= counts the pictures (coded frames) they make up.\n"
    "A track that ended before the end prints why: ended=bye|closed|silent.\n"
    "A second line per track gives the reception statistics:\n"
    "  track <n> received: packets=<n> lost=<n> jitter=<ms>ms bitrate=<kbit/s>kbit/s\n"
    "\n"
    "Exit status:\n"
    "  0  every track received at least one frame\n"
    "  1  some track received nothing\n"
    "  2  the command line is wrong\n"
    "  3  DESCRIBE failed: the server refused it or cannot be reached\n"
    "  4  SETUP or PLAY failed, or the session description cannot be used\n"
    "  5  the module failed, or a file cannot be written\n"
    "  6  the server did not answer a request within --timeout\n"
    "  7  interrupted by SIGINT or SIGTERM before the stream played\n";

bool ParseRtspUrl(const std::string& text, RtspUrl* url, std::string* error) {
    const std::string scheme = "rtsp://";
    if (text.compare(0, scheme.size(), scheme) != 0) {
        *error = "'" + text + "' is not an rtsp:// URL";
        return false;
    }
    std::string rest = text.substr(scheme.size());
    const size_t slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    // The path is never empty and begins with '/', which TunnelClientName relies on.
    url->path = slash == std::string::npos ? "/" : rest.substr(slash);
    // The last '@' is the separator, so one inside a password does no harm: u:a@b@cam gives the
    // host cam.
    const size_t at = authority.rfind('@');
    url->hasCredentials = at != std::string::npos;
    if (at != std::string::npos) authority = authority.substr(at + 1);
    std::string portText;
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos) {
            *error = "the host of '" + text + "' has no closing ']'";
            return false;
        }
        // The brackets stay part of the host, so that ":port" can be appended to it without
        // ambiguity.
        url->host = authority.substr(0, close + 1);
        if (close + 1 < authority.size() && authority[close + 1] == ':') portText = authority.substr(close + 2);
    } else {
        const size_t colon = authority.find(':');
        url->host = authority.substr(0, colon);
        if (colon != std::string::npos) portText = authority.substr(colon + 1);
    }
    if (url->host.empty()) {
        *error = "'" + text + "' names no host";
        return false;
    }
    url->port = 554;
    if (!portText.empty()) {
        char* end = nullptr;
        const unsigned long port = std::strtoul(portText.c_str(), &end, 10);
        // Text without digits leaves end at its start and "8554x" leaves it at the 'x', so both
        // fail the first test. A number too large for strtoul comes back as its maximum and fails
        // the last.
        if (*end != '\0' || port == 0 || port > 65535) {
            *error = "the port in '" + text + "' is not a number from 1 to 65535";
            return false;
        }
        url->port = uint16_t(port);
    }
    return true;
}

namespace {

// A decimal number in [min, max] (a whole one if integer); false with a
// message that says what was expected for anything else.
bool Number(const char* option, const char* text, double min, double max, bool integer, const char* expected,
    double* value, std::string* error) {
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an old value would
    // look like a failure.
    errno = 0;
    const double v = std::strtod(text, &end);
    // strtod would skip leading white space, hence the explicit test. Writing !(v >= min) also
    // refuses NaN, for which each comparison is false. Exponents are accepted, even for whole
    // numbers: "1e3" is 1000.
    if (*text == '\0' || std::isspace(static_cast<unsigned char>(*text)) || *end != '\0' || errno != 0 || !(v >= min) ||
        v > max || (integer && v != std::floor(v))) {
        *error = std::string(option) + " takes " + expected + ", not '" + text + "'";
        return false;
    }
    *value = v;
    return true;
}

// The values start above any character code, so they cannot collide with 'h', 'V', ':' or the
// operand code 1. kTcp has to stay the lowest, because ParsePlayOptions tests optopt >= kTcp to
// recognise a long option.
enum OptionId {
    kTcp = 1000,
    kHttp,
    kFrames,
    kSeconds,
    kTimeout,
    kOut,
    kAgent,
    kHelp,
    kVersion,
    kProgress,
    kNoProgress
};

// With a null flag pointer getopt_long returns the last field as its result. The zero entry ends
// the table both for getopt_long and for RefusedOptionMessage, which walks it too.
const option kLongOptions[] = {
    {"tcp", no_argument, nullptr, kTcp},
    {"http", required_argument, nullptr, kHttp},
    {"frames", required_argument, nullptr, kFrames},
    {"seconds", required_argument, nullptr, kSeconds},
    {"timeout", required_argument, nullptr, kTimeout},
    {"out", required_argument, nullptr, kOut},
    {"agent", required_argument, nullptr, kAgent},
    {"help", no_argument, nullptr, kHelp},
    {"version", no_argument, nullptr, kVersion},
    {"progress", no_argument, nullptr, kProgress},
    {"no-progress", no_argument, nullptr, kNoProgress},
    {nullptr, 0, nullptr, 0},
};

// The option as the user wrote it, without a value after '='.
std::string Written(const char* arg) {
    std::string text = arg != nullptr ? arg : "";
    const size_t eq = text.find('=');
    return eq == std::string::npos ? text : text.substr(0, eq);
}

}  // namespace

// Reads the options first and collects the operands on the way, then checks what depends on the
// whole command line: exactly one URL, no --agent together with --http, and a URL that parses.
// options should come in freshly constructed, since a URL already in it would count as the first
// of two. On failure it may be partly filled.
bool ParsePlayOptions(int argc, char** argv, PlayOptions* options, std::string* error) {
    // getopt_long keeps its position in globals: start afresh, report
    // nothing itself, and leave the order of arguments alone.
    optind = 0;
    opterr = 0;
    std::vector<std::string> operands;
    int id;
    // The leading '-' makes getopt_long return operands in place as code 1; the ':' after it makes
    // a missing value come back as ':' instead of '?'.
    while ((id = getopt_long(argc, argv, "-:hV", kLongOptions, nullptr)) != -1) {
        // The last word consumed. After "--frames 100" that is the value, but the name is used
        // only in the error cases: a missing value means the option itself was the last word.
        const std::string option = Written(argv[optind - 1]);
        double v = 0;
        switch (id) {
            case 1:  // an operand, in the order given
                operands.push_back(optarg);
                break;
            case 'h':
            case kHelp:
                options->help = true;
                // Returns at once: later arguments go unchecked, and url and parsedUrl may be
                // unset, so the caller has to look at help and version before using them. A
                // mistake earlier on the line still wins.
                return true;
            case 'V':
            case kVersion:
                options->version = true;
                return true;
            case kProgress:
                options->progress = true;
                break;
            case kNoProgress:
                options->noProgress = true;
                break;
            case kTcp:
                options->tcp = true;
                break;
            case kHttp:
                if (!Number("--http", optarg, 1, 65535, true, "a port number from 1 to 65535", &v, error)) return false;
                options->httpPort = uint16_t(v);
                break;
            case kFrames:
                // Whole numbers up to 1e15 lie below 2^53 and are exact in a double, so the
                // conversion to uint64_t loses nothing.
                if (!Number("--frames", optarg, 1, 1e15, true, "a whole number from 1", &v, error)) return false;
                options->frames = uint64_t(v);
                break;
            case kSeconds:
                // The tiny lower bound refuses 0, whereas --timeout accepts it as "no limit".
                if (!Number("--seconds", optarg, 1e-9, 1e9, false, "a positive number", &v, error)) return false;
                options->seconds = v;
                break;
            case kTimeout:
                if (!Number("--timeout", optarg, 0, 4e6, false, "a number of seconds (0: no limit)", &v, error))
                    return false;
                options->timeout = v;
                break;
            case kOut:
                // "--out=" counts as a value for getopt_long, though an empty one.
                if (*optarg == '\0') {
                    *error = "--out needs a file name prefix";
                    return false;
                }
                options->outPrefix = optarg;
                break;
            case kAgent:
                options->agent = optarg;
                // Kept apart from the name, so that even an empty --agent counts in the conflict
                // with --http below.
                options->agentGiven = true;
                break;
            case ':':
                *error = option + " needs a value";
                return false;
            default:
                // For a value given to an option that takes none, as in "--tcp=1", getopt_long
                // leaves that option's id in optopt. For an unknown or ambiguous long option it
                // leaves 0, and for an unknown short one its character.
                if (optopt >= kTcp) {
                    *error = option + " takes no value";
                } else {
                    *error = tarpon_tools::RefusedOptionMessage(kLongOptions, option);
                }
                return false;
        }
    }
    // Words after "--" are operands even when they begin with '-'; getopt_long has returned the
    // earlier ones itself.
    for (int i = optind; i < argc; ++i) operands.push_back(argv[i]);  // after "--"
    for (const std::string& operand : operands) {
        if (!options->url.empty()) {
            *error = "more than one URL given ('" + options->url + "' and '" + operand + "')";
            return false;
        }
        options->url = operand;
    }
    if (options->url.empty()) {
        *error = "no URL given";
        return false;
    }
    // Port 0 means no tunnel, since --http accepts nothing below 1. Tested after the loop, so the
    // order of the two options does not matter.
    if (options->agentGiven && options->httpPort != 0) {
        *error = "--agent cannot be combined with --http: the tunnel port travels in the application name";
        return false;
    }
    // Fills parsedUrl, which is therefore complete only when this function returns true without
    // help or version set.
    if (!ParseRtspUrl(options->url, &options->parsedUrl, error)) return false;
    return true;
}

std::string TunnelClientName(const PlayOptions& options) {
    // The module reads the tunnel port from a name of this form only: a port
    // followed by a '/'.
    return "rtsp://" + options.parsedUrl.host + ":" + std::to_string(options.httpPort) + options.parsedUrl.path;
}

}  // namespace tarpon_play
