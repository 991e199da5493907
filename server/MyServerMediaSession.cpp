// The library session of a published stream, telling its owner when it goes.
#include "server/MyServerMediaSession.h"

#include "publishing/ServerMediaSubsessionImpl.h"
#include "server/MyRTSPServer.h"
#include "server/ServerMediaSessionImpl.h"

namespace tarpon {

CMyServerMediaSession::~CMyServerMediaSession() {
    // A server that replaced or gave up this session closes it: the
    // component object must not use it any more.
    if (mOwner != nullptr) mOwner->LibrarySessionClosed(this);
    if (mServer != nullptr) mServer->ForgetStream(this);
    if (mTracks.empty()) return;
    // A copy: its subsessions point at the tracks, so they go first.  The
    // tracks' last references are let go on the tracks' own loop, whose
    // close of a track would otherwise wait for it from here; a stopped
    // loop refuses the task, and nothing waits on it then.
    deleteAllSubsessions();
    for (CServerMediaSubsession* track : mTracks) {
        if (!PostFunction(track->Loop(), [track] { track->ReleaseLibraryRef(); })) track->ReleaseLibraryRef();
    }
    mTracks.clear();
}

}  // namespace tarpon
