// Mpeg4VisualInspector: start codes of MPEG-4 Visual frames.
#include "publishing/Mpeg4VisualInspector.h"

namespace tarpon {

namespace {

constexpr uint8_t kVisualObjectSequence = 0xB0;
constexpr uint8_t kGroupOfVops = 0xB3;
constexpr uint8_t kVop = 0xB6;

bool IsVolStart(uint8_t code) { return code >= 0x20 && code <= 0x2F; }

// Calls visit(offset of the code byte) for each 00 00 01 xx; stops when it
// returns false.
template <class Visit>
void ForEachStartCode(const uint8_t* data, size_t size, Visit visit) {
    if (data == nullptr) return;
    // The sum on the left keeps sizes under 3 from wrapping, and the bound guarantees that visit
    // can read the code byte.
    for (size_t i = 0; i + 3 < size; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            if (!visit(i + 3)) return;
            // With the loop's own step this lands on the code byte, which may itself open the next
            // prefix: in 00 00 01 00 00 01 B6 the second match begins at offset 3.
            i += 2;
        }
    }
}

}  // namespace

bool Mpeg4VisualInspector::StartsDecoding(const uint8_t* data, size_t size) {
    bool starts = false;
    ForEachStartCode(data, size, [&](size_t at) {
        const uint8_t code = data[at];
        if (code == kVisualObjectSequence || IsVolStart(code)) {
            starts = true;
        } else if (code == kVop) {
            // vop_coding_type, the first two bits after the code: 00 is an I-VOP.
            starts = at + 1 < size && (data[at + 1] >> 6) == 0;
            // The first VOP settles the answer; one cut off right after its code counts as no
            // start.
            return false;
        }
        // Stopping at the first header keeps a later P-VOP from resetting starts.
        return !starts;
    });
    return starts;
}

std::vector<uint8_t> Mpeg4VisualInspector::Configuration(const uint8_t* data, size_t size) {
    bool header = false;
    size_t end = size;
    ForEachStartCode(data, size, [&](size_t at) {
        const uint8_t code = data[at];
        if (code == kGroupOfVops || code == kVop) {
            // Back over 00 00 01: a VOP code at offset 20 leaves 17 bytes of configuration.
            end = at - 3;
            return false;
        }
        if (code == kVisualObjectSequence || IsVolStart(code)) header = true;
        return true;
    });
    // Without a header, end may still be the whole frame.
    if (!header) return {};
    return std::vector<uint8_t>(data, data + end);
}

unsigned Mpeg4VisualInspector::ProfileLevel(const std::vector<uint8_t>& configuration) {
    unsigned level = 1;
    ForEachStartCode(configuration.data(), configuration.size(), [&](size_t at) {
        if (configuration[at] != kVisualObjectSequence) return true;
        if (at + 1 < configuration.size()) level = configuration[at + 1];
        return false;
    });
    return level;
}

}  // namespace tarpon
