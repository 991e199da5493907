// libFuzzer target for the Authorization user-name scan.  The input is copied
// into a buffer of exactly its size, so any read past the end is caught.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "server/AuthorizationParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    char* text = static_cast<char*>(std::malloc(size == 0 ? 1 : size));
    if (size > 0) std::memcpy(text, data, size);
    std::string user;
    const bool found = tarpon::ParseAuthorizationUserName(text, size, &user);
    // A user name is always a piece of the request, and is only ever given
    // when the header was found.
    if (!found && !user.empty()) std::abort();
    if (!user.empty() && std::string(text, size).find(user) == std::string::npos) std::abort();
    std::free(text);
    return 0;
}
