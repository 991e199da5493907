// CServerMediaSubsession_AAC: the AAC track kind: its MPEG4-GENERIC sink and its AudioSpecificConfig text.
#include "publishing/ServerMediaSubsessionAAC.h"

#include <cstdio>

#include "publishing/MyMPEG4GenericRTPSink.h"

namespace tarpon {

namespace {

// The lookup below checks its index against kMaxSamplingFrequencyIndex, not this array's length,
// so the 13 entries and that limit of 12 must change together.
constexpr unsigned kSamplingFrequencies[] = {
    96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
// Configuration 7 means 8 channels, not 7. Configuration 0 yields 0, the same answer ChannelCount
// gives for a value out of range.
constexpr unsigned kChannelCounts[] = {0, 1, 2, 3, 4, 5, 6, 8};

}  // namespace

unsigned CServerMediaSubsession_AAC::SamplingFrequency(unsigned index) {
    return index <= kMaxSamplingFrequencyIndex ? kSamplingFrequencies[index] : 0;
}

unsigned CServerMediaSubsession_AAC::ChannelCount(unsigned configuration) {
    return configuration <= kMaxChannelConfiguration ? kChannelCounts[configuration] : 0;
}

// Packs five bits of object type, four of frequency index and four of channel configuration, then
// three zero bits. Type 2, index 3 and configuration 2 give 0x11 and 0x90, so "1190".
std::string CServerMediaSubsession_AAC::ConfigText(
    unsigned audioObjectType, unsigned samplingFrequencyIndex, unsigned channelConfiguration) {
    const unsigned byte0 = ((audioObjectType * 8) | (samplingFrequencyIndex / 2)) & 0xFF;
    // The index's lowest bit, which the halving in byte0 dropped, lands in the top bit here; the
    // mask discards the higher ones.
    const unsigned byte1 = ((((samplingFrequencyIndex * 16) & 0xFF) | channelConfiguration) * 8) & 0xFF;
    char text[8];
    std::snprintf(text, sizeof text, "%02X%02x", byte0, byte1);
    return text;
}

CServerMediaSubsession_AAC::CServerMediaSubsession_AAC(
    unsigned audioObjectType, unsigned samplingFrequencyIndex, unsigned channelConfiguration)
    : mSamplingFrequencyIndex(samplingFrequencyIndex),
      mChannelConfiguration(channelConfiguration),
      mConfigText(ConfigText(audioObjectType, samplingFrequencyIndex, channelConfiguration)) {}

RTPSink* CServerMediaSubsession_AAC::NewSink(
    UsageEnvironment& env, Groupsock* rtpGroupsock, unsigned char dynamicPayloadType) {
    return CMyMPEG4GenericRTPSink::createNew(env, rtpGroupsock, dynamicPayloadType,
        SamplingFrequency(mSamplingFrequencyIndex), mConfigText.c_str(), ChannelCount(mChannelConfiguration));
}

}  // namespace tarpon
