// CMediaSubsession: the host's handle on one track (one m= line) of a client
// media session.
//
// Only CMediaSession::Initialize creates attached tracks, after the library
// track was initiated; an object made by the class factory stays detached.
// Every IMediaSubsession method is marshalled to the manager's loop thread,
// so the track never races with the library's reception.  The library track
// belongs to the session's MediaSession: when the session closes it detaches
// its tracks (Detach, on the loop thread) and their calls return E_POINTER.
#pragma once

#include <liveMedia.hh>

#include "../core/ComObject.h"
#include "../include/Tarpon.h"

namespace tarpon {

class CManager;

class CMediaSubsession : public ComObject<IMediaSubsession, ClassKind::MediaSubsession> {
public:
    CMediaSubsession() = default;

    // Set-up by CMediaSession::Initialize, on the loop thread.
    void Attach(CManager* manager, MediaSubsession* track) {
        mManager = manager;
        mMediaSubsession = track;
    }
    // The session is closing its library session: forget the track.  Loop
    // thread (or a stopped loop).
    void Detach() { mMediaSubsession = nullptr; }
    // Null once detached.  Loop thread only.
    MediaSubsession* LibraryTrack() const { return mMediaSubsession; }

    // IMediaSubsession (marshalled)
    HRESULT get_MediumName(BSTR* pVal) override;
    HRESULT get_CodecName(BSTR* pVal) override;
    // Borrows callback; the sink keeps its own reference while playing.
    HRESULT StartPlaying(IMediaSubsessionCB* callback) override;
    HRESULT SetPacketReorderingThresholdTime(ULONG uSeconds) override;
    HRESULT get_VideoWidth(USHORT* pVal) override;
    HRESULT get_VideoHeight(USHORT* pVal) override;
    HRESULT get_VideoFPS(ULONG* pVal) override;
    HRESULT get_NumChannels(ULONG* pVal) override;
    HRESULT get_RTPTimestampFrequency(ULONG* pVal) override;
    HRESULT StopPlaying() override;
    HRESULT SetPortNumber(USHORT port) override;

    // Implementation operations, on the loop thread.
    virtual HRESULT MediumNameImpl(BSTR* pVal);
    virtual HRESULT CodecNameImpl(BSTR* pVal);
    virtual HRESULT StartPlayingImpl(IMediaSubsessionCB* callback);
    virtual HRESULT SetPacketReorderingThresholdTimeImpl(ULONG uSeconds);
    virtual HRESULT VideoWidthImpl(USHORT* pVal);
    virtual HRESULT VideoHeightImpl(USHORT* pVal);
    virtual HRESULT VideoFPSImpl(ULONG* pVal);
    virtual HRESULT NumChannelsImpl(ULONG* pVal);
    virtual HRESULT RTPTimestampFrequencyImpl(ULONG* pVal);
    virtual HRESULT StopPlayingImpl();
    virtual HRESULT SetPortNumberImpl(USHORT port);

    CManager* MarshalManager() { return mManager; }

protected:
    ~CMediaSubsession() override = default;

private:
    CManager* mManager = nullptr;                 // not counted
    MediaSubsession* mMediaSubsession = nullptr;  // not owned; loop thread only
};

}  // namespace tarpon
