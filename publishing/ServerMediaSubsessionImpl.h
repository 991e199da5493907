// CServerMediaSubsession: one published track (IServerMediaSubsession) and
// its frame queue; CQueuedFrame: one frame of that queue.
//
// Created by the manager's three subsession factories, which run the set-up
// (InitializeVideo, InitializeAudio, InitializeAAC) on the loop thread.  The
// host feeds frames with AddFrame from any thread and reads statistics with
// SourceInfo from any thread; both run on the caller's thread.  The loop
// thread's push sources read the queue through LookupOldestFrame, LookupFrame
// and ReleaseFrame.  The library subsession behind the track is created,
// handed over and closed on the loop thread.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>

#include "../core/ComObject.h"
#include "../core/MyTaskScheduler.h"
#include "../include/Tarpon.h"
#include "FrameWaiter.h"

class UsageEnvironment;

namespace tarpon {

class CManager;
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
};

class CServerMediaSubsession : public ComObject<IServerMediaSubsession, ClassKind::ServerMediaSubsession> {
public:
    using CopyRoutine = void (*)(uint8_t* destination, const uint8_t* source, size_t length);

    static constexpr uint32_t kDefaultMaxQueued = 128;

    CServerMediaSubsession();

    // IServerMediaSubsession (direct, any thread)
    HRESULT AddFrame(BYTE* data, ULONG dataLen, BYTE* extraData, ULONG extraDataLen, hyper pts) override;
    HRESULT get_SourceInfo(tagSOURCE_INFO* pVal) override;

    // Set-up, on the loop thread, from the manager's factories.  manager is
    // borrowed and must outlive the track; it is where the library
    // subsession is closed.  Throw ComError on bad arguments.
    void InitializeVideo(CManager* manager, UsageEnvironment& environment, ULONG maxQueuedFrmames,
                         ULONG videoWidth1, ULONG videoHeight1, ULONG timestampFrequency, BSTR payloadFormatName,
                         USHORT portNum, ULONG estBitrate);
    void InitializeAudio(CManager* manager, UsageEnvironment& environment, ULONG maxQueuedFrmames, BYTE payloadType,
                         ULONG timestampFrequency, BSTR payloadFormatName, ULONG numChannels1, USHORT portNum,
                         ULONG estBitrate, LONG endianSwap16);
    void InitializeAAC(CManager* manager, UsageEnvironment& environment, ULONG maxQueuedFrmames, USHORT portNum,
                       ULONG estBitrate, USHORT audioObjectType, USHORT sampleFrquencyProfile,
                       USHORT channelConfiguration);

    // ---- For the push sources (loop thread) ----
    // Each returns a frame with a reference taken for the caller, or null.
    CQueuedFrame* LookupOldestFrame();
    CQueuedFrame* LookupFrame(uint64_t wanted);
    static void ReleaseFrame(CQueuedFrame* frame);
    // Parks waiter until AddFrame queues a frame, unless one that the lookup
    // (oldest when first, else wanted) would now find is queued already:
    // then returns false and parks nothing.  Loop thread.
    bool WaitForFrame(FrameWaiter* waiter, bool first, uint64_t wanted);
    // Unparks waiter if parked.  Loop thread (or while no loop runs).
    void LeaveWaiters(FrameWaiter* waiter);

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

    // The byte-swapping copy routine of 16-bit audio tracks: swaps each whole
    // pair of bytes and copies an odd last byte unchanged.
    static void SwapBytes16(uint8_t* destination, const uint8_t* source, size_t length);

protected:
    ~CServerMediaSubsession() override;

private:
    void PrepareInitialize(CManager* manager, ULONG maxQueuedFrmames);
    // Loop work posted by AddFrame: hands every parked waiter to the loop's
    // ready list.  Keeps the track alive by being cancelled where the track
    // closes its subsession (on the loop) before it goes.
    static void WakeWaiters(void* self);
    void CloseSubsession();
    static void CloseSubsessionOnLoop(void* self);

    CManager* mManager = nullptr;  // where the library subsession is closed; owns no reference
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
};

}  // namespace tarpon
