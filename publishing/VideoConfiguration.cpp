// CVideoConfiguration: the newest parameter sets or configuration header of a video track.
#include "publishing/VideoConfiguration.h"

#include <algorithm>

namespace tarpon {

void CVideoConfiguration::Set(size_t slot, const uint8_t* data, size_t size) {
    if (slot >= kMaxSlots) return;
    std::lock_guard<std::mutex> lock(mLock);
    std::vector<uint8_t>& field = mSnapshot.slots[slot];
    // Sizes are compared first because std::equal reads field.size() bytes from data; size 0 on an
    // unseen slot also matches, leaving generation at 0.
    if (field.size() == size && std::equal(field.begin(), field.end(), data)) return;
    field.assign(data, data + size);
    ++mSnapshot.generation;
}

uint64_t CVideoConfiguration::Generation() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mSnapshot.generation;
}

CVideoConfiguration::Snapshot CVideoConfiguration::Get() const {
    std::lock_guard<std::mutex> lock(mLock);
    // Copied under the lock, so the bytes and generation match, which separate Generation() and
    // Get() calls cannot ensure.
    return mSnapshot;
}

}  // namespace tarpon
