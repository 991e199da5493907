// RtpPacket: the bytes of one RTP packet that a test or a fuzz target sends
// to the module's receivers.  No test framework; header-only, any thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include <tarpon/Tarpon.h>

namespace tarpon_test {

// An RTP packet (version 2, no CSRC, no extension) around payload.
inline std::vector<BYTE> RtpPacket(uint8_t payloadType, uint16_t sequence, uint32_t timestamp, bool marker,
    const std::vector<BYTE>& payload, uint32_t ssrc = 0x12345678) {
    // Sized once: GCC 12 sees a reallocating insert of the payload as a copy
    // out of bounds (-Warray-bounds).
    std::vector<BYTE> p(12 + payload.size());
    p[0] = 0x80;
    p[1] = BYTE((marker ? 0x80 : 0) | (payloadType & 0x7F));
    p[2] = BYTE(sequence >> 8);
    p[3] = BYTE(sequence);
    for (int i = 0; i < 4; ++i) p[4 + i] = BYTE(timestamp >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) p[8 + i] = BYTE(ssrc >> (24 - 8 * i));
    std::copy(payload.begin(), payload.end(), p.begin() + 12);
    return p;
}

}  // namespace tarpon_test
