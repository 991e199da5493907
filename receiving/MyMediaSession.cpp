// The library session of a received stream, making our own tracks.
#include "receiving/MyMediaSession.h"

#include <new>

#include "core/ComError.h"
#include "receiving/MyMediaSubsession.h"

namespace tarpon {

CMyMediaSession* CMyMediaSession::Create(UsageEnvironment& env, const char* sdp) {
    auto* session = new (std::nothrow) CMyMediaSession(env);
    if (session == nullptr) return nullptr;
    if (!session->initializeWithSDP(sdp)) {
        Medium::close(session);
        return nullptr;
    }
    return session;
}

MediaSubsession* CMyMediaSession::createNewMediaSubsession() {
    return GuardOr(
        "CMyMediaSession::createNewMediaSubsession", static_cast<MediaSubsession*>(nullptr), [&]() -> MediaSubsession* {
            // The session deletes its tracks with delete, as it made them.
            return new (std::nothrow) CMyMediaSubsession(*this);
        });
}

}  // namespace tarpon
