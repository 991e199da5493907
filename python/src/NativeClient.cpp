// NativeClient: playing an RTSP session for Python, frame by frame.
#include "NativeClient.h"

#include <algorithm>
#include <cmath>

#include <tarpon/HostObject.h>
#include <tarpon/HostString.h>

#include "TarponError.h"

namespace tarpon_py {
namespace {

using tarpon::ComPtr;
using tarpon::HostString;
using tarpon::Utf8FromBstr;

// Runs on the loop thread: copies each frame out of its buffer, asks once per
// frame (until it is) whether the track is synchronised, and queues it.
class TrackSink : public tarpon::HostObject<IMediaSubsessionCB, IMediaSubsessionEndCB> {
public:
    // track is borrowed; the sink keeps its own reference to the track's
    // IMediaSubsessionStatus, released with the sink after StopPlaying.
    TrackSink(std::shared_ptr<FrameQueue> frames, int index, IMediaSubsession* track)
        : mFrames(std::move(frames)), mIndex(index), mBuffer(kFirstCapacity) {
        track->QueryInterface(IMediaSubsessionStatus::iid, mStatus.ReceiveVoid());
    }

    HRESULT GetBuffer(ULONG* size, BYTE** buffer) override {
        *size = ULONG(mBuffer.size());
        *buffer = mBuffer.data();
        return S_OK;
    }
    HRESULT Receive(BYTE* buffer, ULONG frameSize, ULONG numTruncatedBytes, hyper start, hyper) override {
        try {
            ReceivedFrame f;
            f.track = mIndex;
            f.data.assign(buffer, buffer + std::min<size_t>(frameSize, mBuffer.size()));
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
    HRESULT OnTrackEnded(LONG reason, BSTR) override {
        mFrames->EndTrack(mIndex, reason);
        return S_OK;
    }

private:
    static constexpr size_t kFirstCapacity = 512 * 1024;
    static constexpr size_t kMostCapacity = 64 * 1024 * 1024;
    std::shared_ptr<FrameQueue> mFrames;
    const int mIndex;
    std::vector<BYTE> mBuffer;  // the loop thread's alone
    ComPtr<IMediaSubsessionStatus> mStatus;
    bool mSynchronised = false;
};

std::string Text(IMediaSubsession* track, HRESULT (IMediaSubsession::*get)(BSTR*)) {
    HostString text;
    if (FAILED((track->*get)(text.Receive()))) return {};
    return Utf8FromBstr(text.Get());
}

}  // namespace

NativeClient::NativeClient(
    const std::string& url, const std::string& name, Transport transport, double timeoutSeconds, size_t queueFrames)
    : mUrl(url),
      mTransport(transport),
      mTimeout(timeoutSeconds),
      mQueueFrames(queueFrames),
      mManager(ManagerHandle::Start()),
      mLoopToCancel(mManager) {
    const HostString clientName(name);
    CheckHr(mManager->Get()->CreateClient(clientName.Get(), transport == Transport::kHttp ? 1 : 0, mClient.Receive()),
        "cannot create an RTSP client");
    CheckHr(mClient->QueryInterface(IClientStatus::iid, mStatus.ReceiveVoid()), "the client has no status");
    if (timeoutSeconds > 0)
        CheckHr(mStatus->put_RequestTimeout(ULONG(std::lround(std::min(timeoutSeconds, 4e6) * 1000))),
            "cannot set the request timeout");
}

NativeClient::~NativeClient() { Close(); }

void NativeClient::CheckOpen() {
    if (!mManager) throw TarponError("the client is closed", TARPON_E_NOT_RUNNING);
}

void NativeClient::Fail(const std::string& what, HRESULT hr) {
    HRESULT outcome = hr;
    LONG status = 0;
    HostString reason;
    if (mStatus) mStatus->GetLastResult(&outcome, &status, reason.Receive());
    if (outcome == S_OK) outcome = FAILED(hr) ? hr : E_FAIL;
    // A timeout or a stop is the call's own result; the last result may be older.
    if (hr == TARPON_E_TIMEOUT || hr == TARPON_E_CANCELLED) outcome = hr;
    std::string words = Utf8FromBstr(reason.Get());
    std::string message = what + ": ";
    if (status != 0) {
        message += "RTSP " + std::to_string(status) + (words.empty() ? "" : " " + words);
    } else {
        message += words.empty() ? ErrorWords(outcome) : words;
    }
    throw TarponError(message, outcome, status, words);
}

std::string NativeClient::Describe() {
    std::lock_guard<std::mutex> lock(mMutex);
    CheckOpen();
    if (mDescribed) return mSdp;
    const HostString url(mUrl);
    HostString sdp;
    const HRESULT hr = mClient->Describe(url.Get(), sdp.Receive());
    if (hr != S_OK) Fail("DESCRIBE of " + mUrl + " failed", hr);
    mSdp = Utf8FromBstr(sdp.Get());
    mDescribed = true;
    return mSdp;
}

void NativeClient::MakeSession() {
    if (mSession) return;
    const HostString sdp(mSdp);
    CheckHr(mManager->Get()->CreateMediaSession(sdp.Get(), mSession.Receive()),
        "the session description cannot be used (a track of an unknown format?)");
    ComPtr<IEnumMediaSubsessions> it;
    CheckHr(mSession->EnumMediaSubsessions(it.Receive()), "cannot list the session's tracks");
    for (int guard = 0; guard < 1024; ++guard) {
        ComPtr<IMediaSubsession> track;
        if (it->Next(1, track.Receive(), nullptr) != S_OK) break;
        TrackInfo info;
        info.medium = Text(track.Get(), &IMediaSubsession::get_MediumName);
        info.codec = Text(track.Get(), &IMediaSubsession::get_CodecName);
        ULONG value = 0;
        USHORT small = 0;
        if (SUCCEEDED(track->get_RTPTimestampFrequency(&value))) info.clockRate = value;
        if (SUCCEEDED(track->get_NumChannels(&value))) info.channels = value;
        if (SUCCEEDED(track->get_VideoFPS(&value))) info.fps = value;
        if (SUCCEEDED(track->get_VideoWidth(&small))) info.width = small;
        if (SUCCEEDED(track->get_VideoHeight(&small))) info.height = small;
        mTracks.push_back(track);
        mInfo.push_back(info);
    }
    if (mTracks.empty()) throw TarponError("the stream at " + mUrl + " has no tracks", E_FAIL);
}

std::vector<TrackInfo> NativeClient::Tracks() {
    Describe();
    std::lock_guard<std::mutex> lock(mMutex);
    CheckOpen();
    MakeSession();
    return mInfo;
}

void NativeClient::Play() {
    Tracks();
    std::lock_guard<std::mutex> lock(mMutex);
    CheckOpen();
    if (mPlaying) return;
    mFrames = std::make_shared<FrameQueue>(mQueueFrames, int(mTracks.size()));
    mPlaying = true;  // from here Close stops whatever tracks started
    const LONG overTcp = mTransport == Transport::kUdp ? 0 : 1;
    for (size_t i = 0; i < mTracks.size(); ++i) {
        IMediaSubsession* track = mTracks[i].Get();
        const HRESULT hr = mClient->SetupMediaSubsession(track, overTcp);
        if (hr != S_OK) Fail("SETUP of track " + std::to_string(i + 1) + " (" + mInfo[i].codec + ") failed", hr);
        if (mTimeout > 0) {
            ComPtr<IMediaSubsessionStatus> status;
            if (SUCCEEDED(track->QueryInterface(IMediaSubsessionStatus::iid, status.ReceiveVoid())))
                status->put_SilenceTimeout(ULONG(std::lround(std::min(mTimeout, 4e6) * 1000)));
        }
        auto sink = ComPtr<IMediaSubsessionCB>::Attach(new TrackSink(mFrames, int(i), track));
        CheckHr(track->StartPlaying(sink.Get()), "cannot start playing track " + std::to_string(i + 1));
    }
    const HRESULT hr = mClient->PlayMediaSession(mSession.Get());
    if (hr != S_OK) Fail("PLAY of " + mUrl + " failed", hr);
}

std::shared_ptr<FrameQueue> NativeClient::Frames() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mFrames) throw TarponError("the client is not playing", E_UNEXPECTED);
    return mFrames;
}

void NativeClient::Cancel() { mLoopToCancel->Stop(); }

void NativeClient::Close() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mManager) return;
    if (mPlaying) {
        // While the tracks still play, so an interleaved answer is heard.
        mStatus->TeardownMediaSessionAndWait(mSession.Get());
        for (auto& track : mTracks) track->StopPlaying();
        mPlaying = false;
    }
    if (mFrames) mFrames->Close();
    mTracks.clear();
    mSession.Reset();
    mStatus.Reset();
    mClient.Reset();
    mManager->Stop();
    mManager.reset();
}

}  // namespace tarpon_py
