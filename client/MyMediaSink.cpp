/*
 * Pulls frames from a track's source into host buffers, one at a time. continuePlaying gets a
 * buffer from the host and requests a frame; its arrival leads to Receive and then to
 * continuePlaying again. Both host calls are counted in mCallbackDepth, so a Close made inside one
 * only marks the sink, and FinishCallback deletes it later.
 */
#include "MyMediaSink.h"

#include <new>

#include "../core/ComError.h"
#include "../core/DebugPrintf.h"

namespace tarpon {

namespace {
constexpr char kSourceFile[] = "MyMediaSink";
}

hyper PresentationTime100ns(const struct timeval& presentationTime) {
    // Signed 64-bit arithmetic throughout.  The seconds are taken whole: cut
    // to 32 bits, every time from 2038 on would come out negative.
    const int64_t seconds = static_cast<int64_t>(presentationTime.tv_sec);
    const int64_t microseconds = static_cast<int32_t>(presentationTime.tv_usec);
    // 1 s and 500000 us give 1500000 us, hence 15000000 units.
    return (seconds * 1000000 + microseconds) * 10;
}

CMyMediaSink* CMyMediaSink::createNew(UsageEnvironment& env, IMediaSubsessionCB* callback) {
    return new (std::nothrow) CMyMediaSink(env, callback);
}

CMyMediaSink::CMyMediaSink(UsageEnvironment& env, IMediaSubsessionCB* callback)
    : MediaSink(env), mCallback(callback) {}

CMyMediaSink::~CMyMediaSink() = default;

void CMyMediaSink::Close(CMyMediaSink* sink) {
    if (sink == nullptr) return;
    // Stopping first detaches the source, so no frame arrives while deletion is deferred.
    sink->stopPlaying();
    if (sink->mCallbackDepth > 0) {
        sink->mClosePending = true;
        return;
    }
    Medium::close(sink);
}

bool CMyMediaSink::FinishCallback() {
    --mCallbackDepth;
    if (!mClosePending) return false;
    // With two callbacks nested, the inner return brings the depth to 1 and only reports true; the
    // outer one reaches 0 and deletes. After true, callers must not touch any member.
    if (mCallbackDepth == 0) Medium::close(this);
    return true;
}

Boolean CMyMediaSink::continuePlaying() {
    if (fSource == nullptr) return False;
    try {
        HRESULT hr = E_POINTER;
        if (mCallback) {
            ++mCallbackDepth;
            hr = mCallback->GetBuffer(&mBufferSize, &mBuffer);
            if (FinishCallback()) return True;
            // A failure is logged and no frame requested, which ends the chain although True is
            // returned.
            CHECK_HR(hr);
        } else {
            throw ComError(hr);
        }
        // A frame already buffered can be delivered inside this call, so the sink may be gone when
        // it returns.
        fSource->getNextFrame(mBuffer, mBufferSize, &AfterGettingFrame, this, &MediaSink::onSourceClosure, this);
    } catch (const ComError& e) {
        DebugPrintf("CMyMediaSink::continuePlaying COM error: hr=0x%x\n", unsigned(e.Hr()));
    }
    return True;
}

void CMyMediaSink::AfterGettingFrame(void* clientData, unsigned frameSize, unsigned numTruncatedBytes,
                                     struct timeval presentationTime, unsigned durationInMicroseconds) {
    static_cast<CMyMediaSink*>(clientData)
        ->AfterGettingFrame1(frameSize, numTruncatedBytes, presentationTime, durationInMicroseconds);
}

void CMyMediaSink::AfterGettingFrame1(unsigned frameSize, unsigned numTruncatedBytes,
                                      struct timeval presentationTime, unsigned durationInMicroseconds) {
    const hyper start = PresentationTime100ns(presentationTime);
    // Microseconds to 100 ns units: 40000 us adds 400000.
    const hyper end = start + static_cast<hyper>(durationInMicroseconds) * 10;
    try {
        HRESULT hr = E_POINTER;
        if (!mCallback) throw ComError(hr);
        ++mCallbackDepth;
        hr = mCallback->Receive(mBuffer, frameSize, numTruncatedBytes, start, end);
        // Comes before the check of hr, since the host may have closed the sink during Receive.
        if (FinishCallback()) return;
        CHECK_HR(hr);
    } catch (const ComError& e) {
        DebugPrintf("CMyMediaSink::afterGettingFrame COM error: hr=0x%x\n", unsigned(e.Hr()));
        return;
    }
    continuePlaying();
}

}  // namespace tarpon
