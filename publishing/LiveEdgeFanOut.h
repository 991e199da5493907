// CLiveEdgeFanOut: the viewers of one track that have caught up with it,
// served together.  Each new frame is read once and cut into RTP payloads
// once, as the track's kind cuts them (CPayloadCutter: NAL units whole or in
// fragments, MPEG-4 Visual frames, AAC AUs, audio frames); every viewer's
// packets then differ only in their 12-byte header, which its own sink
// writes (CSharedPacketSink::SendShared: its SSRC, sequence numbers and
// timestamp base, so nothing changes for a player when a viewer moves
// between its own packetiser and this one).  A frame's packets go out
// together (CSendBatch): a TCP viewer's in one vectored send, and those of
// all UDP viewers on the track's shared socket in the same sendmmsg calls,
// up to 1024 datagrams each.
//
// A viewer joins when its push source finds nothing newer to read (it would
// otherwise park) and leaves when its source stops or goes; one whose
// connection fills up is handed back to its own packetiser, which the
// connection then holds back as before, so it keeps its place in the queue
// and costs the others nothing.  A frame the kind's cutter will not share
// (CPayloadCutter::Shares) hands every viewer back for good: from then on
// each viewer's own packetiser sends the track's frames.
//
// Made by its track (CServerMediaSubsession::LiveEdge) on the loop thread and
// destroyed by it there once no source exists; it runs on that thread only.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <vector>

#include "core/Loop.h"
#include "live555/SendBatch.h"
#include "publishing/FrameWaiter.h"
#include "publishing/PayloadCutter.h"

namespace tarpon {

class CFrameQueue;
class CPushSource;
struct CQueuedFrame;

class CLiveEdgeFanOut {
public:
    // queue and loop are the track's (borrowed: the track owns this object
    // and outlives it).
    CLiveEdgeFanOut(CFrameQueue& queue, CLoop& loop);
    ~CLiveEdgeFanOut();
    CLiveEdgeFanOut(const CLiveEdgeFanOut&) = delete;
    CLiveEdgeFanOut& operator=(const CLiveEdgeFanOut&) = delete;

    // Takes viewer (borrowed until Leave, which its source calls before it
    // stops or goes), which has read every frame before `next`.  False, and
    // nothing changes, when frames from `next` on have already gone to the
    // others: the viewer goes on with its own packetiser.
    bool Join(CPushSource* viewer, uint64_t next);
    void Leave(CPushSource* viewer);

    size_t ViewerCount() const { return mViewers.size(); }
    // For a fan-out of viewers on another loop than the track's: it parks on
    // that loop's waiter list of the queue (publishing/FrameQueue.h).
    void WaitOnItsLoop() { mWaiter.loop = &mLoop; }

private:
    // The ready item's routine: sends every frame that has come in, then
    // parks.  Keeps this object alive by being cancelled in the destructor.
    static void ReadyTask(void* clientData);
    void Run();
    void Send(const CQueuedFrame& frame);
    // Cuts the frame (its first maxSize bytes, as a viewer's source would
    // copy them) into payloads of at most maxPayload bytes.
    void Cut(const CPayloadCutter& cutter, const CQueuedFrame& frame, unsigned maxPayload, unsigned maxSize);
    void Remove(size_t index);
    // Hands every viewer back to its own packetiser, not stalled.
    void HandBackAll();

    CFrameQueue& mQueue;
    CLoop& mLoop;
    LoopItem mReadyItem;
    FrameWaiter mWaiter;
    uint64_t mNext = 0;                  // the sequence number of the next frame to send
    std::vector<CPushSource*> mViewers;  // borrowed: each leaves before its source stops or goes

    // The frame being sent, cut by mCutter for (mCutPayload, mCutSize).
    std::vector<uint8_t> mPackets;  // per packet: header room, then payload
    std::vector<CPayloadCutter::Packet> mLayout;
    const CPayloadCutter* mCutter = nullptr;
    unsigned mCutPayload = 0;
    unsigned mCutSize = 0;
    CSendBatch::Storage mBatchStorage;  // the frames' batches, kept between frames
    bool mRefused = false;              // a frame was not to be shared: no viewer joins again
};

}  // namespace tarpon
