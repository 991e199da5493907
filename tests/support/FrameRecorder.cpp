// The kit's recording callback for a playing track.
#include "support/FrameRecorder.h"

namespace tarpon_test {

// Lends the playing track one fixed buffer again and again, and turns each arriving frame into
// counts, a copy if asked for, and a wake-up for waiting threads. GetBuffer and Receive flip one
// expectation flag between them, and a call out of turn clears the alternation result for good.
// The frame list and the totals change together under one lock, which the waits and getters also
// take.
FrameRecorder::FrameRecorder(ULONG capacity, bool keepData) : mBuffer(capacity), mKeepData(keepData) {}

HRESULT FrameRecorder::GetBuffer(ULONG* size, BYTE** buffer) {
    if (mExpectReceive) mAlternated = false;
    mExpectReceive = true;
    ++mGetBufferCalls;
    *size = ULONG(mBuffer.size());
    *buffer = mBuffer.data();
    mHandedOut = mBuffer.data();
    const HRESULT hr = getBufferResult;
    // No Receive is due after a failed GetBuffer, so the next GetBuffer must not count as out of
    // turn.
    if (FAILED(hr)) mExpectReceive = false;
    if (onGetBuffer) onGetBuffer();
    return hr;
}

HRESULT FrameRecorder::Receive(BYTE* buffer, ULONG frameSize, ULONG numTruncatedBytes, hyper start, hyper end) {
    if (onFrame) onFrame(buffer, frameSize, start);
    if (!mExpectReceive) mAlternated = false;
    mExpectReceive = false;
    ++mReceiveCalls;
    {
        std::lock_guard<std::mutex> hold(mLock);
        if (mKeepData) {
            mFrames.push_back(
                Frame{Bytes(buffer, buffer + frameSize), numTruncatedBytes, start, end, buffer == mHandedOut});
        }
        mCount += 1;
        mBytes += frameSize;
        if (numTruncatedBytes != 0) mTruncated += 1;
    }
    mChanged.notify_all();
    // Runs with mLock released: the mutex is not recursive, and the hook may call Count or Frames.
    if (onReceive) onReceive();
    return receiveResult;
}

bool FrameRecorder::WaitFor(const std::function<bool(size_t, uint64_t)>& pred, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> hold(mLock);
    // pred runs with mLock held, so it must use its arguments and not the locking getters.
    return mChanged.wait_for(hold, timeout, [&] { return pred(mCount, mBytes); });
}

bool FrameRecorder::WaitForFrames(size_t count, std::chrono::milliseconds timeout) {
    return WaitFor([count](size_t frames, uint64_t) { return frames >= count; }, timeout);
}

std::vector<FrameRecorder::Frame> FrameRecorder::Frames() const {
    std::lock_guard<std::mutex> hold(mLock);
    return mFrames;
}

size_t FrameRecorder::Count() const {
    std::lock_guard<std::mutex> hold(mLock);
    return mCount;
}

uint64_t FrameRecorder::ByteCount() const {
    std::lock_guard<std::mutex> hold(mLock);
    return mBytes;
}

size_t FrameRecorder::TruncatedFrames() const {
    std::lock_guard<std::mutex> hold(mLock);
    return mTruncated;
}

}  // namespace tarpon_test
