// NativeTrack: one published track as Python feeds it.  Made by
// NativeServer::Publish on a Python thread; AddFrame runs on any Python
// thread with the GIL released.  Video tracks take one feeder at a time (the
// library's rule for H.264), audio tracks any number at once.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include <tarpon/ComPtr.h>
#include <tarpon/Tarpon.h>

namespace tarpon_py {

class NativeTrack {
public:
    // Takes its own reference to track.
    NativeTrack(IServerMediaSubsession* track, bool video);
    // Copies size bytes into a new frame of the track.  pts: the frame's time
    // in seconds on the caller's own clock; the first timed frame is sent now,
    // later ones that much later or earlier.  Throws TarponError.
    void AddFrame(const uint8_t* data, size_t size, std::optional<double> pts);
    tagSOURCE_INFO SourceInfo();
    // Drops the track: later calls fail.  Waits for calls under way.
    void Close();

private:
    hyper OffsetFor(std::optional<double> pts);

    std::shared_mutex mUse;  // guards mTrack: AddFrame shares it, Close takes it alone
    tarpon::ComPtr<IServerMediaSubsession> mTrack;
    const bool mVideo;
    std::mutex mFeed;         // held by the one feeder of a video track
    std::mutex mAnchorMutex;  // guards mAnchored, mFirstPts, mFirstTime
    bool mAnchored = false;
    double mFirstPts = 0;
    std::chrono::steady_clock::time_point mFirstTime;
};

}  // namespace tarpon_py
