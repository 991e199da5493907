#include "PlayOptions.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tarpon_play {

const char kUsage[] =
    "Usage: tarpon-play URL [--tcp] [--http PORT] [--frames N] [--seconds S] [--out PREFIX] [--agent NAME]\n"
    "\n"
    "Plays an RTSP stream with the Tarpon module: DESCRIBE, SETUP of every track,\n"
    "PLAY, then receives until N frames in all or S seconds have been received or\n"
    "the stream ends (no frame for 3 seconds), then tears the session down.\n"
    "\n"
    "  URL            rtsp://[user:password@]host[:port]/path; credentials are used\n"
    "                 for digest authentication\n"
    "  --tcp          receive RTP interleaved in the RTSP connection instead of UDP\n"
    "  --http PORT    tunnel RTSP (and RTP) over HTTP to PORT on the URL's host\n"
    "  --frames N     stop after N frames in all tracks together\n"
    "  --seconds S    stop after S seconds (decimals allowed)\n"
    "  --out PREFIX   write each track to PREFIX.<n>.h264 (Annex B), PREFIX.<n>.aac\n"
    "                 (ADTS) or PREFIX.<n>.raw, tracks numbered from 1 in SDP order\n"
    "  --agent NAME   application name sent in User-Agent: (default tarpon-play;\n"
    "                 not with --http, whose tunnel port travels in that name)\n"
    "  --help         show this text\n"
    "\n"
    "Prints one line per track: track <n> <medium>/<codec>: frames=<n> bytes=<n> truncated=<n>\n"
    "Exits 0 when every track received at least one frame.\n";

bool ParseRtspUrl(const std::string& text, RtspUrl* url, std::string* error) {
    const std::string scheme = "rtsp://";
    if (text.compare(0, scheme.size(), scheme) != 0) {
        *error = "'" + text + "' is not an rtsp:// URL";
        return false;
    }
    std::string rest = text.substr(scheme.size());
    const size_t slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    url->path = slash == std::string::npos ? "/" : rest.substr(slash);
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
        if (*end != '\0' || port == 0 || port > 65535) {
            *error = "the port in '" + text + "' is not a number from 1 to 65535";
            return false;
        }
        url->port = uint16_t(port);
    }
    return true;
}

namespace {

bool Number(const char* option, const char* text, double max, double* value, std::string* error) {
    if (text == nullptr) {
        *error = std::string(option) + " needs a value";
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || errno != 0 || !(v > 0) || v > max) {
        *error = std::string(option) + " takes a positive number, not '" + text + "'";
        return false;
    }
    *value = v;
    return true;
}

}  // namespace

bool ParsePlayOptions(int argc, char** argv, PlayOptions* options, std::string* error) {
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
        double v = 0;
        if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            options->help = true;
            return true;
        } else if (std::strcmp(arg, "--tcp") == 0) {
            options->tcp = true;
        } else if (std::strcmp(arg, "--http") == 0) {
            if (!Number(arg, next, 65535, &v, error)) return false;
            if (v != double(uint16_t(v))) {
                *error = "--http takes a port number from 1 to 65535";
                return false;
            }
            options->httpPort = uint16_t(v);
            ++i;
        } else if (std::strcmp(arg, "--frames") == 0) {
            if (!Number(arg, next, 1e15, &v, error)) return false;
            options->frames = uint64_t(v);
            ++i;
        } else if (std::strcmp(arg, "--seconds") == 0) {
            if (!Number(arg, next, 1e9, &v, error)) return false;
            options->seconds = v;
            ++i;
        } else if (std::strcmp(arg, "--out") == 0) {
            if (next == nullptr || *next == '\0') {
                *error = "--out needs a file name prefix";
                return false;
            }
            options->outPrefix = next;
            ++i;
        } else if (std::strcmp(arg, "--agent") == 0) {
            if (next == nullptr) {
                *error = "--agent needs a name";
                return false;
            }
            options->agent = next;
            options->agentGiven = true;
            ++i;
        } else if (arg[0] == '-') {
            *error = std::string("unknown option '") + arg + "'";
            return false;
        } else if (options->url.empty()) {
            options->url = arg;
        } else {
            *error = std::string("more than one URL given ('") + options->url + "' and '" + arg + "')";
            return false;
        }
    }
    if (options->url.empty()) {
        *error = "no URL given";
        return false;
    }
    if (options->agentGiven && options->httpPort != 0) {
        *error = "--agent cannot be combined with --http: the tunnel port travels in the application name";
        return false;
    }
    if (!ParseRtspUrl(options->url, &options->parsedUrl, error)) return false;
    if (options->httpPort != 0 && options->parsedUrl.host[0] == '[') {
        *error = "--http needs a host name or IPv4 address in the URL: the tunnel name cannot carry an IPv6 address";
        return false;
    }
    return true;
}

std::string TunnelClientName(const PlayOptions& options) {
    // The module reads the tunnel port from a name of this form only: a port
    // followed by a '/'.
    return "rtsp://" + options.parsedUrl.host + ":" + std::to_string(options.httpPort) + options.parsedUrl.path;
}

}  // namespace tarpon_play
