// CTrackKind: what makes a published track the kind it is (H.264 video, AAC
// audio, ...), in one object: how a host's AddFrame buffer becomes queued
// units (split into NAL units or taken whole, and which unit starts a
// picture a decoder can start from, is a parameter set, or ends an access
// unit), which SDP lines the track adds, and which framer and RTP sink each
// viewer stream gets.  The track (CServerMediaSubsession) and its library
// subsession (CMyServerMediaSubsession) know no kind; they ask this object.
//
// A video kind is picked by its RTP payload format name: each one puts a
// VideoRegistration in its own source file, so that a new video kind is its
// own header and source and nothing else.  The audio kinds are made by their
// own factories (CreateServerAudioSubsession, CreateServerAACSubsession).
//
// Made by the track's set-up on the loop thread and owned by the track, which
// outlives its library subsession and every framer and sink made here.
// QueueBuffer runs on the host's threads (one at a time for a video track);
// everything else on the loop thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <tarpon/WinTypes.h>

#include "publishing/FrameQueue.h"

class FramedSource;
class Groupsock;
class RTPSink;
class UsageEnvironment;

namespace tarpon {

class CPayloadCutter;
class CPushSource;

class CTrackKind {
public:
    // Where a kind puts the units it makes of one host buffer: the track's
    // queue, with the buffer's presentation time.  Borrowed for the call.
    class UnitQueue {
    public:
        // Queues one unit: the bytes of data and then of extra, with
        // CQueuedFrame flags.  Fails as CFrameQueue::Add does.
        virtual HRESULT Queue(
            const uint8_t* data, size_t size, const uint8_t* extra, size_t extraSize, uint8_t flags) = 0;

    protected:
        ~UnitQueue() = default;
    };

    // What the host gave CreateServerVideoSubsession about the pictures.
    struct VideoFormat {
        unsigned width = 0;
        unsigned height = 0;
        unsigned timestampFrequency = 0;
    };
    // Throws ComError (or bad_alloc) when the kind cannot be made.
    using VideoFactory = std::unique_ptr<CTrackKind> (*)(const VideoFormat& format);

    // A video kind's entry in the table that CreateServerVideoSubsession
    // picks from: one static object in the kind's source file.  Made while
    // the module loads, before any manager exists; name is a literal.
    class VideoRegistration {
    public:
        VideoRegistration(const char* payloadFormatName, VideoFactory factory);
    };
    // The video kind registered under this payload format name (compared
    // exactly), or null when there is none.
    static std::unique_ptr<CTrackKind> NewVideoKind(const char* payloadFormatName, const VideoFormat& format);

    virtual ~CTrackKind() = default;
    CTrackKind(const CTrackKind&) = delete;
    CTrackKind& operator=(const CTrackKind&) = delete;

    // Whether viewers of the track start at a picture (video) or beside the
    // stream's video (audio); see IServerMediaSubsessionStart.
    virtual bool IsVideo() const = 0;
    // Set-up: how the queue copies the host's bytes into a unit; null for a
    // plain copy.
    virtual CFrameQueue::CopyRoutine CopyRoutine() const { return nullptr; }

    // Host thread.  Turns one AddFrame buffer (data followed by extra) into
    // queued units.  The default queues it whole as one unit with no flags.
    // Returns the first failure of the queue, or E_INVALIDARG for a buffer
    // that holds nothing to send.
    virtual HRESULT QueueBuffer(
        const uint8_t* data, size_t dataLen, const uint8_t* extra, size_t extraLen, UnitQueue& queue);

    // ---- Loop thread: the description ----
    // Changes whenever what AuxSdpLines writes would change (new parameter
    // sets), so that the library subsession builds its SDP again; the
    // default never changes.
    virtual uint64_t DescriptionGeneration() const { return 0; }
    // The track's lines after its rtpmap line (fmtp and the like), each
    // ended as the kind wants it, for the SDP built with sink (borrowed: the
    // library's description sink).  *generation is the DescriptionGeneration
    // the lines were made from.  The default takes the sink's own line.
    virtual std::string AuxSdpLines(RTPSink* sink, uint64_t* generation);

    // ---- Loop thread: one viewer stream ----
    // What the sink reads: the kind's framer in front of source, which is
    // handed over (the framer owns it and closes it), or source itself (the
    // default).
    virtual FramedSource* NewFramer(UsageEnvironment& env, CPushSource* source);
    // The RTP sink of one viewer stream; rtpGroupsock is borrowed (the
    // library's stream state owns it).  dynamicPayloadType is the one the
    // library offers; a kind with a payload type of its own uses that.
    virtual RTPSink* NewSink(UsageEnvironment& env, Groupsock* rtpGroupsock, unsigned char dynamicPayloadType) = 0;
    // How the track's live edge cuts a frame for all caught-up viewers at
    // once, whose sinks (NewSink's) are then CSharedPacketSinks; null (the
    // default): each viewer's own packetiser sends every frame.
    virtual const CPayloadCutter* SharedCutter() const { return nullptr; }

protected:
    CTrackKind() = default;
};

}  // namespace tarpon
