// PrintableText: text that came from the network, made safe to print on a
// terminal or into a log.  Control characters (C0, DEL and C1, which carry
// line breaks and terminal escape sequences), the backslash and the single
// quote become backslash escapes, so that what a peer sends can neither end
// the line it stands in nor forge another one nor steer the terminal.
//
// A pure function, used by the tools on any thread.
#pragma once

#include <string>

namespace tarpon_tools {

// utf8 is UTF-8 as the library's strings convert to; other bytes are
// escaped too.
std::string PrintableText(const std::string& utf8);

}  // namespace tarpon_tools
