// CServerMediaSubsession_Audio: the library subsession of a generic RTP audio
// track, whose payload type, payload format name, clock rate and channel
// count the host states outright.  Each viewer gets a CPushSource feeding a
// CMyAudioRTPSink directly.
//
// Created by CServerMediaSubsession::InitializeAudio and called by the
// library, on the loop thread.
//
// The class keeps its published name; the file is named after it without
// the underscore, like every other file of the tree.
#pragma once

#include "publishing/MyServerMediaSubsession.h"

namespace tarpon {

class CServerMediaSubsession_Audio : public CMyServerMediaSubsession {
public:
    // payloadFormatName is borrowed for the call and copied.
    static CServerMediaSubsession_Audio* createNew(UsageEnvironment& env, CServerMediaSubsession* owner,
        unsigned char payloadType, unsigned timestampFrequency, char const* payloadFormatName, unsigned numChannels,
        unsigned short portNum, unsigned estBitrate) {
        return new CServerMediaSubsession_Audio(
            env, owner, payloadType, timestampFrequency, payloadFormatName, numChannels, portNum, estBitrate);
    }

protected:
    CServerMediaSubsession_Audio(UsageEnvironment& env, CServerMediaSubsession* owner, unsigned char payloadType,
        unsigned timestampFrequency, char const* payloadFormatName, unsigned numChannels, unsigned short portNum,
        unsigned estBitrate);
    ~CServerMediaSubsession_Audio() override;

    RTPSink* createNewRTPSink(
        Groupsock* rtpGroupsock, unsigned char rtpPayloadTypeIfDynamic, FramedSource* inputSource) override;

private:
    unsigned char mPayloadType;
    unsigned mTimestampFrequency;
    char* mPayloadFormatName;  // owns (strDup)
    unsigned mNumChannels;
};

}  // namespace tarpon
