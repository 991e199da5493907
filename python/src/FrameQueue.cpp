// FrameQueue: the bounded hand-off of received frames to Python.
#include "FrameQueue.h"

namespace tarpon_py {

// Passes received frames between threads through one locked deque that favours new frames over
// old. The reader sees the end once mPlaying reaches zero or Close is called, but queued frames
// come first. When full, Push removes the front frame; mBound is at least 1, so there is one to
// remove.
void FrameQueue::Push(ReceivedFrame frame) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mClosed) return;
        if (mFrames.size() >= mBound) {
            mFrames.pop_front();
            ++mDropped;
        }
        mFrames.push_back(std::move(frame));
    }
    mChanged.notify_one();
}

void FrameQueue::EndTrack(int, long reason) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mPlaying > 0) --mPlaying;
        // Keeps the first nonzero reason; a track ending with 0 leaves the place open for a later
        // one.
        if (mEndReason == 0) mEndReason = reason;
    }
    mChanged.notify_all();
}

FrameQueue::Result FrameQueue::Wait(double timeoutSeconds, ReceivedFrame* frame) {
    std::unique_lock<std::mutex> lock(mMutex);
    mChanged.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
        [this] { return !mFrames.empty() || mClosed || mPlaying == 0; });
    if (!mFrames.empty()) {
        *frame = std::move(mFrames.front());
        mFrames.pop_front();
        return Result::kFrame;
    }
    return mClosed || mPlaying == 0 ? Result::kEnded : Result::kTimeout;
}

void FrameQueue::Close() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mClosed = true;
        // Unread frames are discarded, so the next Wait returns kEnded at once.
        mFrames.clear();
    }
    mChanged.notify_all();
}

unsigned long FrameQueue::Dropped() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mDropped;
}

long FrameQueue::EndReason() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mEndReason;
}

}  // namespace tarpon_py
