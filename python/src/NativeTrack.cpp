// NativeTrack: AddFrame from Python threads onto one published track.
#include "NativeTrack.h"

#include <cmath>
#include <limits>

#include "TarponError.h"

namespace tarpon_py {

NativeTrack::NativeTrack(IServerMediaSubsession* track, bool video) : mTrack(track), mVideo(video) {}

hyper NativeTrack::OffsetFor(std::optional<double> pts) {
    if (!pts) return 0;
    if (!std::isfinite(*pts)) throw TarponError("pts must be a finite number of seconds", E_INVALIDARG);
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mAnchorMutex);
    // The first timed frame fixes the anchor that ties the caller's clock to the steady clock. The
    // mutex is needed because several audio feeders may arrive here together.
    if (!mAnchored) {
        mAnchored = true;
        mFirstPts = *pts;
        mFirstTime = now;
        return 0;
    }
    const double elapsed = std::chrono::duration<double>(now - mFirstTime).count();
    // The offset is in units of 100 ns from now. With a first pts of 10.0, a frame of pts 10.5
    // added 0.2 s later gives (0.5 - 0.2) * 1e7 = 3000000; a late frame gives a negative value.
    const double offset = ((*pts - mFirstPts) - elapsed) * 1e7;
    const double limit = double(std::numeric_limits<int64_t>::max() / 2);
    // Keeps llround within the range of its result.
    if (std::fabs(offset) > limit) throw TarponError("pts is too far from the track's first pts", E_INVALIDARG);
    return hyper(std::llround(offset));
}

void NativeTrack::AddFrame(const uint8_t* data, size_t size, std::optional<double> pts) {
    if (size > 0xFFFFFFFFull) throw TarponError("a frame holds at most 4 GiB - 1 bytes", E_INVALIDARG);
    std::shared_lock<std::shared_mutex> use(mUse);
    if (!mTrack) throw TarponError("the track's server is closed", TARPON_E_NOT_RUNNING);
    std::unique_lock<std::mutex> feed(mFeed, std::defer_lock);
    // Taken before OffsetFor, so the time spent waiting for another feeder counts as elapsed.
    if (mVideo) feed.lock();
    const hyper offset = OffsetFor(pts);
    CheckHr(mTrack->AddFrame(const_cast<BYTE*>(data), ULONG(size), nullptr, 0, offset), "AddFrame failed");
}

tagSOURCE_INFO NativeTrack::SourceInfo() {
    std::shared_lock<std::shared_mutex> use(mUse);
    if (!mTrack) throw TarponError("the track's server is closed", TARPON_E_NOT_RUNNING);
    tagSOURCE_INFO info{};
    CheckHr(mTrack->get_SourceInfo(&info), "get_SourceInfo failed");
    return info;
}

void NativeTrack::Close() {
    // The exclusive lock waits until every AddFrame and SourceInfo holding the shared one has
    // returned.
    std::unique_lock<std::shared_mutex> use(mUse);
    mTrack.Reset();
}

}  // namespace tarpon_py
