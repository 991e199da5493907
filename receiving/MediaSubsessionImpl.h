// CMediaSubsession: the host's handle on one track (one m= line) of a client
// media session.
//
// Only CMediaSession::Initialize creates attached tracks, after the library
// track was initiated; an object made by the class factory stays detached.
// Every IMediaSubsession method is marshalled to the manager's loop thread,
// so the track never races with the library's reception.  The library track
// belongs to the session's MediaSession: when the session closes it detaches
// its tracks (Detach, on the loop thread) and their calls return E_POINTER.
// Also answers IMediaSubsessionStatus and IMediaSubsessionFormat
// (QueryInterface), marshalled the same way.
#pragma once

#include <memory>

#include <liveMedia.hh>
#include <tarpon/Tarpon.h>

#include "core/ComObject.h"
#include "core/Loop.h"
#include "receiving/ConnectionLink.h"
#include "receiving/FrameTap.h"

namespace tarpon {

class CLoop;

class CMediaSubsession
    : public ComObject<IMediaSubsession, ClassKind::MediaSubsession, IMediaSubsessionStatus, IMediaSubsessionFormat> {
public:
    CMediaSubsession() = default;

    // Set-up by CMediaSession::Initialize, on the loop thread.
    void Attach(CLoop* loop, MediaSubsession* track) {
        mLoop = loop;
        mMediaSubsession = track;
    }
    // The session is closing its library session: forget the track.  Loop
    // thread (or a stopped loop).
    void Detach() { mMediaSubsession = nullptr; }
    // Null once detached.  Loop thread only.
    MediaSubsession* LibraryTrack() const { return mMediaSubsession; }
    // The connection of the client whose SETUP of this track succeeded last;
    // its sink watches it.  Loop thread.
    void SetConnection(std::shared_ptr<CConnectionLink> link) { mConnection = std::move(link); }
    // Reads the track for tap (borrowed; null takes it back) whether or not
    // the host plays it: while the host does not, a sink of the module's
    // own reads it for the tap alone, which the host's StartPlaying replaces
    // and its StopPlaying brings back.  Loop thread.
    void SetTap(CFrameTap* tap);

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

    // IMediaSubsessionStatus (marshalled)
    HRESULT get_Synchronized(VARIANT_BOOL* pVal) override;
    HRESULT GetReceptionStats(tagRECEPTION_STATS* pVal) override;
    HRESULT put_SilenceTimeout(ULONG milliseconds) override;
    HRESULT get_SilenceTimeout(ULONG* milliseconds) override;

    // IMediaSubsessionFormat (marshalled)
    HRESULT GetPayloadFormat(BSTR* codecName, BYTE* payloadType, ULONG* parameterCount) override;
    HRESULT GetParameter(ULONG index, BSTR* name, BSTR* value) override;
    HRESULT FindParameter(BSTR name, BSTR* value) override;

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
    virtual HRESULT SynchronizedImpl(VARIANT_BOOL* pVal);
    virtual HRESULT ReceptionStatsImpl(tagRECEPTION_STATS* pVal);
    virtual HRESULT PutSilenceTimeoutImpl(ULONG milliseconds);
    virtual HRESULT GetSilenceTimeoutImpl(ULONG* milliseconds);
    virtual HRESULT GetPayloadFormatImpl(BSTR* codecName, BYTE* payloadType, ULONG* parameterCount);
    virtual HRESULT GetParameterImpl(ULONG index, BSTR* name, BSTR* value);
    virtual HRESULT FindParameterImpl(BSTR name, BSTR* value);

    CLoop* MarshalLoop() { return mLoop.Get(); }

protected:
    ~CMediaSubsession() override = default;

private:
    LoopRef mLoop;                                 // owns one reference
    MediaSubsession* mMediaSubsession = nullptr;   // borrowed: the session owns it; loop thread only
    std::shared_ptr<CConnectionLink> mConnection;  // loop thread only
    ULONG mSilenceTimeout = 0;                     // milliseconds; loop thread only
    CFrameTap* mTap = nullptr;                     // borrowed (see SetTap); loop thread only
    bool mHostPlays = false;                       // the sink is the host's (StartPlaying); loop thread only

    // Starts a sink for callback (null: for the tap alone) on the track.
    HRESULT StartSink(IMediaSubsessionCB* callback);
    // Stops and closes the track's sink, if any.
    void CloseSink();
};

}  // namespace tarpon
