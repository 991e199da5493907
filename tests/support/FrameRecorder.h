// FrameRecorder: the kit's host callback for a playing track.  It hands out
// one receive buffer, keeps a copy of every frame it receives (or only
// counts them, for the benchmarks), checks that GetBuffer and Receive
// alternate, and can be told what to return and what to do inside each call.
//
// The test or bench owns it (it is never deleted through Release; its count
// starts with the owner's one reference) and keeps it alive until the track
// has stopped playing or its session has been released.  The loop thread of
// the client's manager calls GetBuffer and Receive; everything else may be
// called from any thread.  Needs no test framework, so the bench programs
// share it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include <tarpon/Tarpon.h>

#include "support/Basics.h"
#include "support/HostObjects.h"

namespace tarpon_test {

class FrameRecorder : public HostObject<IMediaSubsessionCB> {
public:
    struct Frame {
        Bytes data;
        ULONG numTruncatedBytes = 0;
        hyper start = 0;
        hyper end = 0;
        bool sameBuffer = false;  // Receive got the pointer of the preceding GetBuffer
    };

    // capacity: the size of the buffer GetBuffer hands out.  keepData: keep a
    // copy of each frame (Frames), or only count frames and bytes.
    explicit FrameRecorder(ULONG capacity = 65536, bool keepData = true);
    virtual ~FrameRecorder() = default;
    FrameRecorder(const FrameRecorder&) = delete;
    FrameRecorder& operator=(const FrameRecorder&) = delete;

    HRESULT GetBuffer(ULONG* size, BYTE** buffer) override;
    HRESULT Receive(BYTE* buffer, ULONG frameSize, ULONG numTruncatedBytes, hyper start, hyper end) override;

    // What the next calls return (default S_OK).
    std::atomic<HRESULT> getBufferResult{S_OK};
    std::atomic<HRESULT> receiveResult{S_OK};
    // Set before playing; run on the loop thread.  onFrame: first inside
    // Receive, before the frame is recorded (for timing its arrival).
    // onReceive: last inside Receive, once the frame counts.  onGetBuffer:
    // inside GetBuffer, after handing out the buffer.
    std::function<void(const BYTE* data, ULONG size, hyper start)> onFrame;
    std::function<void()> onReceive;
    std::function<void()> onGetBuffer;

    // Waits (timeout at most) until pred(frames received, bytes received) holds.
    bool WaitFor(const std::function<bool(size_t, uint64_t)>& pred, std::chrono::milliseconds timeout);
    bool WaitForFrames(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::vector<Frame> Frames() const;  // empty unless keepData
    size_t Count() const;
    uint64_t ByteCount() const;
    size_t TruncatedFrames() const;
    int GetBufferCalls() const { return mGetBufferCalls; }
    int ReceiveCalls() const { return mReceiveCalls; }
    // True when every call came in the order GetBuffer, Receive, GetBuffer...
    bool Alternated() const { return mAlternated; }

private:
    std::vector<BYTE> mBuffer;  // handed out by every GetBuffer; loop thread only while playing
    const bool mKeepData;
    std::atomic<int> mGetBufferCalls{0};
    std::atomic<int> mReceiveCalls{0};
    std::atomic<bool> mAlternated{true};
    bool mExpectReceive = false;  // loop thread only
    BYTE* mHandedOut = nullptr;   // loop thread only
    mutable std::mutex mLock;     // guards mFrames and the three counts below
    std::condition_variable mChanged;
    std::vector<Frame> mFrames;
    size_t mCount = 0;
    uint64_t mBytes = 0;
    size_t mTruncated = 0;
};

}  // namespace tarpon_test
