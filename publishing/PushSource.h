// CPushSource: the frame source of one viewer of one published track.  It
// holds the track's queue and reads it by sequence number, independently of
// every other viewer, and copies each frame into its reader's buffer; the
// flags the track's kind gave the frame delivered last stay readable (the
// end of an access unit marks its RTP packet).  A frame found at
// once is announced from the loop's ready list, so a reader never sees a
// nested doGetNextFrame; a source that has caught up parks on its track and
// costs nothing until AddFrame wakes it.
// A new viewer's first frame is the track's choice (LookupStartFrame); the
// catch-up from there to the newest frame is paced by CCatchUpPacer, waiting
// in a delayed task of the library's scheduler.  A source whose sink takes
// shared packets (CSharedPacketSink) joins its track's CLiveEdgeFanOut
// instead of parking once it has caught up: its reader's request stays
// open, the fan-out sends the frames through the sink and moves the
// source's position on, and the source reads for its reader again when it
// stops, or when the fan-out hands it back.
//
// Created by the track kinds' createNewStreamSource and closed by the library
// (Medium::close), both on the loop thread, which is the only thread it runs on.
// That is the track's loop, or another loop of a server that spreads its
// viewers over several (server/ServerLoops.h): such a source parks on its own
// loop's waiter list, joins the fan-out of its own loop (one per track and
// loop, kept by the track's queue), and gives its reference on the track back
// on the track's loop.
#pragma once

#include <cstdint>

#include <liveMedia.hh>

#include "core/LoopItem.h"
#include "publishing/CatchUpPacer.h"
#include "publishing/FrameWaiter.h"

namespace tarpon {

class CFrameQueue;
class CLiveEdgeFanOut;
class CLoop;
class CMyServerMediaSubsession;
class CPayloadCutter;
class CServerMediaSubsession;
class CSharedPacketSink;
struct CQueuedFrame;

class CPushSource : public FramedSource {
public:
    // owner is borrowed for the call; the source then owns a reference on it
    // (mOwner), which keeps its queue.  The new source is closed by whoever
    // it is handed to (its framer, or the library).
    static CPushSource* createNew(UsageEnvironment& env, CServerMediaSubsession* owner);

    // Whether the frame delivered last was queued as the last unit of an
    // access unit (its last RTP packet carries the marker bit).
    bool LastEndedAccessUnit() const { return mLastEndsAccessUnit; }

    // The sink that reads this source (borrowed: it closes this source
    // before it goes) and takes the shared packets of the track's live edge,
    // which cutter (the track kind's constant) cuts.
    void ShareThrough(CSharedPacketSink* sink, const CPayloadCutter* cutter) {
        mSink = sink;
        mCutter = cutter;
    }
    // The library subsession this source was made for (borrowed: it closes
    // the source's framer before it goes), whose stream is the one of this
    // source's loop; a viewer's start is found in that stream's tracks.
    void MadeFor(CMyServerMediaSubsession* subsession) { mMadeFor = subsession; }
    // Whether the track's fan-out carries this viewer now; for tests.
    bool AtLiveEdge() const { return mAtLiveEdge; }

protected:
    CPushSource(UsageEnvironment& env, CServerMediaSubsession* owner);
    ~CPushSource() override;

    void doGetNextFrame() override;
    // Withdraws a pending delivery or a parked wait, so that a later restart
    // of reading starts exactly once, from the frame not yet announced.
    void doStopGettingFrames() override;

private:
    friend class CLiveEdgeFanOut;
    // Joins the track's fan-out rather than parking, where it may.
    bool JoinLiveEdge();
    CLiveEdgeFanOut* LiveEdge();
    void LeaveLiveEdge();
    // Gives the pages of the reader's buffer back to the system while the
    // fan-out carries this viewer.
    void GiveBackBuffer();
    // The fan-out no longer carries this viewer; it reads on its own from
    // where the fan-out left it.  stalled: its connection is full, so it
    // reads on its own (and its connection holds it back) until it has
    // delivered a frame.
    void HandBack(bool stalled);

    // The ready item's routine: announces a copied frame, or reads again
    // after a wake-up.  Keeps the source alive by being cancelled when it is
    // destroyed.
    static void ReadyTask(void* clientData);
    // Reads the next frame, or parks.  announceNow: called from the loop,
    // not from inside the reader's doGetNextFrame.
    void Read(bool announceNow);
    void Withdraw();

    CServerMediaSubsession* mOwner;  // owns one library reference (taken in the constructor)
    CFrameQueue& mQueue;             // borrowed: the owner's, kept by that reference
    CLoop& mLoop;  // borrowed: the track's (which mOwner keeps alive) or the server loop's that runs env
    bool mFirst = true;
    uint64_t mLastSequence = 0;
    LoopItem mReadyItem;       // on the loop's ready list while a delivery or a retry waits
    FrameWaiter mWaiter;       // on the track's list while parked
    bool mDelivering = false;  // whether the ready item announces a copied frame
    // Reading position before the pending delivery, to go back to when the
    // delivery is withdrawn, so that a restart does not skip its frame.
    bool mFirstBefore = true;
    uint64_t mLastSequenceBefore = 0;
    bool mLastEndsAccessUnit = false;

    // Catch-up pacing: a frame not yet due is released again and asked for
    // once it is, from a delayed task of the library's scheduler.
    bool PaceCatchUp(CQueuedFrame* frame);  // true when it waits
    void CancelPacedRetry();
    static void PacedRetryTask(void* clientData);
    CCatchUpPacer mPacer;
    TaskToken mPacedRetry = nullptr;                    // the delayed task while one is pending
    bool mCaughtUp = false;                             // found nothing newer once: no more pacing
    static constexpr uint64_t kMinPacingHeadroom = 32;  // frames

    CSharedPacketSink* mSink = nullptr;            // borrowed (see ShareThrough); null: never shares
    const CPayloadCutter* mCutter = nullptr;       // see ShareThrough
    CMyServerMediaSubsession* mMadeFor = nullptr;  // borrowed (see MadeFor); null: the track's own
    bool mAtLiveEdge = false;                      // the fan-out carries this viewer
    bool mRestAfterStall = false;                  // handed back full: not again until a frame went out
    size_t mLiveEdgeIndex = 0;                     // the fan-out's
};

}  // namespace tarpon
