// Reading the user name and fields of a digest Authorization header.
#include "server/AuthorizationParser.h"

#include <cstring>

namespace tarpon {

namespace {

constexpr char kHeader[] = "Authorization: Digest ";
constexpr size_t kHeaderLength = sizeof kHeader - 1;

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool MatchesHeaderAt(const char* p) {
    for (size_t i = 0; i < kHeaderLength; ++i) {
        if (Lower(p[i]) != Lower(kHeader[i])) return false;
    }
    return true;
}

}  // namespace

bool ParseAuthorizationUserName(const char* request, size_t length, std::string* userName) {
    if (request == nullptr || userName == nullptr) return false;
    // The first match anywhere counts, also one inside another header's name
    // (Proxy-Authorization): viewers are only named, never trusted, by this.
    size_t pos = 0;
    for (;; ++pos) {
        if (length - pos < kHeaderLength) return false;
        if (MatchesHeaderAt(request + pos)) break;
    }
    pos += kHeaderLength;
    while (pos < length && request[pos] == ' ') ++pos;

    // The parameters run to the end of the request, not just of the line.
    std::string found;
    while (pos < length) {
        // name: the longest run without '=', at least one character.
        size_t nameEnd = pos;
        while (nameEnd < length && request[nameEnd] != '=') ++nameEnd;
        const size_t nameLength = nameEnd - pos;
        if (nameLength == 0) break;

        // The quoted form needs '=', '"', a value without '"' of at least one
        // character, and the closing '"'; otherwise the parameter counts as
        // one with an empty value, whatever follows its name.
        size_t valueLength = 0;
        const size_t valueStart = nameEnd + 2;
        if (valueStart < length && request[nameEnd] == '=' && request[nameEnd + 1] == '"') {
            size_t valueEnd = valueStart;
            while (valueEnd < length && request[valueEnd] != '"') ++valueEnd;
            if (valueEnd > valueStart && valueEnd < length) valueLength = valueEnd - valueStart;
        }
        if (nameLength == 8 && std::memcmp(request + pos, "username", 8) == 0) {
            found = valueLength > 0 ? std::string(request + valueStart, valueLength) : std::string();
        }

        // The advance assumes the quoted form; after an unquoted value it
        // lands inside the text and the scan resumes from there.  A name that
        // ran to the end of the request ends the scan.
        const size_t advance = nameLength + valueLength + 3;
        if (advance >= length - pos) break;
        pos += advance;
        while (pos < length && (request[pos] == ',' || request[pos] == ' ')) ++pos;
        if (pos >= length || request[pos] == '\r' || request[pos] == '\n') break;
    }
    *userName = found;
    return true;
}

bool ParseAuthorizationUserName(const char* request, std::string* userName) {
    if (request == nullptr) return false;
    return ParseAuthorizationUserName(request, std::strlen(request), userName);
}

}  // namespace tarpon
