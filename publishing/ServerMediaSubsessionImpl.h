// CServerMediaSubsession: one published track (IServerMediaSubsession).  It
// owns the track's kind (CTrackKind, TrackKind.h), its frame queue
// (CFrameQueue, FrameQueue.h) and the library subsession that serves it; it
// knows no kind itself.
//
// Created by the manager's three subsession factories, which run the set-up
// (InitializeVideo, InitializeAudio, InitializeAAC) on the loop thread.  The
// host feeds frames with AddFrame from any thread and reads statistics with
// SourceInfo from any thread; both run on the caller's thread.  AddFrame
// hands what it is given to the kind, which splits and inspects it and
// queues its units.  The loop thread's push sources read the queue itself
// (Queue), asking the track only where a new viewer starts
// (LookupStartFrame, by the start mode of IServerMediaSubsessionStart).  The
// library subsession behind the track is created, handed over and closed on
// the loop thread.
//
// Two counts of references.  The host's (every AddRef and Release through
// the interfaces) and the library's (the library subsession once a stream
// owns it, and each viewer's push source: AddLibraryRef, ReleaseLibraryRef).
// The library's keep the object alive; the host's last Release is the
// host's word that the track has ended: once the track is part of a stream,
// a host task tells each of its viewers (RTCP BYE) and ends their streams of
// it, while the library's objects stay valid until the library lets go.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <tarpon/Tarpon.h>

#include "core/ComObject.h"
#include "core/Loop.h"
#include "core/LoopItem.h"
#include "publishing/FrameQueue.h"
#include "publishing/TrackKind.h"

class UsageEnvironment;

