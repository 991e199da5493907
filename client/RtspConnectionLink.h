// CRtspConnectionLink: lets the tracks that a client set up see whether that
// client's RTSP connection is still open, without keeping the client alive.
//
// The client's CMyRTSPClient creates one and clears it when it is destroyed;
// SETUP hands a shared reference to the track, whose sink asks it while the
// track plays.  Loop thread only.
#pragma once

#include <liveMedia.hh>

namespace tarpon {

struct CRtspConnectionLink {
    RTSPClient* client = nullptr;  // borrowed; null once the client is gone

    // False once the connection was closed or reset, or the client is gone.
    bool Open() const { return client != nullptr && client->socketNum() >= 0; }
};

}  // namespace tarpon
