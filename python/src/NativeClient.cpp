// NativeClient: playing an RTSP session for Python, frame by frame.
#include "NativeClient.h"

#include <algorithm>
#include <cmath>

#include <tarpon/HostObject.h>
#include <tarpon/HostString.h>

#include "TarponError.h"
#include "TrackSink.h"

namespace tarpon_py {
namespace {

using tarpon::ComPtr;
using tarpon::HostString;
using tarpon::Utf8FromBstr;

}  // namespace

// The manager starts in the initialiser list and mLoopToCancel copies it, so mManager must stay
// declared before it. If a check below throws, the destructor and its Close do not run; only the
// members already built are destroyed.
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
    // Seconds become whole milliseconds, so 2.5 is sent as 2500. Zero or less skips the call and
    // leaves the client's own setting.
    if (timeoutSeconds > 0)
        CheckHr(mStatus->put_RequestTimeout(ULONG(std::lround(std::min(timeoutSeconds, 4e6) * 1000))),
            "cannot set the request timeout");
}

NativeClient::~NativeClient() { Close(); }

void NativeClient::CheckOpen() {
    if (!mManager) throw TarponError("the client is closed", TARPON_E_NOT_RUNNING);
}

// Needs mMutex held, since it reads mStatus, and throws on every path. Callers come here on
// anything but S_OK, so hr may be a success code such as S_FALSE.
void NativeClient::Fail(const std::string& what, HRESULT hr) {
    HRESULT outcome = hr;
    LONG status = 0;
    HostString reason;
    if (mStatus) mStatus->GetLastResult(&outcome, &status, reason.Receive());
    // The exception must never carry S_OK: with hr S_FALSE and a last result of S_OK the outcome
    // becomes E_FAIL.
    if (outcome == S_OK) outcome = FAILED(hr) ? hr : E_FAIL;
    // A timeout or a stop is the call's own result; the last result may be older.
    if (hr == TARPON_E_TIMEOUT || hr == TARPON_E_CANCELLED) outcome = hr;
    std::string words = Utf8FromBstr(reason.Get());
    std::string message = what + ": ";
    // An RTSP status goes before the reason, as in "DESCRIBE of ... failed: RTSP 404 Not Found".
    // Without a status the text is the reason or, failing that, words for the outcome.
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
    // Set only after success, so a failed DESCRIBE is sent again on the next call.
    mDescribed = true;
    return mSdp;
}

// The caller holds mMutex and has filled mSdp through Describe.
void NativeClient::MakeSession() {
    if (mSession) return;
    const HostString sdp(mSdp);
    CheckHr(mManager->Get()->CreateMediaSession(sdp.Get(), mSession.Receive()),
        "the session description cannot be used (a track of an unknown format?)");
    ComPtr<IEnumMediaSubsessions> it;
    CheckHr(mSession->EnumMediaSubsessions(it.Receive()), "cannot list the session's tracks");
    // The bound ends the loop even if the enumerator never reports its end.
    for (int guard = 0; guard < 1024; ++guard) {
        ComPtr<IMediaSubsession> track;
        if (it->Next(1, track.Receive(), nullptr) != S_OK) break;
        const TrackInfo info = TrackInfoOf(track.Get());
        // mTracks and mInfo grow together: Play uses one index for both.
        mTracks.push_back(track);
        mInfo.push_back(info);
    }
    if (mTracks.empty()) throw TarponError("the stream at " + mUrl + " has no tracks", E_FAIL);
}

std::vector<TrackInfo> NativeClient::Tracks() {
    // Describe takes mMutex itself and the mutex is not recursive, so it must finish before the
    // lock below. Close may run in between, hence the second CheckOpen.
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
    // Both kTcp and kHttp ask for media over the RTSP connection; only kUdp gives 0.
    const LONG overTcp = mTransport == Transport::kUdp ? 0 : 1;
    for (size_t i = 0; i < mTracks.size(); ++i) {
        IMediaSubsession* track = mTracks[i].Get();
        const HRESULT hr = mClient->SetupMediaSubsession(track, overTcp);
        if (hr != S_OK) Fail("SETUP of track " + std::to_string(i + 1) + " (" + mInfo[i].codec + ") failed", hr);
        if (mTimeout > 0) {
            ComPtr<IMediaSubsessionStatus> status;
            // A track without this interface still plays, just without a silence bound.
            if (SUCCEEDED(track->QueryInterface(IMediaSubsessionStatus::iid, status.ReceiveVoid())))
                status->put_SilenceTimeout(ULONG(std::lround(std::min(mTimeout, 4e6) * 1000)));
        }
        // Attach takes over the reference that new created. Each sink starts before PLAY is sent,
        // so it is in place when the first frames arrive.
        auto sink = ComPtr<IMediaSubsessionCB>::Attach(new TrackSink(mFrames, int(i), track));
        CheckHr(track->StartPlaying(sink.Get()), "cannot start playing track " + std::to_string(i + 1));
    }
    const HRESULT hr = mClient->PlayMediaSession(mSession.Get());
    if (hr != S_OK) Fail("PLAY of " + mUrl + " failed", hr);
}

std::shared_ptr<FrameQueue> NativeClient::Frames() {
    std::lock_guard<std::mutex> lock(mMutex);
    // Close ends the queue but keeps mFrames, so after Close this returns the ended queue instead
    // of throwing.
    if (!mFrames) throw TarponError("the client is not playing", E_UNEXPECTED);
    return mFrames;
}

// Describe and Play hold mMutex while they wait, so locking here would block until the request to
// be cancelled had ended. mLoopToCancel is const and outlives Close, which makes the unlocked read
// possible.
void NativeClient::Cancel() { mLoopToCancel->Stop(); }

void NativeClient::Close() {
    std::lock_guard<std::mutex> lock(mMutex);
    // A null mManager is the mark of a closed client, which makes a second Close, or the
    // destructor after Close, do nothing.
    if (!mManager) return;
    if (mPlaying) {
        // While the tracks still play, so an interleaved answer is heard.
        mStatus->TeardownMediaSessionAndWait(mSession.Get());
        for (auto& track : mTracks) track->StopPlaying();
        mPlaying = false;
    }
    if (mFrames) mFrames->Close();
    // Everything obtained from the manager is released before the manager stops: tracks, session,
    // status, then client.
    mTracks.clear();
    mSession.Reset();
    mStatus.Reset();
    mClient.Reset();
    mManager->Stop();
    mManager.reset();
}

}  // namespace tarpon_py
