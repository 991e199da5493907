// FmtpParameters: the parameters of a received track's a=fmtp line, read
// from the lines of its m= section as the library kept them
// (MediaSubsession::savedSDPLines).  What IMediaSubsessionFormat hands out.
// Pure functions on borrowed text; any thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tarpon {

class FmtpParameters {
public:
    using Parameter = std::pair<std::string, std::string>;  // name in lower case, value as written

    // The parameters of the a=fmtp line for payloadType in section (the
    // first a=fmtp line when none names it), in the order written; names
    // lower-cased, blanks around names and values removed, empty pieces
    // (";;", a trailing ";") left out.
    static std::vector<Parameter> Parse(const char* section, unsigned payloadType);
};

}  // namespace tarpon
