// CRtspConnectionLink: the connection link of a client's RTSP connection.
//
// The client's CMyRTSPClient creates one and clears it when it is destroyed;
// SETUP hands a shared reference to the track, whose sink asks it while the
// track plays.  Loop thread only.
#pragma once

#include <liveMedia.hh>

#include "receiving/ConnectionLink.h"

namespace tarpon {

class CRtspConnectionLink : public CConnectionLink {
public:
    RTSPClient* client = nullptr;  // borrowed; null once the client is gone

    bool Open() const override { return client != nullptr && client->socketNum() >= 0; }
};

}  // namespace tarpon
