// TrackSink: the IMediaSubsessionCB through which a received track's frames
// reach Python: it copies each frame out of its buffer into a FrameQueue,
// with whether RTCP has synchronised the track, and tells the queue when the
// track ends.  Made by NativeClient for each played track and by the push
// host for each track of a pushed stream; the library calls it on the loop
// thread.  Also TrackInfoOf, a track's properties as Python sees them.
#pragma once

#include <memory>
#include <vector>

#include <tarpon/ComPtr.h>
#include <tarpon/HostObject.h>
#include <tarpon/Tarpon.h>

#include "FrameQueue.h"
#include "NativeClient.h"

namespace tarpon_py {

class TrackSink : public tarpon::HostObject<IMediaSubsessionCB, IMediaSubsessionEndCB> {
public:
    // track is borrowed; the sink keeps its own reference to the track's
    // IMediaSubsessionStatus, released with the sink after StopPlaying.
    TrackSink(std::shared_ptr<FrameQueue> frames, int index, IMediaSubsession* track);

    HRESULT GetBuffer(ULONG* size, BYTE** buffer) override;
    HRESULT Receive(BYTE* buffer, ULONG frameSize, ULONG numTruncatedBytes, hyper start, hyper) override;
    HRESULT OnTrackEnded(LONG reason, BSTR) override;

private:
    static constexpr size_t kFirstCapacity = 512 * 1024;
    static constexpr size_t kMostCapacity = 64 * 1024 * 1024;
    std::shared_ptr<FrameQueue> mFrames;
    const int mIndex;
    std::vector<BYTE> mBuffer;  // the loop thread's alone
    tarpon::ComPtr<IMediaSubsessionStatus> mStatus;
    bool mSynchronised = false;
};

// The medium, codec, clock and picture of a track (borrowed), from its
// properties (marshalled calls).
TrackInfo TrackInfoOf(IMediaSubsession* track);

}  // namespace tarpon_py
