// CVideoConfiguration: the newest decoder configuration seen on a video
// track, in the slots its kind names (H.264: SPS and PPS; H.265: VPS, SPS
// and PPS; MPEG-4 Visual: the configuration header), from which the track's
// SDP announces its sprop sets or config=, and a generation number that
// changes whenever any slot does, so that a description built from older
// sets is rebuilt.
//
// Owned by the video kind (CVideoTrackKind).  Updated by AddFrame on host
// threads, read by the kind's SDP code on the loop thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace tarpon {

class CVideoConfiguration {
public:
    static constexpr size_t kMaxSlots = 4;

    struct Snapshot {
        std::vector<uint8_t> slots[kMaxSlots];  // each empty until seen
        uint64_t generation = 0;                // 0 until anything was seen
    };

    // Records the bytes in slot (below kMaxSlots) when they differ from those
    // held (a host that repeats its sets before every keyframe changes
    // nothing).
    void Set(size_t slot, const uint8_t* data, size_t size);

    uint64_t Generation() const;
    Snapshot Get() const;

private:
    mutable std::mutex mLock;  // guards mSnapshot
    Snapshot mSnapshot;
};

}  // namespace tarpon
