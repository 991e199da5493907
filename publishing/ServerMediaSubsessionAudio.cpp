// CServerMediaSubsession_Audio: the generic RTP audio track kind: the host's sink and its byte swapping.
#include "publishing/ServerMediaSubsessionAudio.h"

#include "publishing/MyAudioRTPSink.h"

namespace tarpon {

CServerMediaSubsession_Audio::CServerMediaSubsession_Audio(unsigned char payloadType, unsigned timestampFrequency,
    char const* payloadFormatName, unsigned numChannels, bool swapBytes16)
    : mPayloadType(payloadType),
      mTimestampFrequency(timestampFrequency),
      mPayloadFormatName(payloadFormatName),
      mNumChannels(numChannels),
      mSwapBytes16(swapBytes16) {}

void CServerMediaSubsession_Audio::SwapBytes16(uint8_t* destination, const uint8_t* source, size_t length) {
    const size_t pairs = length / 2;
    for (size_t i = 0; i < pairs; ++i) {
        destination[2 * i] = source[2 * i + 1];
        destination[2 * i + 1] = source[2 * i];
    }
    // A last byte that no pair covers is kept as it came rather than left
    // as whatever the fresh buffer held.
    if (length % 2 != 0) destination[length - 1] = source[length - 1];
}

RTPSink* CServerMediaSubsession_Audio::NewSink(UsageEnvironment& env, Groupsock* rtpGroupsock, unsigned char) {
    // The host's payload type, not the dynamic one the library offers.
    return CMyAudioRTPSink::createNew(
        env, rtpGroupsock, mPayloadType, mTimestampFrequency, mPayloadFormatName.c_str(), mNumChannels);
}

}  // namespace tarpon
