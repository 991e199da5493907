// libFuzzer target: RTP payloads into the client's guarded H.265
// depacketiser (RFC 7798 single units, AP and FU packets), with and without
// DON fields, through a real initiated track over loopback UDP
// (RtpFuzzDriver.h).  Its seeds are what GStreamer's and LIVE555's servers
// send (tests/fuzz/capture_seeds.py).
//
// Input: one byte whose low bit chooses DON fields (sprop-max-don-diff=1) or
// none, then the driver's packets.
#include "RtpFuzzDriver.h"

namespace {

using namespace tarpon_test;

// The sound frame: a TRAIL_R NAL unit, delivered as it is.
const std::vector<uint8_t> kTrail = {0x02, 0x01, 0xD0, 0x5A, 0xA5, 0x5A};

const RtpFuzzFormat kFormats[] = {
    {"m=video 0 RTP/AVP 96\r\na=rtpmap:96 H265/90000\r\n", 96, 3000, kTrail, kTrail},
    {"m=video 0 RTP/AVP 96\r\na=rtpmap:96 H265/90000\r\na=fmtp:96 sprop-max-don-diff=1\r\n", 96, 3000, kTrail, kTrail},
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    TarponSetDebugSink([](void*, const char*) {}, nullptr);
    Manager();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t which = data[0] % 2;
    RunRtpFuzzInput(kFormats[which], which, data + 1, size - 1);
    return 0;
}
