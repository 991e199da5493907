// CConnectionLink: lets a received track see whether the RTSP connection that
// set it up is still open, without keeping that connection's owner alive.
//
// The owner of the connection (a client, or a server's connection for a
// pushed stream) creates the link and clears it when it goes; SETUP hands a
// shared reference to the track, whose sink asks it while the track plays.
// Loop thread only.
#pragma once

namespace tarpon {

class CConnectionLink {
public:
    virtual ~CConnectionLink() = default;

    // False once the connection was closed or reset, or its owner is gone.
    virtual bool Open() const = 0;
};

}  // namespace tarpon
