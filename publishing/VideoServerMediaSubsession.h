// CVideoServerMediaSubsession: what the two video track kinds share in their
// SDP: the picture size line ("a=x-dimensions:W,H" ended by a bare line
// feed), the kind's fmtp line built from the newest configuration the host
// has fed (CVideoConfiguration), and a description that is built again once
// that configuration changes (the library keeps the first one otherwise).
//
// A base of CServerMediaSubsession_H264 and CServerMediaSubsession_MPEG4;
// called by the library on the loop thread.
#pragma once

#include <cstdint>
#include <string>

#include "MyServerMediaSubsession.h"
#include "VideoConfiguration.h"

namespace tarpon {

class CVideoServerMediaSubsession : public CMyServerMediaSubsession {
protected:
    CVideoServerMediaSubsession(UsageEnvironment& env, CServerMediaSubsession* owner, unsigned short portNum,
                                unsigned estBitrate, unsigned width, unsigned height);
    ~CVideoServerMediaSubsession() override;

    char const* sdpLines(int addressFamily) override;
    char const* getAuxSDPLine(RTPSink* rtpSink, FramedSource* inputSource) override;

    // The kind's "a=fmtp:" line with its CR LF, or empty for none.
    virtual std::string FmtpLine(unsigned char payloadType, const CVideoConfiguration::Snapshot& configuration) = 0;

private:
    char* mAuxSDPLine = nullptr;        // built by getAuxSDPLine; new[]ed
    uint64_t mDescribedGeneration = 0;  // of the configuration mAuxSDPLine was built from
    unsigned mWidth;
    unsigned mHeight;
};

}  // namespace tarpon
