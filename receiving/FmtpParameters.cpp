// FmtpParameters: a track's a=fmtp line cut into name/value pairs.
#include "receiving/FmtpParameters.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>

namespace tarpon {

namespace {

// Picks one a=fmtp line out of a block of SDP text and cuts it at semicolons into trimmed name and
// value pairs. Parse first scans line by line for the payload type, keeping the first a=fmtp line
// as a fallback, and then splits the text it chose.
std::string Trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(" \t") + 1 - first);
}

}  // namespace

std::vector<FmtpParameters::Parameter> FmtpParameters::Parse(const char* section, unsigned payloadType) {
    std::vector<Parameter> parameters;
    if (section == nullptr) return parameters;
    const std::string text(section);
    std::string chosen;
    bool found = false;
    bool fallback = false;  // chosen holds the first a=fmtp line
    for (size_t begin = 0; begin < text.size() && !found;) {
        size_t end = text.find_first_of("\r\n", begin);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(begin, end - begin);
        begin = text.find_first_not_of("\r\n", end);
        if (begin == std::string::npos) begin = text.size();
        if (line.size() < 7 || strncasecmp(line.c_str(), "a=fmtp:", 7) != 0) continue;
        const char* format = line.c_str() + 7;
        char* after = nullptr;
        const unsigned long type = std::strtoul(format, &after, 10);
        // For "a=fmtp:96 mode=1" type is 96 and rest is " mode=1". Without digits strtoul gives 0
        // and leaves after at format, which the next test uses to keep such a line from matching
        // payload type 0.
        const std::string rest = after != format ? std::string(after) : std::string();
        if (type == payloadType && after != format) {
            chosen = rest;
            found = true;
        } else if (!fallback) {
            chosen = rest;
            fallback = true;
        }
    }
    size_t at = 0;
    while (at <= chosen.size()) {
        size_t end = chosen.find(';', at);
        if (end == std::string::npos) end = chosen.size();
        const std::string piece = chosen.substr(at, end - at);
        at = end + 1;
        // Only the first '=' divides, so a value that itself ends in '=', as Base64 may, stays
        // whole. A piece without one becomes a name with an empty value.
        const size_t equals = piece.find('=');
        std::string name = Trimmed(piece.substr(0, equals));
        if (name.empty()) continue;
        for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
        parameters.emplace_back(name, equals == std::string::npos ? std::string() : Trimmed(piece.substr(equals + 1)));
    }
    return parameters;
}

}  // namespace tarpon
