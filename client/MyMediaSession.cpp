/*
 * Builds a library media session from SDP text, handing back either an initialized session or
 * null.
 */
#include "MyMediaSession.h"

#include <new>

namespace tarpon {

CMyMediaSession* CMyMediaSession::Create(UsageEnvironment& env, const char* sdp) {
    auto* session = new (std::nothrow) CMyMediaSession(env);
    if (session == nullptr) return nullptr;
    if (!session->initializeWithSDP(sdp)) {
        // Medium::close also removes the session from the environment's table, where its
        // constructor entered it.
        Medium::close(session);
        return nullptr;
    }
    return session;
}

}  // namespace tarpon
