// CMyMediaSubsession: the library's MediaSubsession (one m= line of a client
// session), made so that the track's RTP source is one that no received
// packet can stall.  For a codec whose library depacketiser can be stalled
// or misled by a packet (H.264, H.265) it makes that codec's guarded source;
// every other kind is made by the library as before (its depacketisers for
// AAC, MPEG-4 video and L16 always use up each packet they take).
//
// Each guarded source puts a GuardedSourceRegistration in its own source
// file, naming its codec, so that a new one touches nothing else.
//
// Created by CMyMediaSession while it parses the description; initiated and
// closed with its session on the loop thread.
#pragma once

#include <liveMedia.hh>

namespace tarpon {

class CMyMediaSubsession : public MediaSubsession {
public:
    // Makes the guarded RTP source of track (borrowed for the call; the
    // source reads its RTP socket, rtpGroupsock, which the track owns), or
    // returns null when out of memory.
    using GuardedSourceFactory = RTPSource* (*)(UsageEnvironment& env, Groupsock* rtpGroupsock, MediaSubsession& track);
    // One static object per guarded source, made while the module loads;
    // codecName (a literal) is compared without regard to case, as the
    // library compares rtpmap names.
    class GuardedSourceRegistration {
    public:
        GuardedSourceRegistration(const char* codecName, GuardedSourceFactory factory);
    };

    explicit CMyMediaSubsession(MediaSession& parent) : MediaSubsession(parent) {}
    ~CMyMediaSubsession() override = default;

protected:
    Boolean createSourceObjects(int useSpecialRTPoffset) override;
};

}  // namespace tarpon
