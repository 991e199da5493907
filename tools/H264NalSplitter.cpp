#include "H264NalSplitter.h"

namespace tarpon_tools {
namespace {

constexpr uint8_t kNalSps = 7;
constexpr uint8_t kNalPps = 8;

// Position of the next 00 00 01 at or after from, or size when there is none.
size_t FindStartCode(const uint8_t* data, size_t size, size_t from) {
    for (size_t i = from; i + 3 <= size; ++i) {
        if (data[i + 2] > 1) {
            i += 2;  // none of the three bytes can begin a start code that ends before i + 3
            continue;
        }
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) return i;
    }
    return size;
}

}  // namespace

void H264NalSplitter::SplitAnnexB(const uint8_t* data, size_t size, std::vector<NalSpan>& out) {
    size_t sc = FindStartCode(data, size, 0);
    if (sc == size) {
        if (size != 0) out.push_back({data, size});
        return;
    }
    while (sc < size) {
        const size_t begin = sc + 3;
        const size_t next = FindStartCode(data, size, begin);
        size_t end = next;
        // Zero bytes before a start code are its leading zero_byte or
        // trailing_zero_8bits, never part of the NAL unit, whose last byte
        // holds the RBSP stop bit.
        while (end > begin && data[end - 1] == 0) --end;
        if (end > begin) out.push_back({data + begin, end - begin});
        sc = next;
    }
}

bool H264NalSplitter::SplitLengthPrefixed(const uint8_t* data, size_t size, unsigned lengthSize,
                                          std::vector<NalSpan>& out) {
    size_t pos = 0;
    while (pos < size) {
        if (size - pos < lengthSize) return false;
        size_t len = 0;
        for (unsigned k = 0; k < lengthSize; ++k) len = (len << 8) | data[pos + k];
        pos += lengthSize;
        if (len > size - pos) return false;
        if (len != 0) out.push_back({data + pos, len});
        pos += len;
    }
    return true;
}

bool H264NalSplitter::Configure(const uint8_t* extradata, size_t size, std::string& error) {
    mLengthSize = 0;
    mParameterSets.clear();
    if (extradata == nullptr || size == 0) return true;

    std::vector<NalSpan> units;
    if (extradata[0] == 1) {
        // avcC: version, profile, compatibility, level, 6 bits + lengthSizeMinusOne,
        // 3 bits + numOfSPS, then 16-bit lengths and units; numOfPPS and PPS follow.
        if (size < 7) {
            error = "the H.264 configuration record (avcC) is too short";
            return false;
        }
        mLengthSize = (extradata[4] & 3u) + 1;
        if (mLengthSize == 3) {
            error = "the H.264 configuration record (avcC) gives a 3-byte NAL length, which is not allowed";
            return false;
        }
        size_t pos = 5;
        for (int list = 0; list < 2; ++list) {
            if (pos >= size) {
                error = "the H.264 configuration record (avcC) ends early";
                return false;
            }
            unsigned count = list == 0 ? (extradata[pos] & 0x1fu) : extradata[pos];
            ++pos;
            for (unsigned n = 0; n < count; ++n) {
                if (size - pos < 2) {
                    error = "the H.264 configuration record (avcC) ends early";
                    return false;
                }
                const size_t len = (size_t(extradata[pos]) << 8) | extradata[pos + 1];
                pos += 2;
                if (len > size - pos) {
                    error = "a parameter set in the H.264 configuration record (avcC) runs past its end";
                    return false;
                }
                if (len != 0) units.push_back({extradata + pos, len});
                pos += len;
            }
        }
    } else {
        SplitAnnexB(extradata, size, units);
    }
    for (const NalSpan& nal : units) {
        const uint8_t type = NalType(nal);
        if (type == kNalSps || type == kNalPps) mParameterSets.emplace_back(nal.data, nal.data + nal.size);
    }
    return true;
}

bool H264NalSplitter::Split(const uint8_t* data, size_t size, std::vector<NalSpan>& out) const {
    if (mLengthSize != 0) return SplitLengthPrefixed(data, size, mLengthSize, out);
    SplitAnnexB(data, size, out);
    return true;
}

}  // namespace tarpon_tools
