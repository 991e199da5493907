// The caught-up viewers of a track: each frame read and cut once, sent to all in one batch.
#include "publishing/LiveEdgeFanOut.h"

#include <cstring>

#include "live555/SendBatch.h"
#include "publishing/FrameQueue.h"
#include "publishing/PushSource.h"
#include "publishing/SharedPacketSink.h"

namespace tarpon {

namespace {

constexpr unsigned kHeaderRoom = CSharedPacketSink::kHeaderSize;

// Gives the fan-out's reference on a frame back however the send ends.
struct HeldFrame {
    CQueuedFrame* frame;
    ~HeldFrame() { CFrameQueue::ReleaseFrame(frame); }
};

}  // namespace

CLiveEdgeFanOut::CLiveEdgeFanOut(CFrameQueue& queue, CLoop& loop) : mQueue(queue), mLoop(loop) {
    mReadyItem.proc = &ReadyTask;
    mReadyItem.clientData = this;
    mWaiter.readyItem = &mReadyItem;
}

CLiveEdgeFanOut::~CLiveEdgeFanOut() {
    mLoop.CancelReady(&mReadyItem);
    mQueue.LeaveWaiters(&mWaiter);
}

bool CLiveEdgeFanOut::Join(CPushSource* viewer, uint64_t next) {
    if (mRefused) return false;
    if (mViewers.empty()) {
        mNext = next;
    } else if (next < mNext) {
        return false;
    }
    viewer->mLiveEdgeIndex = mViewers.size();
    mViewers.push_back(viewer);
    // A frame may have come in since the viewer looked; parked twice is parked once.
    mLoop.PostReady(&mReadyItem);
    return true;
}

void CLiveEdgeFanOut::Leave(CPushSource* viewer) {
    const size_t index = viewer->mLiveEdgeIndex;
    if (index < mViewers.size() && mViewers[index] == viewer) Remove(index);
}

void CLiveEdgeFanOut::Remove(size_t index) {
    mViewers[index] = mViewers.back();
    mViewers[index]->mLiveEdgeIndex = index;
    mViewers.pop_back();
    if (mViewers.empty()) {
        // Nobody to send to: no wake-up per frame for nothing.
        mLoop.CancelReady(&mReadyItem);
        mQueue.LeaveWaiters(&mWaiter);
    }
}

void CLiveEdgeFanOut::ReadyTask(void* clientData) { static_cast<CLiveEdgeFanOut*>(clientData)->Run(); }

void CLiveEdgeFanOut::Run() {
    TARPON_DCHECK_ON_LOOP(&mLoop);
    while (!mViewers.empty()) {
        const uint64_t seenNext = mQueue.NextSequence();
        CQueuedFrame* frame = mQueue.LookupFrame(mNext);
        if (frame == nullptr) {
            if (mQueue.WaitForFrame(&mWaiter, seenNext)) return;
            continue;
        }
        HeldFrame held{frame};
        mNext = frame->mSequence + 1;
        Send(*frame);
    }
}

void CLiveEdgeFanOut::Send(const CQueuedFrame& frame) {
    mLayout.clear();
    const CPushSource* first = mViewers[0];
    if (frame.mSize != 0 && !first->mCutter->Shares(frame.mData, frame.mSize, first->mSink->MaxPayloadSize())) {
        mRefused = true;
        HandBackAll();
        return;
    }
    std::vector<size_t> stalled;
    {
        // One batch for the frame: the datagrams of every UDP viewer on a
        // shared socket leave together; each TCP viewer's frames go in a
        // vectored send of their own right after its packets, so that its
        // stall is its own.  Closed before a viewer is handed back, whose own
        // packetiser may send at once.
        CSendBatch batch(&mBatchStorage);
        for (size_t i = 0; i < mViewers.size(); ++i) {
            CPushSource* viewer = mViewers[i];
            if (viewer->mLastSequence + 1 > frame.mSequence) continue;  // joined after this frame
            viewer->mLastSequence = frame.mSequence;
            if (frame.mSize == 0) continue;  // nothing to send: the framers skip it too
            CSharedPacketSink* sink = viewer->mSink;
            const unsigned maxPayload = sink->MaxPayloadSize();
            const unsigned maxSize = viewer->fMaxSize;
            if (maxSize == 0) continue;  // the source would deliver nothing of it
            if (mLayout.empty() || viewer->mCutter != mCutter || maxPayload != mCutPayload || maxSize != mCutSize) {
                // The datagrams gathered point into the payloads cut before.
                batch.Flush();
                Cut(*viewer->mCutter, frame, maxPayload, maxSize);
            }
            for (const CPayloadCutter::Packet& p : mLayout)
                sink->SendShared(&mPackets[p.offset], p.payloadSize, p.marker, frame.mPresentationTime);
            batch.FlushConnections();
            if (batch.StalledConnection()) stalled.push_back(i);
        }
        batch.Flush();
    }
    // From the back, so that the indices still to come stay put.
    for (auto it = stalled.rbegin(); it != stalled.rend(); ++it) {
        CPushSource* viewer = mViewers[*it];
        Remove(*it);
        viewer->HandBack(true);
    }
}

void CLiveEdgeFanOut::HandBackAll() {
    while (!mViewers.empty()) {
        CPushSource* viewer = mViewers.back();
        Remove(mViewers.size() - 1);
        viewer->HandBack(false);
    }
}

void CLiveEdgeFanOut::Cut(
    const CPayloadCutter& cutter, const CQueuedFrame& frame, unsigned maxPayload, unsigned maxSize) {
    mCutter = &cutter;
    mCutPayload = maxPayload;
    mCutSize = maxSize;
    const size_t size = frame.mSize < maxSize ? frame.mSize : maxSize;
    cutter.Cut(frame.mData, size, frame.mFlags, maxPayload, kHeaderRoom, mPackets, mLayout);
}

}  // namespace tarpon
