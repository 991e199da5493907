// Pieces for the tests of pushed streams: a host push callback that records
// the announces and plays every announced track, and an H.264 clip whose
// pictures each carry their number in an SEI message, so that a test sees
// which pictures arrived.  Used from the test's thread, apart from the
// callback's methods, which the server's loop thread calls.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <tarpon/ComPtr.h>
#include <tarpon/Tarpon.h>

#include "support/Files.h"
#include "support/FrameRecorder.h"
#include "support/HostObjects.h"

namespace tarpon_test {

// Records each announce and, unless told otherwise, plays every track.
class PushRecorder : public HostObject<IServerPushCB> {
public:
    struct Announce {
        std::string name, user, address;
        std::vector<std::string> tracks;  // "video/H264", ...
    };
    struct PlayedTrack {
        std::string kind;
        std::unique_ptr<FrameRecorder> callback;
    };

    // What OnAnnounce answers (after recording).
    std::atomic<HRESULT> answer{S_OK};
    std::atomic<bool> play{true};

    HRESULT OnAnnounce(BSTR streamName, BSTR userName, BSTR address, IMediaSession* session) override;
    HRESULT OnPushEnded(BSTR streamName, LONG reason) override;

    std::vector<Announce> Announces() const;
    std::vector<LONG> Ends() const;
    // The played track of a kind ("video/H264"), or null.
    FrameRecorder* Track(const std::string& kind) const;
    // Stops every played track of pushes under way (before the test releases
    // the sessions).
    void StopAll();

private:
    mutable std::mutex mLock;  // guards everything below
    std::vector<Announce> mAnnounces;
    std::vector<LONG> mEnds;
    std::vector<PlayedTrack> mPlayed;
    // The tracks of pushes under way, by stream name (an ended push's tracks
    // are detached: nothing to stop).
    std::vector<std::pair<std::string, tarpon::ComPtr<IMediaSubsession>>> mTracks;
    std::vector<tarpon::ComPtr<IMediaSession>> mSessions;
};

// Writes numbered.h264 in dir: frames pictures of 320x240 H.264 at 25 fps,
// each access unit led by an SEI message with its number; "" when ffmpeg failed.
std::string MakeNumberedH264(const TempDir& dir, int frames);
// The number an SEI NAL unit of that clip carries, or -1.
int PictureNumber(const std::vector<BYTE>& unit);

}  // namespace tarpon_test
