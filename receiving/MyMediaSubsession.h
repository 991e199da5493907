// CMyMediaSubsession: the library's MediaSubsession (one m= line of a client
// session), made so that the track's RTP source is one that no received
// packet can stall.  For H.264 over RTP it makes a CGuardedH264RTPSource;
// every other kind is made by the library as before (its depacketisers for
// AAC, MPEG-4 video and L16 always use up each packet they take).
//
// Created by CMyMediaSession while it parses the description; initiated and
// closed with its session on the loop thread.
#pragma once

#include <liveMedia.hh>

namespace tarpon {

class CMyMediaSubsession : public MediaSubsession {
public:
    explicit CMyMediaSubsession(MediaSession& parent) : MediaSubsession(parent) {}
    ~CMyMediaSubsession() override = default;

protected:
    Boolean createSourceObjects(int useSpecialRTPoffset) override;
};

}  // namespace tarpon
