// libFuzzer target: RTP payloads into the client's depacketisers, for every
// payload format the client receives (H.264, AAC mpeg4-generic, MP4V-ES,
// L16), through a real initiated track over loopback UDP (RtpFuzzDriver.h).
//
// Input: one byte choosing the format, then the driver's packets.  libFuzzer's
// -timeout catches a stuck marshalled call as well.
#include "RtpFuzzDriver.h"

namespace {

using namespace tarpon_test;

const RtpFuzzFormat kFormats[] = {
    {"m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\n", 96, 3000,
        {0x41, 0x9A, 0x5A, 0xA5, 0x5A}, {0x41, 0x9A, 0x5A, 0xA5, 0x5A}},
    // AAC delivers the access unit without its AU header section.
    {"m=audio 0 RTP/AVP 97\r\na=rtpmap:97 mpeg4-generic/44100/2\r\n"
     "a=fmtp:97 streamtype=5;profile-level-id=15;mode=AAC-hbr;config=1210;sizelength=13;indexlength=3;"
     "indexdeltalength=3\r\n",
        97, 1024, {0x00, 0x10, 0x00, 0x28, 0x5A, 0xA5, 0x5A, 0xA5, 0x5A}, {0x5A, 0xA5, 0x5A, 0xA5, 0x5A}},
    {"m=video 0 RTP/AVP 98\r\na=rtpmap:98 MP4V-ES/90000\r\na=fmtp:98 profile-level-id=1\r\n", 98, 3000,
        {0x00, 0x00, 0x01, 0xB6, 0x5A, 0xA5, 0x5A}, {0x00, 0x00, 0x01, 0xB6, 0x5A, 0xA5, 0x5A}},
    {"m=audio 0 RTP/AVP 99\r\na=rtpmap:99 L16/8000/1\r\n", 99, 160, {0x5A, 0xA5, 0x5A, 0xA5}, {0x5A, 0xA5, 0x5A, 0xA5}},
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    TarponSetDebugSink([](void*, const char*) {}, nullptr);
    Manager();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t which = data[0] % 4;
    RunRtpFuzzInput(kFormats[which], which, data + 1, size - 1);
    return 0;
}
