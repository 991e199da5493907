// CServerMediaSubsession_MPEG4: the MPEG-4 Visual track kind ("MP4V-ES",
// RFC 3016).  AddFrame takes one complete frame (VOP), optionally after its
// VOS/VO/VOL headers; a frame with a header or an I-VOP starts a picture a
// viewer can start from.  Each viewer gets a CPushSource behind the
// library's MPEG4VideoStreamDiscreteFramer and an MP4V-ES RTP sink at the
// track's timestamp frequency.  The SDP text adds the picture size and, once
// the host has fed a VOS/VOL header, an fmtp line with its profile-level-id
// and config=.
//
// Registered for "MP4V-ES"; made by CServerMediaSubsession::InitializeVideo.
// Threads as CTrackKind says.
//
// The class keeps its published name; the file is named after it without
// the underscore, like every other file of the tree.
#pragma once

#include <string>

#include "publishing/PayloadCutter.h"
#include "publishing/VideoTrackKind.h"

namespace tarpon {

class CServerMediaSubsession_MPEG4 : public CVideoTrackKind {
public:
    explicit CServerMediaSubsession_MPEG4(const VideoFormat& format) : CVideoTrackKind(format) {}

    FramedSource* NewFramer(UsageEnvironment& env, CPushSource* source) override;
    RTPSink* NewSink(UsageEnvironment& env, Groupsock* rtpGroupsock, unsigned char dynamicPayloadType) override;
    const CPayloadCutter* SharedCutter() const override { return &CPayloadCutter::Mpeg4Visual(); }

protected:
    static constexpr size_t kHeaderSlot = 0;  // of mConfiguration

    HRESULT QueueFrame(const uint8_t* bytes, size_t size, UnitQueue& queue) override;
    std::string FmtpLine(unsigned char payloadType, const CVideoConfiguration::Snapshot& configuration) override;
};

}  // namespace tarpon