namespace tarpon {

class CLiveEdgeFanOut;

class CLoop;
class CMyServerMediaSubsession;

class CServerMediaSubsession : public ComObject<IServerMediaSubsession, ClassKind::ServerMediaSubsession,
                                   IServerMediaSubsessionStart, IServerMediaSubsessionQueueLimit> {
public:
    CServerMediaSubsession();

    // IUnknown: the host's count beside the object's (see the top of this file).
    ULONG AddRef() override;
    ULONG Release() override;
    // The library's references (loop thread or any thread): they keep the
    // object alive without counting as the host's.
    void AddLibraryRef() { ComObjectBase::AddRef(); }
    void ReleaseLibraryRef() { ComObjectBase::Release(); }

    // IServerMediaSubsession (direct, any thread)
    HRESULT AddFrame(BYTE* data, ULONG dataLen, BYTE* extraData, ULONG extraDataLen, hyper pts) override;
    HRESULT get_SourceInfo(tagSOURCE_INFO* pVal) override;

    // IServerMediaSubsessionStart (direct, any thread)
    HRESULT put_StartMode(LONG mode) override;
    HRESULT get_StartMode(LONG* mode) override;

    // IServerMediaSubsessionQueueLimit (direct, any thread)
    HRESULT put_MaxQueuedBytes(ULONG bytes) override;
    HRESULT get_MaxQueuedBytes(ULONG* bytes) override;

    // Set-up, on the loop thread, from the manager's factories.  loop is
    // borrowed for the call; the track then owns a reference on it (mLoop),
    // where the library subsession is closed.  Throw ComError on bad
    // arguments.
    void InitializeVideo(CLoop* loop, UsageEnvironment& environment, ULONG maxQueuedFrmames, ULONG videoWidth1,
        ULONG videoHeight1, ULONG timestampFrequency, BSTR payloadFormatName, USHORT portNum, ULONG estBitrate);
    void InitializeAudio(CLoop* loop, UsageEnvironment& environment, ULONG maxQueuedFrmames, BYTE payloadType,
        ULONG timestampFrequency, BSTR payloadFormatName, ULONG numChannels1, USHORT portNum, ULONG estBitrate,
        LONG endianSwap16);
    void InitializeAAC(CLoop* loop, UsageEnvironment& environment, ULONG maxQueuedFrmames, USHORT portNum,
        ULONG estBitrate, USHORT audioObjectType, USHORT sampleFrquencyProfile, USHORT channelConfiguration);

    // ---- For the push sources (loop thread): the track's loop and queue ----
    // Borrowed: the track holds a reference from set-up on.
    CLoop& Loop() const { return *mLoop.Get(); }
    // The queue the track's viewers read; it lives as long as the track.
    CFrameQueue& Queue() { return mQueue; }
    // The track's caught-up viewers whose sinks take shared packets (H.264),
    // made on first use.  Loop thread.
    CLiveEdgeFanOut* LiveEdge();
    // A new viewer's first frame, by the track's start mode; null means
    // "wait and ask again".  Hands over one reference on the frame to the
    // caller (given back with CFrameQueue::ReleaseFrame).
    CQueuedFrame* LookupStartFrame(CMyServerMediaSubsession* through = nullptr);

    // ---- For the server media session (loop thread) ----
    // The library subsession (borrowed), null before set-up and after it
    // was closed.
    CMyServerMediaSubsession* LibrarySubsession() const { return mSubsession.load(); }
    bool OwnsSubsession() const { return mOwnsSubsession; }
    // The session has taken the library subsession over.
    void SubsessionHandedOver() {
        mOwnsSubsession = false;
        mServed.store(true, std::memory_order_release);
    }
    // Called by the library subsession as it is destroyed.
    void LibrarySubsessionClosed(CMyServerMediaSubsession* subsession);
    // A library subsession of this track made on another loop of its server
    // (borrowed: it calls LibrarySubsessionClosed as it is destroyed, on
    // that loop), whose viewers the host's last release ends as well.
    // That loop's thread.
    void LibraryCopyMade(CMyServerMediaSubsession* copy, CLoop& loop);

    // Whether the track's kind is a video kind.
    bool IsVideo() const { return mKind != nullptr && mKind->IsVideo(); }

protected:
    ~CServerMediaSubsession() override;

private:
    class TimedUnitQueue;

    void PrepareInitialize(CLoop* loop, ULONG maxQueuedFrmames);
    // Takes the kind over and makes the library subsession for it.
    void FinishInitialize(
        UsageEnvironment& environment, std::unique_ptr<CTrackKind> kind, USHORT portNum, ULONG estBitrate);
    // Loop work posted by AddFrame: hands every parked waiter to the loop's
    // ready list.  Keeps the track alive by being cancelled where the track
    // closes its subsession (on the loop) before it goes.
    static void WakeWaiters(void* self);
    // Queues one unit: the bytes of data and then of extra, with the given
    // presentation time and CQueuedFrame flags; posts the wake-up when the
    // queue asks for one.
    HRESULT QueueUnit(const uint8_t* data, size_t size, const uint8_t* extra, size_t extraSize,
        const struct timeval& presentationTime, uint8_t flags);

    // Start frame choice (TrackStart.cpp).
    // Where a new viewer of the first video track of this track's stream
    // starts; false when the stream has no video track or it has no frame.
    bool SessionVideoStartTime(CMyServerMediaSubsession* through, struct timeval* time);
    void CloseSubsession();
    static void CloseSubsessionOnLoop(void* self);
    // The host's last reference went: a host task (keeping the object alive
    // by one library reference, given back when it has run or been
    // discarded) ends the track for its viewers.  Any thread.
    void HostLetGo();
    static void EndViewersTask(void* self);
    static void DiscardEndViewers(void* self);

    LoopRef mLoop;  // owns one reference; where the library subsession is closed
    // Owned while mOwnsSubsession (the track closes it); borrowed once a
    // session has taken it over.  Written on the track's loop only; atomic
    // because the subsessions of the other loops of a server compare
    // themselves with it as they close (LibrarySubsessionClosed).
    std::atomic<CMyServerMediaSubsession*> mSubsession{nullptr};
    bool mOwnsSubsession = true;  // loop thread only (and the destructor)

    // Owns; set before the host gets the track (null for a track the class
    // factory made, which queues what it is given as it is).  Destroyed after
    // the destructor's body has closed the library subsession, and with it
    // every framer and sink the kind made.
    std::unique_ptr<CTrackKind> mKind;
    CFrameQueue mQueue;  // limit and copy routine set before the host gets the track
    LoopItem mWake;      // the loop work that wakes the queue's waiters
    // Owned; made and destroyed on the loop thread (destroyed where the
    // library subsession is closed, once no source is left).
    std::unique_ptr<CLiveEdgeFanOut> mLiveEdge;

    std::atomic<LONG> mStartMode{TARPON_START_KEYFRAME};
    std::atomic<ULONG> mHostRefs{0};  // the host's references, within the object's count
    // The track's library subsessions on other loops (see LibraryCopyMade).
    struct LibraryCopy {
        CMyServerMediaSubsession* subsession;  // borrowed
        CLoop* loop;                           // borrowed: it outlives its subsessions
    };
    std::mutex mCopiesLock;  // guards mCopies
    std::vector<LibraryCopy> mCopies;
    bool HasCopy(CMyServerMediaSubsession* copy);
    std::atomic<bool> mServed{false};  // a stream has taken the library subsession over
    std::atomic<bool> mEnded{false};   // the host's last reference went once the track was served
};

}  // namespace tarpon
