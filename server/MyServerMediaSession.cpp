// The library session of a published stream, telling its owner when it goes.
#include "server/MyServerMediaSession.h"

#include "server/MyRTSPServer.h"
#include "server/ServerMediaSessionImpl.h"

namespace tarpon {

CMyServerMediaSession::~CMyServerMediaSession() {
    // A server that replaced or gave up this session closes it: the
    // component object must not use it any more.
    if (mOwner != nullptr) mOwner->LibrarySessionClosed(this);
    if (mServer != nullptr) mServer->ForgetStream(this);
}

}  // namespace tarpon
