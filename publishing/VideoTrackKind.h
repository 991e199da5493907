// CVideoTrackKind: what the video track kinds share.  A host's buffer is one
// frame in two parts, joined before the kind looks at it.  The SDP has the
// picture size line ("a=x-dimensions:W,H" ended by a bare line feed) and the
// kind's fmtp line, built from the newest configuration the host has fed
// (CVideoConfiguration); the description is built again once that changes.
// A video kind names how it queues a joined frame, its fmtp line, its framer
// and its sink.
//
// A base of the video kinds; threads as CTrackKind says.
#pragma once

#include <cstdint>
#include <string>

#include "publishing/TrackKind.h"
#include "publishing/VideoConfiguration.h"

namespace tarpon {

class CVideoTrackKind : public CTrackKind {
public:
    bool IsVideo() const override { return true; }
    HRESULT QueueBuffer(
        const uint8_t* data, size_t dataLen, const uint8_t* extra, size_t extraLen, UnitQueue& queue) final;
    uint64_t DescriptionGeneration() const override { return mConfiguration.Generation(); }
    std::string AuxSdpLines(RTPSink* sink, uint64_t* generation) override;

protected:
    explicit CVideoTrackKind(const VideoFormat& format) : mFormat(format) {}

    // Host thread: queues the units of one frame, its two parts joined
    // (bytes are borrowed for the call).
    virtual HRESULT QueueFrame(const uint8_t* bytes, size_t size, UnitQueue& queue) = 0;
    // The kind's "a=fmtp:" line with its CR LF, or empty for none.
    virtual std::string FmtpLine(unsigned char payloadType, const CVideoConfiguration::Snapshot& configuration) = 0;

    const VideoFormat mFormat;
    CVideoConfiguration mConfiguration;  // the kind's own slots
};

}  // namespace tarpon
