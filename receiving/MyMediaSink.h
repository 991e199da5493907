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
// When the host's callback object also answers IMediaSubsessionEndCB, the
// sink watches the track while it plays and reports its end once: an RTCP
// BYE (the library's BYE handler), the RTSP connection of the client that set
// the track up closed or reset, or no packet for the silence time (a check
// every 100 ms, a library delayed task).
//
// The host may stop the track from inside a callback (the marshalled
// StopPlaying then runs at once on the loop thread): Close defers the
// deletion until the outermost callback of this sink has returned, and no
// further callback follows.
#pragma once

#include <chrono>
#include <memory>

#include <liveMedia.hh>
#include <tarpon/ComPtr.h>
#include <tarpon/Tarpon.h>

#include "core/Loop.h"
#include "receiving/ConnectionLink.h"
#include "receiving/FrameTap.h"

namespace tarpon {

// A library presentation time (seconds and microseconds since 1970) in
// 100-nanosecond units.
hyper PresentationTime100ns(const struct timeval& presentationTime);

class CMyMediaSink : public MediaSink {
public:
    // callback is borrowed; the sink takes its own reference (null is
    // accepted: such a sink requests nothing).  track is the library track
    // the sink plays (it outlives the sink); connection may be null (a track
    // never set up).  loop is borrowed: env's, which the track's component
    // keeps alive until it closes the sink.  Null when out of memory.
    static CMyMediaSink* createNew(UsageEnvironment& env, CLoop& loop, IMediaSubsessionCB* callback,
        MediaSubsession& track, std::shared_ptr<CConnectionLink> connection, ULONG silenceMilliseconds);
    // Hands every frame to tap too (borrowed: its owner takes it back, with
    // null, before it goes); a sink without a host callback reads for the
    // tap alone.  Set before the sink starts playing.
    void SetTap(CFrameTap* tap) { mTap = tap; }

    // Tells the host's end callback, if any, that the track ended for
    // reason (once, as a watched end would).  Loop thread.
    void EndNow(LONG reason) { End(reason, nullptr); }

    // Milliseconds without a packet that end the track; 0: never.
    void SetSilenceTimeout(ULONG milliseconds) { mSilence = std::chrono::milliseconds(milliseconds); }

    // Closes the sink now, or, inside one of its callbacks, once the
    // outermost of them has returned.  The sink requests nothing more either
    // way.  Loop thread.
    static void Close(CMyMediaSink* sink);

protected:
    CMyMediaSink(UsageEnvironment& env, CLoop& loop, IMediaSubsessionCB* callback, MediaSubsession& track,
        std::shared_ptr<CConnectionLink> connection, ULONG silenceMilliseconds);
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

    // Watching for the end of the track.
    void StartWatching();
    void StopWatching();
    static void OnBye(void* clientData, char const* reason);
    static void OnCheck(void* clientData);
    void Check();
    // Reports the end once.  detail may be null.
    void End(LONG reason, const char* detail);

    CLoop& mLoop;                          // borrowed (see createNew)
    ComPtr<IMediaSubsessionCB> mCallback;  // owns one reference
    CFrameTap* mTap = nullptr;             // borrowed: its owner takes it back before it goes
    BYTE* mBuffer = nullptr;               // borrowed: the host's buffer from GetBuffer, for one frame
    ULONG mBufferSize = 0;
    // Host callbacks of this sink in progress (they nest: a frame already
    // buffered is delivered inside the next getNextFrame).  Loop thread only.
    unsigned mCallbackDepth = 0;
    bool mClosePending = false;  // loop thread only

    ComPtr<IMediaSubsessionEndCB> mEndCallback;  // owns one reference; null: nobody listens
    MediaSubsession& mTrack;                     // borrowed: the track outlives its sink
    std::shared_ptr<CConnectionLink> mConnection;
    std::chrono::milliseconds mSilence;
    // Loop thread only, like everything of the watch.
    TaskToken mCheckTask = nullptr;
    bool mByeHandlerSet = false;
    bool mEnded = false;
    unsigned mLastPackets = 0;
    std::chrono::steady_clock::time_point mLastPacketTime;
};

}  // namespace tarpon
