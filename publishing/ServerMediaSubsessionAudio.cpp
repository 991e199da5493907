// CServerMediaSubsession_Audio: a generic RTP audio track's sink, as the host states it.
#include "publishing/ServerMediaSubsessionAudio.h"

#include "core/ComError.h"
#include "publishing/MyAudioRTPSink.h"

namespace tarpon {

CServerMediaSubsession_Audio::CServerMediaSubsession_Audio(UsageEnvironment& env, CServerMediaSubsession* owner,
    unsigned char payloadType, unsigned timestampFrequency, char const* payloadFormatName, unsigned numChannels,
    unsigned short portNum, unsigned estBitrate)
    : CMyServerMediaSubsession(env, owner, portNum, estBitrate),
      mPayloadType(payloadType),
      mTimestampFrequency(timestampFrequency),
      mPayloadFormatName(strDup(payloadFormatName)),
      mNumChannels(numChannels) {}

CServerMediaSubsession_Audio::~CServerMediaSubsession_Audio() { delete[] mPayloadFormatName; }

RTPSink* CServerMediaSubsession_Audio::createNewRTPSink(Groupsock* rtpGroupsock, unsigned char, FramedSource*) {
    return GuardOr("CServerMediaSubsession_Audio::createNewRTPSink", static_cast<RTPSink*>(nullptr), [&]() -> RTPSink* {
        // The host's payload type, not the dynamic one the library offers.
        return CMyAudioRTPSink::createNew(
            envir(), rtpGroupsock, mPayloadType, mTimestampFrequency, mPayloadFormatName, mNumChannels);
    });
}

}  // namespace tarpon
