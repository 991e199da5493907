// CFrameTap: a reader of a received track's frames inside the module, beside
// or instead of the host's IMediaSubsessionCB.  A server that republishes a
// pushed stream taps each track so that its viewers get every frame whether
// or not the host plays the track too.
//
// Created and owned by whoever taps the track (the server's push session);
// CMediaSubsession::SetTap hands the sink of the track a borrowed pointer,
// which the owner takes back (SetTap(nullptr), or closing the session)
// before the tap goes.  Loop thread only; a tap never calls the host.
#pragma once

#include <sys/time.h>

#include <tarpon/WinTypes.h>

namespace tarpon {

class CFrameTap {
public:
    virtual ~CFrameTap() = default;

    // The buffer a frame is read into when the host does not play the track
    // (the tap's own, valid until the next call).
    virtual BYTE* Buffer(ULONG* size) = 0;
    // One frame, as the host's Receive gets it (before the host does, in the
    // host's buffer when the host plays the track).  marker: the RTP marker
    // bit of the packet that completed the frame.
    virtual void OnFrame(
        const BYTE* data, ULONG size, ULONG truncated, const struct timeval& presentationTime, bool marker) = 0;
};

}  // namespace tarpon
