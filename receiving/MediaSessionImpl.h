// CMediaSession: the client side of one streaming session, built from an SDP
// description, owning the library's MediaSession and one CMediaSubsession per
// track.
//
// The manager's CreateMediaSession builds it on the loop thread; every track
// is initiated (sockets bound, RTP source created) before the session is
// handed out, and the track list never changes afterwards.
// EnumMediaSubsessions runs on the caller's thread: it only reads that
// fixed list.  The final release, on the releasing thread, closes the sinks
// and the library session on the loop thread (RunClose, core/RunClose.h,
// through the session's own loop reference) and detaches the track objects, whose calls then return E_POINTER.  Do not
// drop the last reference of a session from inside one of its tracks'
// callbacks: the library is delivering a frame of that session then.
#pragma once

#include <vector>

#include <liveMedia.hh>
#include <tarpon/ComPtr.h>
#include <tarpon/Tarpon.h>

#include "core/ComObject.h"
#include "core/Loop.h"

namespace tarpon {

class CLoop;
class CMediaSubsession;
class CMyUsageEnvironment;

class CMediaSession : public ComObject<IMediaSession, ClassKind::MediaSession> {
public:
    CMediaSession() = default;

    // Set-up by the manager's factory, on the loop thread.  Throws ComError:
    // E_FAIL when the library rejects the description or a track cannot be
    // initiated (then nothing of the session is kept).
    void Initialize(BSTR sdpDescription, CLoop* loop, CMyUsageEnvironment* environment);

    // IMediaSession (direct).  Hands a new enumerator to the caller.
    HRESULT EnumMediaSubsessions(IEnumMediaSubsessions** ret) override;

    // Null until initialised, and again once closed.  Loop thread only.
    MediaSession* LibrarySession() const { return mMediaSession; }

    // The tracks, in SDP order; fixed once Initialize returned.  Any thread.
    const std::vector<ComPtr<IMediaSubsession>>& Subsessions() const { return mSubsessions; }
    // The same tracks' objects (borrowed: mSubsessions holds them).
    const std::vector<CMediaSubsession*>& Tracks() const { return mSubsessionImpls; }

    // The sender of the stream is gone (a pushed stream's pusher left): each
    // playing track's host hears that it ended for reason (if it asked to,
    // IMediaSubsessionEndCB), then the library session closes as on the
    // final release and the tracks detach (their calls return E_POINTER).
    // The caller holds a reference on this session for the call.  Loop
    // thread.
    void EndAndClose(LONG reason);

protected:
    ~CMediaSession() override;

private:
    // Keeps nothing alive: the destructor waits until it has run.
    static void CloseOnLoop(void* context);

    LoopRef mLoop;                                       // owns one reference
    MediaSession* mMediaSession = nullptr;               // owns; loop thread only
    std::vector<ComPtr<IMediaSubsession>> mSubsessions;  // written once by Initialize
    // The implementations behind mSubsessions, for detaching them.
    std::vector<CMediaSubsession*> mSubsessionImpls;
};

}  // namespace tarpon
