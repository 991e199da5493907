// PushHost: pushed streams accepted for Python, their tracks played into queues.
#include "PushHost.h"

#include <chrono>

#include <tarpon/HostString.h>

#include "TrackSink.h"

namespace tarpon_py {

using tarpon::ComPtr;
using tarpon::Utf8FromBstr;

// Carries pushed streams from the thread that announces them to the thread that calls Next.
// OnAnnounce lists a push's tracks, starts a sink for each into one shared FrameQueue, then files
// the push twice under mMutex: in mHeld by name, for SessionOf, Forget and OnPushEnded, and in
// mWaiting, in order of arrival, for Next. Whoever ends a push first moves its entry out of mHeld
// under the lock and only then stops tracks or closes the queue. mClosed is never reset, so after
// Close new pushes are refused and Next returns nothing.
HRESULT PushHost::OnAnnounce(BSTR streamName, BSTR userName, BSTR address, IMediaSession* session) {
    try {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // Refuses before any work is done on the push: with 64 already waiting, the 65th ends
            // here. The lock is given up again because the session calls below must run without
            // it.
            if (mClosed || mWaiting.size() >= kBound) return E_ACCESSDENIED;
        }
        PushedStream pushed{Utf8FromBstr(streamName), Utf8FromBstr(userName), Utf8FromBstr(address), {}, nullptr};
        Held held;
        held.session = ComPtr<IMediaSession>(session);
        ComPtr<IEnumMediaSubsessions> it;
        if (FAILED(session->EnumMediaSubsessions(it.Receive()))) return E_FAIL;
        for (int guard = 0; guard < 1024; ++guard) {
            ComPtr<IMediaSubsession> track;
            if (it->Next(1, track.Receive(), nullptr) != S_OK) break;
            pushed.tracks.push_back(TrackInfoOf(track.Get()));
            held.tracks.push_back(track);
        }
        // The queue is told its number of tracks, so the enumeration has to be complete first. The
        // index given to each sink is also the track's place in pushed.tracks.
        pushed.frames = std::make_shared<FrameQueue>(mQueueFrames, int(held.tracks.size()));
        held.frames = pushed.frames;
        for (size_t i = 0; i < held.tracks.size(); ++i) {
            auto sink = ComPtr<IMediaSubsessionCB>::Attach(new TrackSink(pushed.frames, int(i), held.tracks[i].Get()));
            if (FAILED(held.tracks[i]->StartPlaying(sink.Get()))) return E_FAIL;
        }
        std::lock_guard<std::mutex> lock(mMutex);
        // Close may have run while the tracks were being started, and its swap would have missed
        // this push. The test therefore shares one lock with the two insertions.
        if (mClosed) return E_ACCESSDENIED;
        mHeld[pushed.name] = std::move(held);
        mWaiting.push_back(std::move(pushed));
        mChanged.notify_all();
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    return TARPON_S_PUSH_DEFERRED;
}

ComPtr<IMediaSession> PushHost::SessionOf(const std::string& name) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto found = mHeld.find(name);
    return found != mHeld.end() ? found->second.session : ComPtr<IMediaSession>();
}

void PushHost::Forget(const std::string& name) {
    Held forgotten;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        auto found = mHeld.find(name);
        if (found == mHeld.end()) return;
        // forgotten is declared outside the locked block, so the references it takes over are
        // released after the mutex is.
        forgotten = std::move(found->second);
        mHeld.erase(found);
    }
    for (auto& track : forgotten.tracks) track->StopPlaying();
    if (forgotten.frames) forgotten.frames->Close();
}

HRESULT PushHost::OnPushEnded(BSTR streamName, LONG) {
    Held ended;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        auto found = mHeld.find(Utf8FromBstr(streamName));
        if (found == mHeld.end()) return S_OK;
        ended = std::move(found->second);
        mHeld.erase(found);
    }
    // The tracks told their sinks the end already; a reader still waiting
    // learns it here too, and the session goes outside the lock.
    if (ended.frames) ended.frames->Close();
    return S_OK;
}

std::optional<PushedStream> PushHost::Next(double timeoutSeconds) {
    std::unique_lock<std::mutex> lock(mMutex);
    mChanged.wait_for(
        lock, std::chrono::duration<double>(timeoutSeconds), [&] { return mClosed || !mWaiting.empty(); });
    // Being closed wins over pushes still waiting. The predicate is tested before any wait, so a
    // timeout of 0 just polls.
    if (mClosed || mWaiting.empty()) return std::nullopt;
    PushedStream next = std::move(mWaiting.front());
    mWaiting.pop_front();
    return next;
}

bool PushHost::Closed() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mClosed;
}

void PushHost::Close() {
    std::map<std::string, Held> held;
    std::deque<PushedStream> waiting;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mClosed = true;
        held.swap(mHeld);
        waiting.swap(mWaiting);
        mChanged.notify_all();
    }
    for (auto& [name, h] : held) {
        for (auto& track : h.tracks) track->StopPlaying();
        if (h.frames) h.frames->Close();
    }
    // No null test is needed: OnAnnounce sets frames before it queues a push.
    for (PushedStream& p : waiting) p.frames->Close();
}

}  // namespace tarpon_py
