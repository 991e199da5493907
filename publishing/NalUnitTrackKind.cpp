// CNalUnitTrackKind: Annex B splitting, unit flags and the access unit's end, for the NAL unit video kinds.
#include "publishing/NalUnitTrackKind.h"

#include <Base64.hh>

#include "publishing/AnnexB.h"

namespace tarpon {

HRESULT CNalUnitTrackKind::QueueFrame(const uint8_t* bytes, size_t size, UnitQueue& queue) {
    if (!AnnexB::StartsWithStartCode(bytes, size)) {
        // One bare NAL unit, queued as it is (an empty one too; the framer
        // skips it).
        const uint8_t flags = size == 0 ? 0 : InspectUnit(bytes, size);
        return queue.Queue(bytes, size, nullptr, 0, flags);
    }
    const std::vector<AnnexB::Unit> units = AnnexB::Split(bytes, size);
    // Start codes and padding with no NAL unit between them: nothing to send.
    if (units.empty()) return E_INVALIDARG;
    for (size_t i = 0; i < units.size(); ++i) {
        uint8_t flags = InspectUnit(units[i].data, units[i].size);
        if (i + 1 == units.size()) flags |= CQueuedFrame::kEndsAccessUnit;
        const HRESULT hr = queue.Queue(units[i].data, units[i].size, nullptr, 0, flags);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

std::string CNalUnitTrackKind::Base64(const std::vector<uint8_t>& bytes) {
    char* text = base64Encode(reinterpret_cast<const char*>(bytes.data()), unsigned(bytes.size()));
    std::string result = text;
    delete[] text;
    return result;
}

}  // namespace tarpon
