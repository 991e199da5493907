// Reading a pusher's requests and cleaning its description.
#include "server/PushRequest.h"

#include <strings.h>

#include <cstring>
#include <sstream>

namespace tarpon {

namespace {

// Turns raw request text into values the push handling can act on, and rewrites an announced
// description line by line. The request readers scan a null-terminated string and copy out what
// they find; ParsePushTransport splits one header value into fields and leaves the numeric ranges
// to ReadPair and ReadNumber. RequestPath, RequestHeader, ParsePushTransport and CleanPushSdp
// write their outputs on success alone, so a caller's values survive a refusal. No state is kept
// between calls.
std::string Trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return std::string();
    const size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// A decimal number of at most digits digits, whole text.
bool ReadNumber(const std::string& text, unsigned maxValue, unsigned* value) {
    // Five characters hold 65535 and cap result at 99999, so the loop cannot overflow. Leading
    // zeros count towards the five.
    if (text.empty() || text.size() > 5) return false;
    unsigned result = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        result = result * 10 + unsigned(c - '0');
    }
    if (result > maxValue) return false;
    *value = result;
    return true;
}

// "a-b" or "a" (then b = a + 1).
bool ReadPair(const std::string& text, unsigned maxValue, unsigned* first, unsigned* second) {
    const size_t dash = text.find('-');
    // Without a dash, substr(0, npos) is the whole text. *first may already be written when the
    // second half fails, so callers must discard both on false.
    if (!ReadNumber(Trim(text.substr(0, dash)), maxValue, first)) return false;
    if (dash == std::string::npos) {
        *second = *first + 1;
        // A lone number at the limit fails: with maxValue 255, "255" would need 256 as its
        // partner.
        return *second <= maxValue;
    }
    return ReadNumber(Trim(text.substr(dash + 1)), maxValue, second);
}

}  // namespace

std::string RequestMethod(const char* request) {
    const size_t length = std::strcspn(request, " \t\r\n");
    // Clipped to 32 characters, so a long first word cannot grow the string.
    return std::string(request, length < 32 ? length : 32);
}

bool RequestPath(const char* request, std::string* path) {
    const char* at = request + std::strcspn(request, " \t\r\n");
    while (*at == ' ' || *at == '\t') ++at;
    std::string url(at, std::strcspn(at, " \t\r\n"));
    if (url.empty()) return false;
    const size_t scheme = url.find("://");
    if (scheme != std::string::npos) {
        const size_t slash = url.find('/', scheme + 3);
        url = slash == std::string::npos ? std::string() : url.substr(slash);
    }
    const size_t query = url.find('?');
    if (query != std::string::npos) url.erase(query);
    while (!url.empty() && url.front() == '/') url.erase(0, 1);
    while (!url.empty() && url.back() == '/') url.pop_back();
    *path = url;
    return true;
}

bool RequestHeader(const char* request, const char* name, std::string* value) {
    const size_t nameLength = std::strlen(name);
    // The search starts at the first newline, so the request line itself is not taken for a
    // header.
    for (const char* line = std::strchr(request, '\n'); line != nullptr; line = std::strchr(line, '\n')) {
        ++line;
        if (*line == '\r' || *line == '\n' || *line == '\0') return false;  // the blank line
        // line[nameLength] is read only after the whole name has matched, which keeps it inside
        // the string. The colon stops a name from matching a longer one that starts the same way.
        if (strncasecmp(line, name, nameLength) == 0 && line[nameLength] == ':') {
            const char* start = line + nameLength + 1;
            *value = Trim(std::string(start, std::strcspn(start, "\r\n")));
            return true;
        }
    }
    return false;
}

size_t RequestBodyOffset(const char* request, size_t length) {
    const std::string text(request, length);
    const size_t crlf = text.find("\r\n\r\n");
    // The offset may equal length, when nothing follows the blank line.
    if (crlf != std::string::npos) return crlf + 4;
    const size_t lf = text.find("\n\n");
    return lf != std::string::npos ? lf + 2 : std::string::npos;
}

