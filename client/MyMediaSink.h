// CMyMediaSink: the LIVE555 MediaSink through which a playing track hands
// its frames to the host's IMediaSubsessionCB.
//
// CMediaSubsession::StartPlaying creates one per playing track and
// StopPlaying (or the session's final release) closes it, on the loop thread.
// For each frame it asks the host for a buffer (GetBuffer), lets the track's
// read source write the frame straight into it and hands it back (Receive)
// with its presentation time in 100-nanosecond units since 1970.  Every
// callback runs on the loop thread.
//
// The host may stop the track from inside a callback (the marshalled
// StopPlaying then runs at once on the loop thread): Close defers the
// deletion until the outermost callback of this sink has returned, and no
// further callback follows.
#pragma once

#include <liveMedia.hh>

#include "../core/ComPtr.h"
#include "../include/Tarpon.h"

namespace tarpon {

// A library presentation time (seconds and microseconds since 1970) in
// 100-nanosecond units.
hyper PresentationTime100ns(const struct timeval& presentationTime);

class CMyMediaSink : public MediaSink {
public:
    // callback is borrowed; the sink takes its own reference (null is
    // accepted: such a sink requests nothing).  Null when out of memory.
    static CMyMediaSink* createNew(UsageEnvironment& env, IMediaSubsessionCB* callback);

    // Closes the sink now, or, inside one of its callbacks, once the
    // outermost of them has returned.  The sink requests nothing more either
    // way.  Loop thread.
    static void Close(CMyMediaSink* sink);

protected:
    CMyMediaSink(UsageEnvironment& env, IMediaSubsessionCB* callback);
    ~CMyMediaSink() override;

    Boolean continuePlaying() override;

private:
    static void AfterGettingFrame(void* clientData, unsigned frameSize, unsigned numTruncatedBytes,
                                  struct timeval presentationTime, unsigned durationInMicroseconds);
    void AfterGettingFrame1(unsigned frameSize, unsigned numTruncatedBytes, struct timeval presentationTime,
                            unsigned durationInMicroseconds);
    // After a host callback returned: true when the sink must do nothing
    // more (it has been closed, or is deleted now).
    bool FinishCallback();

    ComPtr<IMediaSubsessionCB> mCallback;
    BYTE* mBuffer = nullptr;
    ULONG mBufferSize = 0;
    // Host callbacks of this sink in progress (they nest: a frame already
    // buffered is delivered inside the next getNextFrame).  Loop thread only.
    unsigned mCallbackDepth = 0;
    bool mClosePending = false;  // loop thread only
};

}  // namespace tarpon
