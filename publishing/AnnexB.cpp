// AnnexB: the NAL units of an Annex B buffer.
#include "publishing/AnnexB.h"

namespace tarpon {

namespace {

// Length of the start code at p (3 or 4), or 0 when there is none.
size_t StartCodeAt(const uint8_t* p, size_t left) {
    if (left >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) return 3;
    if (left >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) return 4;
    return 0;
}

}  // namespace

bool AnnexB::StartsWithStartCode(const uint8_t* data, size_t size) {
    return data != nullptr && StartCodeAt(data, size) != 0;
}

std::vector<AnnexB::Unit> AnnexB::Split(const uint8_t* data, size_t size) {
    std::vector<Unit> units;
    if (data == nullptr || size == 0) return units;
    if (!StartsWithStartCode(data, size)) {
        units.push_back({data, size});
        return units;
    }
    // A unit runs from after one start code to the next 00 00 01; the zero
    // bytes before that (trailing_zero_8bits, or the first byte of a 4-byte
    // start code) are not part of it, since no NAL unit ends in a zero byte.
    size_t begin = StartCodeAt(data, size);
    size_t i = begin;
    auto finish = [&](size_t end) {
        while (end > begin && data[end - 1] == 0) --end;
        if (end > begin) units.push_back({data + begin, end - begin});
    };
    while (i + 2 < size) {
        if (data[i + 2] > 1) {
            i += 3;  // no start code can begin at i, i + 1 or i + 2
        } else if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            finish(i);
            begin = i + 3;
            i = begin;
        } else {
            ++i;
        }
    }
    finish(size);
    return units;
}

}  // namespace tarpon
