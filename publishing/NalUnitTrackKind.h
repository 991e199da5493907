// CNalUnitTrackKind: what the NAL unit video kinds (H.264, H.265) share.
// AddFrame takes one NAL unit without start code, or an Annex B buffer of one
// or more NAL units (normally one whole access unit), which is split; each
// unit is queued on its own with the flags the kind's InspectUnit gives it,
// and the last unit of an Annex B buffer ends the access unit (its last RTP
// packet carries the marker bit).  A bare NAL unit never ends one.
//
// A base of the NAL unit kinds; threads as CTrackKind says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "publishing/VideoTrackKind.h"

namespace tarpon {

class CNalUnitTrackKind : public CVideoTrackKind {
protected:
    using CVideoTrackKind::CVideoTrackKind;

    HRESULT QueueFrame(const uint8_t* bytes, size_t size, UnitQueue& queue) final;
    // Host thread: the CQueuedFrame flags of one NAL unit (never empty),
    // recording its parameter sets in mConfiguration.
    virtual uint8_t InspectUnit(const uint8_t* unit, size_t size) = 0;

    // The base64 text of a parameter set, for the SDP.
    static std::string Base64(const std::vector<uint8_t>& bytes);
};

}  // namespace tarpon
