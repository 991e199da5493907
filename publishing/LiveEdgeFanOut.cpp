// The caught-up viewers of an H.264 track: each frame read and cut once, sent to all in one batch.
#include "publishing/LiveEdgeFanOut.h"

#include <cstring>

#include "live555/SendBatch.h"
#include "publishing/FrameQueue.h"
#include "publishing/MyH264VideoRTPSink.h"
#include "publishing/PushSource.h"

namespace tarpon {

namespace {

constexpr unsigned kHeaderRoom = CMyH264VideoRTPSink::kHeaderSize;
constexpr uint8_t kFuA = 28;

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
    const bool endsPicture = (frame.mFlags & CQueuedFrame::kEndsAccessUnit) != 0;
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
            if (frame.mSize == 0) continue;  // no NAL unit: the framer skips it too
            CMyH264VideoRTPSink* sink = viewer->mSink;
            const unsigned maxPayload = sink->MaxPayloadSize();
            const unsigned maxSize = viewer->fMaxSize;
            if (mLayout.empty() || maxPayload != mCutPayload || maxSize != mCutSize) {
                // The datagrams gathered point into the payloads cut before.
                batch.Flush();
                Cut(frame, maxPayload, maxSize);
            }
            for (const Packet& p : mLayout)
                sink->SendShared(&mPackets[p.offset], p.payloadSize, endsPicture && p.last, frame.mPresentationTime);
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

void CLiveEdgeFanOut::Cut(const CQueuedFrame& frame, unsigned maxPayload, unsigned maxSize) {
    mCutPayload = maxPayload;
    mCutSize = maxSize;
    mLayout.clear();
    const uint8_t* nal = frame.mData;
    const size_t size = frame.mSize < maxSize ? frame.mSize : maxSize;
    if (size <= maxPayload) {
        mPackets.resize(kHeaderRoom + size);
        std::memcpy(mPackets.data() + kHeaderRoom, nal, size);
        mLayout.push_back({0, unsigned(size), true});
        return;
    }
    // FU-A, as the library's fragmenter makes it: each fragment carries the
    // FU indicator and header, then the next bytes after the NAL header.
    const size_t chunk = maxPayload - 2;
    const size_t fragments = (size - 1 + chunk - 1) / chunk;
    mPackets.resize(fragments * (kHeaderRoom + maxPayload));
    size_t from = 1, offset = 0;
    for (size_t f = 0; f < fragments; ++f) {
        const size_t length = size - from < chunk ? size - from : chunk;
        uint8_t* payload = mPackets.data() + offset + kHeaderRoom;
        payload[0] = uint8_t((nal[0] & 0xE0) | kFuA);
        payload[1] = uint8_t((nal[0] & 0x1F) | (f == 0 ? 0x80 : 0) | (f + 1 == fragments ? 0x40 : 0));
        std::memcpy(payload + 2, nal + from, length);
        mLayout.push_back({offset, unsigned(length + 2), f + 1 == fragments});
        from += length;
        offset += kHeaderRoom + maxPayload;
    }
}

}  // namespace tarpon
