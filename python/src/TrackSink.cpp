// TrackSink: a received track's frames into a FrameQueue for Python.
#include "TrackSink.h"

#include <algorithm>

#include <tarpon/HostString.h>

namespace tarpon_py {

using tarpon::ComPtr;
using tarpon::HostString;
using tarpon::Utf8FromBstr;

// Copies a track's frames from a buffer the sink owns into a FrameQueue, marked with the track's
// index, and reads a track's properties into a TrackInfo. For each frame the caller takes mBuffer
// from GetBuffer, fills it and passes it to Receive, which queues a copy, so the buffer can be
// used again at once. If the track offers no IMediaSubsessionStatus, mStatus stays null and its
// frames are never marked synchronised.
TrackSink::TrackSink(std::shared_ptr<FrameQueue> frames, int index, IMediaSubsession* track)
    : mFrames(std::move(frames)), mIndex(index), mBuffer(kFirstCapacity) {
    track->QueryInterface(IMediaSubsessionStatus::iid, mStatus.ReceiveVoid());
}

// Size and address hold only until Receive enlarges mBuffer, which may move it, so they must be
// asked for anew for each frame. After a Receive with frameSize 524288 and 100000 truncated bytes,
// the next call offers 2 * 624288 = 1248576 bytes.
HRESULT TrackSink::GetBuffer(ULONG* size, BYTE** buffer) {
    *size = ULONG(mBuffer.size());
    *buffer = mBuffer.data();
    return S_OK;
}

// Asks once per frame (until it is) whether the track is synchronised.
HRESULT TrackSink::Receive(BYTE* buffer, ULONG frameSize, ULONG numTruncatedBytes, hyper start, hyper) {
    try {
        ReceivedFrame f;
        f.track = mIndex;
        // Never copies more than the buffer lent out, even if frameSize claims more.
        f.data.assign(buffer, buffer + std::min<size_t>(frameSize, mBuffer.size()));
        // start counts units of 100 ns: 25000000 becomes 2.5 seconds.
        f.pts = double(start) / 1e7;
        f.truncated = numTruncatedBytes;
        if (!mSynchronised && mStatus) {
            VARIANT_BOOL s = VARIANT_FALSE;
            // Marshalled, so it runs at once here on the loop thread.
            mSynchronised = SUCCEEDED(mStatus->get_Synchronized(&s)) && s == VARIANT_TRUE;
        }
        f.synchronised = mSynchronised;
        mFrames->Push(std::move(f));
        // A frame that did not fit: the next ones get room for it.
        if (numTruncatedBytes != 0 && mBuffer.size() < kMostCapacity)
            mBuffer.resize(std::min(kMostCapacity, 2 * (size_t(frameSize) + numTruncatedBytes)));
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT TrackSink::OnTrackEnded(LONG reason, BSTR) {
    mFrames->EndTrack(mIndex, reason);
    return S_OK;
}

namespace {

std::string Text(IMediaSubsession* track, HRESULT (IMediaSubsession::*get)(BSTR*)) {
    HostString text;
    if (FAILED((track->*get)(text.Receive()))) return {};
    return Utf8FromBstr(text.Get());
}

}  // namespace

TrackInfo TrackInfoOf(IMediaSubsession* track) {
    TrackInfo info;
    info.medium = Text(track, &IMediaSubsession::get_MediumName);
    info.codec = Text(track, &IMediaSubsession::get_CodecName);
    ULONG value = 0;
    USHORT small = 0;
    // value and small are reused from one getter to the next, so each is read only after success;
    // a property that fails leaves its field as TrackInfo set it up.
    if (SUCCEEDED(track->get_RTPTimestampFrequency(&value))) info.clockRate = value;
    if (SUCCEEDED(track->get_NumChannels(&value))) info.channels = value;
    if (SUCCEEDED(track->get_VideoFPS(&value))) info.fps = value;
    if (SUCCEEDED(track->get_VideoWidth(&small))) info.width = small;
    if (SUCCEEDED(track->get_VideoHeight(&small))) info.height = small;
    ComPtr<IMediaSubsessionFormat> format;
    ULONG count = 0;
    if (SUCCEEDED(track->QueryInterface(IMediaSubsessionFormat::iid, format.ReceiveVoid())) &&
        format->GetPayloadFormat(nullptr, nullptr, &count) == S_OK) {
        for (ULONG i = 0; i < count; ++i) {
            HostString name, text;
            // The first parameter that can't be read ends the list; the pairs before it are kept.
            if (format->GetParameter(i, name.Receive(), text.Receive()) != S_OK) break;
            info.fmtp.emplace_back(Utf8FromBstr(name.Get()), Utf8FromBstr(text.Get()));
        }
    }
    return info;
}

}  // namespace tarpon_py
