// FrameQueue: received frames handed from the library's loop thread (Push,
// a short locked append) to the Python thread that iterates a tarpon.Client
// (Wait).  Bounded: when the reader falls behind, the oldest frame is
// dropped and counted, so the loop thread never waits for Python.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace tarpon_py {

struct ReceivedFrame {
    int track = 0;
    std::vector<unsigned char> data;
    double pts = 0;  // seconds since 1970
    bool synchronised = false;
    unsigned long truncated = 0;  // bytes the frame lost (it did not fit)
};

class FrameQueue {
public:
    enum class Result { kFrame, kTimeout, kEnded };

    FrameQueue(size_t bound, int tracks) : mBound(bound == 0 ? 1 : bound), mPlaying(tracks) {}
    // Loop thread.
    void Push(ReceivedFrame frame);
    // Loop thread: a track ended (once per track).
    void EndTrack(int track, long reason);
    // The reader: waits at most timeoutSeconds; kEnded once every track
    // ended (or the queue was closed) and every frame was read.
    Result Wait(double timeoutSeconds, ReceivedFrame* frame);
    // Ends the iteration from the host side (close of the client).
    void Close();
    unsigned long Dropped();
    // The first reason a track ended for, 0 when none has.
    long EndReason();

private:
    const size_t mBound;
    std::mutex mMutex;  // guards everything below
    std::condition_variable mChanged;
    std::deque<ReceivedFrame> mFrames;
    int mPlaying;
    bool mClosed = false;
    unsigned long mDropped = 0;
    long mEndReason = 0;
};

}  // namespace tarpon_py
