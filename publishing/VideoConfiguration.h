// CVideoConfiguration: the newest decoder configuration seen on a video
// track (H.264 sequence and picture parameter sets, or an MPEG-4 Visual
// configuration header), from which the track's SDP announces
// sprop-parameter-sets or config=, and a generation number that changes
// whenever it does, so that a description built from older sets is rebuilt.
//
// Owned by the track (CServerMediaSubsession).  Updated by AddFrame on host
// threads, read by the track kinds' SDP code on the loop thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace tarpon {

class CVideoConfiguration {
public:
    struct Snapshot {
        std::vector<uint8_t> sps;     // H.264 SPS NAL unit, without start code; empty until seen
        std::vector<uint8_t> pps;     // H.264 PPS NAL unit, likewise
        std::vector<uint8_t> header;  // MPEG-4 Visual VOS/VOL header; empty until seen
        uint64_t generation = 0;      // 0 until anything was seen
    };

    // Each records the bytes when they differ from those held (a host that
    // repeats its sets before every keyframe changes nothing).
    void SetSps(const uint8_t* data, size_t size) { Set(mSnapshot.sps, data, size); }
    void SetPps(const uint8_t* data, size_t size) { Set(mSnapshot.pps, data, size); }
    void SetHeader(const uint8_t* data, size_t size) { Set(mSnapshot.header, data, size); }

    uint64_t Generation() const;
    Snapshot Get() const;

private:
    void Set(std::vector<uint8_t>& field, const uint8_t* data, size_t size);

    mutable std::mutex mLock;  // guards mSnapshot
    Snapshot mSnapshot;
};

}  // namespace tarpon
