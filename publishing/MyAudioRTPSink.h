// CMyAudioRTPSink: a generic RTP audio sink whose payload type, payload
// format name, clock rate and channel count the host states outright, able
// to send the shared packets of the track's live edge (TSharedPacketSink).
// One per viewer stream, made by CServerMediaSubsession_Audio and closed by
// the library, on the loop thread.
#pragma once

#include <liveMedia.hh>

#include "publishing/SharedPacketSink.h"

namespace tarpon {

class CMyAudioRTPSink : public TSharedPacketSink<AudioRTPSink> {
public:
    // rtpGroupsock is borrowed (the library's stream state owns it);
    // payloadFormatName is borrowed for the call (the library copies it).
    static CMyAudioRTPSink* createNew(UsageEnvironment& env, Groupsock* rtpGroupsock, unsigned char payloadType,
        unsigned timestampFrequency, char const* payloadFormatName, unsigned numChannels) {
        return new CMyAudioRTPSink(env, rtpGroupsock, payloadType, timestampFrequency, payloadFormatName, numChannels);
    }

protected:
    CMyAudioRTPSink(UsageEnvironment& env, Groupsock* rtpGroupsock, unsigned char payloadType,
        unsigned timestampFrequency, char const* payloadFormatName, unsigned numChannels)
        : TSharedPacketSink<AudioRTPSink>(
              env, rtpGroupsock, payloadType, timestampFrequency, payloadFormatName, numChannels) {}
    ~CMyAudioRTPSink() override = default;

private:
    // The library's: the first frame's timestamp, no marker.
    void HandleFrame(unsigned fragmentationOffset, unsigned char* frameStart, unsigned numBytesInFrame,
        struct timeval framePresentationTime, unsigned numRemainingBytes) override {
        AudioRTPSink::doSpecialFrameHandling(
            fragmentationOffset, frameStart, numBytesInFrame, framePresentationTime, numRemainingBytes);
    }
};

}  // namespace tarpon
