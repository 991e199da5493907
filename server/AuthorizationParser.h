// ParseAuthorizationUserName: finds the user name that a viewer gives in the
// digest Authorization header of an RTSP request, for the join and leave
// notifications.  It only reads the name; whether the credentials are good
// is the digest check's business.  Called by the server's client sessions on
// the loop thread; it keeps no state, so any thread may call it.
#pragma once

#include <cstddef>
#include <string>

namespace tarpon {

// Scans request (length bytes; it need not be zero-terminated and is never
// read past its end).  Returns false when no "Authorization: Digest " (any
// case) occurs in it.  Otherwise returns true and sets *userName to the
// value of the last quoted parameter named exactly "username" after the
// header, or to the empty string when there is none.
bool ParseAuthorizationUserName(const char* request, size_t length, std::string* userName);
bool ParseAuthorizationUserName(const char* request, std::string* userName);

}  // namespace tarpon
