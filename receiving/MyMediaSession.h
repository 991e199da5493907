// CMyMediaSession: the library's MediaSession, made so that a description the
// parser rejects leaves nothing behind in the usage environment.
//
// MediaSession::createNew deletes a session whose description it rejects
// without taking it out of the environment's media table, and that stale
// entry keeps the manager from ever reclaiming its environment.  Create
// closes such a session with Medium::close instead.  Its tracks are
// CMyMediaSubsession objects, whose sources no received packet can stall.
// Created by CMediaSession::Initialize on the loop thread and closed there.
#pragma once

#include <liveMedia.hh>

namespace tarpon {

class CMyMediaSession : public MediaSession {
public:
    // The session parsed from sdp, or null when the text is missing or rejected
    // (the environment's result message says why).
    static CMyMediaSession* Create(UsageEnvironment& env, const char* sdp);

protected:
    explicit CMyMediaSession(UsageEnvironment& env) : MediaSession(env) {}
    ~CMyMediaSession() override = default;

    MediaSubsession* createNewMediaSubsession() override;
};

}  // namespace tarpon