bool ParsePushTransport(const std::string& value, PushTransport* transport) {
    PushTransport result;
    const std::string first = value.substr(0, value.find(','));
    std::stringstream fields(first);
    std::string field;
    bool sawProfile = false;
    while (std::getline(fields, field, ';')) {
        field = Trim(field);
        if (field.empty()) continue;
        // The first field that is not blank must be the profile; anything but the three RTP/AVP
        // forms ends the parse.
        if (!sawProfile) {
            sawProfile = true;
            if (strcasecmp(field.c_str(), "RTP/AVP/TCP") == 0) {
                result.tcp = true;
            } else if (strcasecmp(field.c_str(), "RTP/AVP") != 0 && strcasecmp(field.c_str(), "RTP/AVP/UDP") != 0) {
                return false;
            }
            continue;
        }
        const size_t equals = field.find('=');
        const std::string key = field.substr(0, equals);
        const std::string data = equals == std::string::npos ? std::string() : Trim(field.substr(equals + 1));
        // Fields that no branch names, such as "unicast", are passed over.
        if (strcasecmp(key.c_str(), "multicast") == 0) {
            result.multicast = true;
        } else if (strcasecmp(key.c_str(), "mode") == 0) {
            std::string mode = data;
            // The quotes are optional: mode="RECORD" and mode=record both set record.
            if (mode.size() >= 2 && mode.front() == '"' && mode.back() == '"') mode = mode.substr(1, mode.size() - 2);
            result.record = strcasecmp(mode.c_str(), "record") == 0;
        } else if (strcasecmp(key.c_str(), "interleaved") == 0) {
            // Channels must fit the single byte that an interleaved frame has for them, hence 255.
            if (!ReadPair(data, 255, &result.rtpChannel, &result.rtcpChannel)) return false;
            result.hasChannels = true;
        } else if (strcasecmp(key.c_str(), "client_port") == 0) {
            if (!ReadPair(data, 65535, &result.rtpPort, &result.rtcpPort)) return false;
            // ReadPair checks just the upper bound, so port 0 is refused here.
            if (result.rtpPort == 0 || result.rtcpPort == 0) return false;
            result.hasPorts = true;
        }
    }
    if (!sawProfile) return false;
    *transport = result;
    return true;
}

SdpCheck CleanPushSdp(const std::string& sdp, bool ipv6, std::string* cleaned, unsigned* tracks) {
    std::string out;
    unsigned media = 0;
    bool sawVersion = false;
    size_t start = 0;
    while (start < sdp.size()) {
        size_t end = sdp.find('\n', start);
        // The last line may lack its newline.
        if (end == std::string::npos) end = sdp.size();
        std::string line = sdp.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        // Each line that is not blank needs a one-letter type and '='.
        if (line.size() < 2 || line[1] != '=') return SdpCheck::Malformed;
        if (line[0] == 'v') sawVersion = true;
        if (line[0] == 'c') {
            line = ipv6 ? "c=IN IP6 ::" : "c=IN IP4 0.0.0.0";
        } else if (line[0] == 'm') {
            // m=<media> <port>[/<count>] <proto> <formats>
            std::stringstream words(line.substr(2));
            std::string kind, port, proto, rest;
            words >> kind >> port >> proto;
            // rest keeps its leading blank, so "video 5004/2 RTP/AVP 96" comes out as "m=video 0
            // RTP/AVP 96"; the port and its count are dropped together.
            std::getline(words, rest);
            if (kind.empty() || proto.empty()) return SdpCheck::Malformed;
            // The prefix test also lets through RTP/AVPF, while RTP/SAVP is refused.
            if (strncasecmp(proto.c_str(), "RTP/AVP", 7) != 0) return SdpCheck::NotRtp;
            // Counted before the comparison: the 32nd track passes and the 33rd is refused.
            if (++media > kMaxPushTracks) return SdpCheck::TooManyTracks;
            line = "m=" + kind + " 0 " + proto + rest;
        } else if (line.compare(0, 16, "a=source-filter:") == 0) {
            continue;
        }
        out += line;
        out += "\r\n";
    }
    if (!sawVersion || media == 0) return SdpCheck::Malformed;
    *cleaned = out;
    *tracks = media;
    return SdpCheck::Ok;
}

}  // namespace tarpon
