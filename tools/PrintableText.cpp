// PrintableText: network text with its control characters escaped for printing.
#include "PrintableText.h"

#include <cstdio>

namespace tarpon_tools {

std::string PrintableText(const std::string& utf8) {
    std::string out;
    out.reserve(utf8.size());
    char escape[8];
    for (size_t i = 0; i < utf8.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        const unsigned char next = i + 1 < utf8.size() ? static_cast<unsigned char>(utf8[i + 1]) : 0;
        if (c == '\\' || c == '\'') {
            out += '\\';
            out += char(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            std::snprintf(escape, sizeof escape, "\\x%02x", c);
            out += escape;
        } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
            // U+0080 to U+009F: the C1 controls (CSI among them) in UTF-8.
            std::snprintf(escape, sizeof escape, "\\u%04x", unsigned(next));
            out += escape;
            ++i;
        } else if (c >= 0x80 && c <= 0x9F) {
            // Not UTF-8, and a C1 control to a terminal reading 8-bit text.
            std::snprintf(escape, sizeof escape, "\\x%02x", c);
            out += escape;
        } else {
            out += char(c);
        }
    }
    return out;
}

}  // namespace tarpon_tools
