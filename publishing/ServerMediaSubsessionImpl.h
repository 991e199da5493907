// CServerMediaSubsession: one published track (IServerMediaSubsession).  It
// owns the track's frame queue (CFrameQueue, FrameQueue.h) and the library
// subsession that serves it.
//
// Created by the manager's three subsession factories, which run the set-up
// (InitializeVideo, InitializeAudio, InitializeAAC) on the loop thread.  The
// host feeds frames with AddFrame from any thread and reads statistics with
// SourceInfo from any thread; both run on the caller's thread.  AddFrame on
// a video track first splits (H.264 Annex B) and inspects what it is given,
// then queues each unit.  The loop thread's push sources read the queue
// through LookupStartFrame (a new viewer's first frame, by the start mode of
// IServerMediaSubsessionStart), LookupFrame and ReleaseFrame.  The library
// subsession behind the track is created, handed over and closed on the loop
// thread.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include <tarpon/Tarpon.h>

#include "core/ComObject.h"
#include "core/Loop.h"
#include "core/LoopItem.h"
#include "publishing/FrameQueue.h"
#include "publishing/FrameWaiter.h"
#include "publishing/H264AccessUnitInspector.h"
#include "publishing/VideoConfiguration.h"

class UsageEnvironment;

namespace tarpon {

class CLiveEdgeFanOut;
class CLoop;
class CMyServerMediaSubsession;

class CServerMediaSubsession
    : public ComObject<IServerMediaSubsession, ClassKind::ServerMediaSubsession, IServerMediaSubsessionStart> {
public:
    CServerMediaSubsession();

    // IServerMediaSubsession (direct, any thread)
    HRESULT AddFrame(BYTE* data, ULONG dataLen, BYTE* extraData, ULONG extraDataLen, hyper pts) override;
    HRESULT get_SourceInfo(tagSOURCE_INFO* pVal) override;

    // IServerMediaSubsessionStart (direct, any thread)
    HRESULT put_StartMode(LONG mode) override;
    HRESULT get_StartMode(LONG* mode) override;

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
    // Each hands over one reference on a frame to the caller (given back
    // with ReleaseFrame), or returns null.
    CQueuedFrame* LookupOldestFrame() {
        TARPON_DCHECK_ON_LOOP(mLoop);
        return mQueue.LookupOldestFrame();
    }
    // A new viewer's first frame, by the track's start mode; null means
    // "wait and ask again".
    CQueuedFrame* LookupStartFrame();
    CQueuedFrame* LookupFrame(uint64_t wanted) {
        TARPON_DCHECK_ON_LOOP(mLoop);
        return mQueue.LookupFrame(wanted);
    }
    static void ReleaseFrame(CQueuedFrame* frame) { CFrameQueue::ReleaseFrame(frame); }
    // The sequence number the next queued frame will get: read before a
    // lookup, it tells WaitForFrame whether anything came in since.
    uint64_t NextSequence() { return mQueue.NextSequence(); }
    // Parks waiter (borrowed: the caller's, linked until it is woken or
    // leaves) until AddFrame queues a frame, unless one has been queued
    // since NextSequence() gave seenNext: then returns false, parks nothing,
    // and the caller looks again.  Loop thread.
    bool WaitForFrame(FrameWaiter* waiter, uint64_t seenNext);
    // Unparks waiter if parked.  Loop thread (or while no loop runs).
    void LeaveWaiters(FrameWaiter* waiter) { mQueue.LeaveWaiters(waiter); }
    // How many frames the queue may still drop before the frame of this
    // sequence number (0 when it is the oldest queued or already dropped): a
    // reader with little of it left must not wait, or the frames it has yet
    // to read are dropped before it gets to them.
    uint64_t Headroom(uint64_t sequence) { return mQueue.Headroom(sequence); }

    // The track's caught-up H.264 viewers, made on first use; null for the
    // other kinds.  Loop thread.
    CLiveEdgeFanOut* LiveEdge();

    // Push sources that exist for this track; changed by CPushSource.
    std::atomic<int32_t> mNumClients{0};

    // ---- For the server media session (loop thread) ----
    // The library subsession (borrowed), null before set-up and after it
    // was closed.
    CMyServerMediaSubsession* LibrarySubsession() const { return mSubsession; }
    bool OwnsSubsession() const { return mOwnsSubsession; }
    // The session has taken the library subsession over.
    void SubsessionHandedOver() { mOwnsSubsession = false; }
    // Called by the library subsession as it is destroyed.
    void LibrarySubsessionClosed(CMyServerMediaSubsession* subsession);

    enum class Kind { Audio, H264, Mpeg4 };
    bool IsVideo() const { return mKind != Kind::Audio; }
    // The newest decoder configuration fed to a video track.
    const CVideoConfiguration& Configuration() const { return mConfiguration; }

    // The byte-swapping copy routine of 16-bit audio tracks: swaps each whole
    // pair of bytes and copies an odd last byte unchanged.
    static void SwapBytes16(uint8_t* destination, const uint8_t* source, size_t length);

protected:
    ~CServerMediaSubsession() override;

private:
    void PrepareInitialize(CLoop* loop, ULONG maxQueuedFrmames);
    // Loop work posted by AddFrame: hands every parked waiter to the loop's
    // ready list.  Keeps the track alive by being cancelled where the track
    // closes its subsession (on the loop) before it goes.
    static void WakeWaiters(void* self);
    // Queues one frame: the bytes of data and then of extra, with the given
    // presentation time and CQueuedFrame flags; posts the wake-up when the
    // queue asks for one.
    HRESULT QueueUnit(const uint8_t* data, ULONG dataLen, const uint8_t* extraData, ULONG extraDataLen,
        const struct timeval& presentationTime, uint8_t flags);
    // The front step of AddFrame on a video track: splits and inspects what
    // the host gave and queues the units.
    HRESULT AddVideoFrame(const uint8_t* data, ULONG dataLen, const uint8_t* extraData, ULONG extraDataLen,
        const struct timeval& presentationTime);

    // Records the sets of an H.264 NAL unit; its CQueuedFrame flags.
    uint8_t InspectH264Unit(const H264AccessUnitInspector::Unit& unit);

    // Start frame choice (TrackStart.cpp).
    // Where a new viewer of the first video track of this track's stream
    // starts; false when the stream has no video track or it has no frame.
    bool SessionVideoStartTime(struct timeval* time);
    void CloseSubsession();
    static void CloseSubsessionOnLoop(void* self);

    LoopRef mLoop;  // owns one reference; where the library subsession is closed
    // Owned while mOwnsSubsession (the track closes it); borrowed once a
    // session has taken it over.  Loop thread only.
    CMyServerMediaSubsession* mSubsession = nullptr;
    bool mOwnsSubsession = true;  // loop thread only (and the destructor)

    CFrameQueue mQueue;  // limit and copy routine set before the host gets the track
    // Owned; made and destroyed on the loop thread (destroyed where the
    // library subsession is closed, once no source is left).
    std::unique_ptr<CLiveEdgeFanOut> mLiveEdge;
    LoopItem mWake;  // the loop work that wakes the queue's waiters

    Kind mKind = Kind::Audio;  // set before the host gets the track
    std::atomic<LONG> mStartMode{TARPON_START_KEYFRAME};
    CVideoConfiguration mConfiguration;
};

}  // namespace tarpon
