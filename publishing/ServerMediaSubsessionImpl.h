// CServerMediaSubsession: one published track (IServerMediaSubsession) and
// its frame queue; CQueuedFrame: one frame of that queue.
//
// Created by the manager's three subsession factories, which run the set-up
// (InitializeVideo, InitializeAudio, InitializeAAC) on the loop thread.  The
// host feeds frames with AddFrame from any thread and reads statistics with
// SourceInfo from any thread; both run on the caller's thread.  AddFrame on
// a video track first splits (H.264 Annex B) and inspects what it is given,
// then queues each unit.  The loop thread's push sources read the queue
// through LookupStartFrame (a new viewer's first frame, by the start mode of
// IServerMediaSubsessionStart), LookupFrame and ReleaseFrame.  The library subsession behind the track is created,
// handed over and closed on the loop thread.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>

#include "../core/Loop.h"
#include "../core/ComObject.h"
#include "../core/MyTaskScheduler.h"
#include "../include/Tarpon.h"
#include "FrameWaiter.h"
#include "H264AccessUnitInspector.h"
#include "VideoConfiguration.h"

class UsageEnvironment;

namespace tarpon {

class CLoop;
class CMyServerMediaSubsession;

// One AddFrame call's bytes, shared by the queue and the push sources reading
// it.  Freed only by ReleaseFrame, by whichever holder drops it to zero.
struct CQueuedFrame {
    std::atomic<int32_t> mRefCount{0};
    std::atomic<int32_t>* mDataQueuedCounter = nullptr;
    std::atomic<int32_t>* mFrameQueuedCounter = nullptr;
    uint8_t* mData = nullptr;  // data followed by extra data; owned
    uint32_t mSize = 0;
    struct timeval mPresentationTime = {0, 0};
    uint64_t mSequence = 0;
    uint8_t mFlags = 0;  // CQueuedFrame::k... bits, set before the frame is queued
    int64_t mQueuedAt = 0;  // steady clock, microseconds, when AddFrame queued it

