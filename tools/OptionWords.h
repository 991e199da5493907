// OptionWords: the one wording of both tools for an option getopt_long
// refused.  Called on the main thread while the command line is parsed.
#pragma once

#include <getopt.h>

#include <string>

namespace tarpon_tools {

// "unknown option '--x'", or for an abbreviation that fits several options
// "ambiguous option '--max' (--max-queued, --max-viewers)".  written is the
// option as the user wrote it, without a value after '='.
std::string RefusedOptionMessage(const option* options, const std::string& written);

}  // namespace tarpon_tools
