// CServerMediaSubsession_Audio: the generic RTP audio track kind, whose
// payload type, payload format name, clock rate and channel count the host
// states outright.  Each frame is sent as given (16-bit samples byte-swapped
// first when the host asked for it); each viewer gets a CPushSource feeding
// a CMyAudioRTPSink directly.
//
// Made by CServerMediaSubsession::InitializeAudio.  Threads as CTrackKind
// says.
//
// The class keeps its published name; the file is named after it without
// the underscore, like every other file of the tree.
#pragma once

#include <string>

#include "publishing/PayloadCutter.h"
#include "publishing/TrackKind.h"

namespace tarpon {

class CServerMediaSubsession_Audio : public CTrackKind {
public:
    // payloadFormatName is borrowed for the call and copied.
    CServerMediaSubsession_Audio(unsigned char payloadType, unsigned timestampFrequency, char const* payloadFormatName,
        unsigned numChannels, bool swapBytes16);

    // The byte-swapping copy routine of 16-bit audio tracks: swaps each whole
    // pair of bytes and copies an odd last byte unchanged.
    static void SwapBytes16(uint8_t* destination, const uint8_t* source, size_t length);

    bool IsVideo() const override { return false; }
    CFrameQueue::CopyRoutine CopyRoutine() const override { return mSwapBytes16 ? &SwapBytes16 : nullptr; }
    RTPSink* NewSink(UsageEnvironment& env, Groupsock* rtpGroupsock, unsigned char dynamicPayloadType) override;
    const CPayloadCutter* SharedCutter() const override { return &CPayloadCutter::Audio(); }

private:
    unsigned char mPayloadType;
    unsigned mTimestampFrequency;
    std::string mPayloadFormatName;
    unsigned mNumChannels;
    bool mSwapBytes16;
};

}  // namespace tarpon