    // What the track kind learnt of the frame as it was queued.
    static constexpr uint8_t kStartsDecoding = 1;   // an H.264 IDR slice, an MPEG-4 VOS/VOL or I-VOP
    static constexpr uint8_t kOpensAccessUnit = 2;  // an H.264 unit that belongs to the slice after it
    static constexpr uint8_t kEndsAccessUnit = 4;   // the last NAL unit of an H.264 Annex B buffer
};

class CServerMediaSubsession : public ComObject<IServerMediaSubsession, ClassKind::ServerMediaSubsession>,
                               public IServerMediaSubsessionStart {
public:
    using CopyRoutine = void (*)(uint8_t* destination, const uint8_t* source, size_t length);

    static constexpr uint32_t kDefaultMaxQueued = 128;

    CServerMediaSubsession();

    // IServerMediaSubsession (direct, any thread)
    HRESULT AddFrame(BYTE* data, ULONG dataLen, BYTE* extraData, ULONG extraDataLen, hyper pts) override;
    HRESULT get_SourceInfo(tagSOURCE_INFO* pVal) override;

    // IUnknown of both interfaces; IServerMediaSubsessionStart is one more
    // interface of the same object.
    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override { return ComObject::AddRef(); }
    ULONG Release() override { return ComObject::Release(); }

    // IServerMediaSubsessionStart (direct, any thread)
    HRESULT put_StartMode(LONG mode) override;
    HRESULT get_StartMode(LONG* mode) override;

    // Set-up, on the loop thread, from the manager's factories.  manager is
    // borrowed and must outlive the track; it is where the library
    // subsession is closed.  Throw ComError on bad arguments.
    void InitializeVideo(CLoop* loop, UsageEnvironment& environment, ULONG maxQueuedFrmames,
                         ULONG videoWidth1, ULONG videoHeight1, ULONG timestampFrequency, BSTR payloadFormatName,
                         USHORT portNum, ULONG estBitrate);
    void InitializeAudio(CLoop* loop, UsageEnvironment& environment, ULONG maxQueuedFrmames, BYTE payloadType,
                         ULONG timestampFrequency, BSTR payloadFormatName, ULONG numChannels1, USHORT portNum,
                         ULONG estBitrate, LONG endianSwap16);
    void InitializeAAC(CLoop* loop, UsageEnvironment& environment, ULONG maxQueuedFrmames, USHORT portNum,
                       ULONG estBitrate, USHORT audioObjectType, USHORT sampleFrquencyProfile,
                       USHORT channelConfiguration);

    // ---- For the push sources (loop thread) ----
    // Each returns a frame with a reference taken for the caller, or null.
    CQueuedFrame* LookupOldestFrame();
    // A new viewer's first frame, by the track's start mode; null means
    // "wait and ask again".
    CQueuedFrame* LookupStartFrame();
    CQueuedFrame* LookupFrame(uint64_t wanted);
    static void ReleaseFrame(CQueuedFrame* frame);
    // The sequence number the next queued frame will get: read before a
    // lookup, it tells WaitForFrame whether anything came in since.
    uint64_t NextSequence();
    // Parks waiter until AddFrame queues a frame, unless one has been queued
    // since NextSequence() gave seenNext: then returns false, parks nothing,
    // and the caller looks again.  Loop thread.
    bool WaitForFrame(FrameWaiter* waiter, uint64_t seenNext);
    // Unparks waiter if parked.  Loop thread (or while no loop runs).
    void LeaveWaiters(FrameWaiter* waiter);
    // How many frames the queue may still drop before the frame of this
    // sequence number (0 when it is the oldest queued or already dropped): a
    // reader with little of it left must not wait, or the frames it has yet
    // to read are dropped before it gets to them.
    uint64_t Headroom(uint64_t sequence);

    // Push sources that exist for this track; changed by CPushSource.
    std::atomic<int32_t> mNumClients{0};

    // ---- For the server media session (loop thread) ----
    // The library subsession, null before set-up and after it was closed.
    CMyServerMediaSubsession* LibrarySubsession() const { return mSubsession; }
    bool OwnsSubsession() const { return mOwnsSubsession; }
    // The session has taken the library subsession over.
    void SubsessionHandedOver() { mOwnsSubsession = false; }
    // Called by the library subsession as it is destroyed.
    void LibrarySubsessionClosed(CMyServerMediaSubsession* subsession);

    enum class Kind { Audio, H264, Mpeg4 };
    Kind TrackKind() const { return mKind; }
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
    // presentation time and CQueuedFrame flags.
    HRESULT QueueUnit(const uint8_t* data, ULONG dataLen, const uint8_t* extraData, ULONG extraDataLen,
                      const struct timeval& presentationTime, uint8_t flags);
    // The front step of AddFrame on a video track: splits and inspects what
    // the host gave and queues the units.
    HRESULT AddVideoFrame(const uint8_t* data, ULONG dataLen, const uint8_t* extraData, ULONG extraDataLen,
                          const struct timeval& presentationTime);

    // Records the sets of an H.264 NAL unit; its CQueuedFrame flags.
    uint8_t InspectH264Unit(const H264AccessUnitInspector::Unit& unit);

    // Start frame choice (TrackStart.cpp).  Each takes mLock itself.
    // The frame of the queue where a new video viewer starts, with a
    // reference for the caller, or null when the queue is empty.
    CQueuedFrame* LookupVideoStartFrame();
    // The first audio frame at or after `time`, or null.
    CQueuedFrame* LookupFrameAtOrAfter(const struct timeval& time);
    CQueuedFrame* LookupNewestFrame();
    // Where a new viewer of the first video track of this track's stream
    // starts; false when the stream has no video track or it has no frame.
    bool SessionVideoStartTime(struct timeval* time);
    void CloseSubsession();
    static void CloseSubsessionOnLoop(void* self);

    LoopRef mLoop;  // where the library subsession is closed; one reference held
    CMyServerMediaSubsession* mSubsession = nullptr;  // loop thread only
    bool mOwnsSubsession = true;                      // loop thread only (and the destructor)

    std::atomic<int32_t> mDataQueued{0};
    std::atomic<int32_t> mFrameQueued{0};

    std::mutex mLock;  // guards mQueue, mNextSequence, the waiter list and mWakePosted
    std::deque<CQueuedFrame*> mQueue;
    uint64_t mNextSequence = 0;
    FrameWaiter mWaiters;      // list head of the parked push sources
    bool mWakePosted = false;  // mWake is posted and has not yet taken the list
    LoopItem mWake;            // the loop work that wakes the waiters

    uint32_t mMaxQueued = kDefaultMaxQueued;  // set before the host gets the track
    CopyRoutine mCopyRoutine;                 // set before the host gets the track
    Kind mKind = Kind::Audio;                 // set before the host gets the track
    std::atomic<LONG> mStartMode{TARPON_START_KEYFRAME};
    CVideoConfiguration mConfiguration;
};

}  // namespace tarpon
