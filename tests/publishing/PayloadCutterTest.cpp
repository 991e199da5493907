// How the live edge cuts a frame of each kind into RTP payloads: every size
// around a packet's edges comes apart into payloads that fit, stay inside
// the cut's buffer, carry the marker where the kind's own sink puts it, and
// go back together into the frame a player of the kind rebuilds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "publishing/FrameQueue.h"
#include "publishing/PayloadCutter.h"
#include "support/ServerTestKit.h"

using tarpon::CPayloadCutter;
using tarpon::CQueuedFrame;
using namespace tarpon_test;

namespace {

enum class Cut { H264, H265, Mpeg4, Aac, Audio };

struct CutCase {
    const char* name;
    Cut cut;
    const CPayloadCutter& (*cutter)();
};

const CutCase kCuts[] = {{"H264", Cut::H264, &CPayloadCutter::H264}, {"H265", Cut::H265, &CPayloadCutter::H265},
    {"Mpeg4", Cut::Mpeg4, &CPayloadCutter::Mpeg4Visual}, {"Aac", Cut::Aac, &CPayloadCutter::AacHbr},
    {"Audio", Cut::Audio, &CPayloadCutter::Audio}};

void PrintTo(const CutCase& c, std::ostream* out) { *out << c.name; }

// A frame of the kind of `size` bytes: a NAL unit header, a VOP start code,
// or plain bytes, then bytes that count up.
Bytes FrameOf(Cut cut, size_t size) {
    Bytes f;
    if (cut == Cut::H264) f = {0x65};
    if (cut == Cut::H265) f = {0x26, 0x01};
    if (cut == Cut::Mpeg4) f = {0, 0, 1, 0xB6, 0x50};
    while (f.size() < size) f.push_back(uint8_t(f.size() * 7));
    f.resize(size);
    return f;
}

// Puts the frame back together as a player of the kind does; false, with
// why, for payloads the kind never makes.
bool Rebuild(Cut cut, const std::vector<Bytes>& payloads, size_t size, Bytes* frame, std::string* why) {
    for (size_t i = 0; i < payloads.size(); ++i) {
        const Bytes& p = payloads[i];
        const bool first = i == 0, last = i + 1 == payloads.size();
        if (cut == Cut::H264 && payloads.size() > 1) {
            if (p.size() < 3 || (p[0] & 0x1F) != 28) return *why = "not FU-A", false;
            if (((p[1] & 0x80) != 0) != first || ((p[1] & 0x40) != 0) != last) return *why = "FU-A S/E bits", false;
            if (first) frame->push_back(uint8_t((p[0] & 0xE0) | (p[1] & 0x1F)));
            frame->insert(frame->end(), p.begin() + 2, p.end());
        } else if (cut == Cut::H265 && payloads.size() > 1) {
            if (p.size() < 4 || ((p[0] >> 1) & 0x3F) != 49) return *why = "not an FU", false;
            if (((p[2] & 0x80) != 0) != first || ((p[2] & 0x40) != 0) != last) return *why = "FU S/E bits", false;
            if (first) {
                frame->push_back(uint8_t((p[0] & 0x81) | ((p[2] & 0x3F) << 1)));
                frame->push_back(p[1]);
            }
            frame->insert(frame->end(), p.begin() + 3, p.end());
        } else if (cut == Cut::Aac) {
            if (p.size() < 5 || p[0] != 0 || p[1] != 16) return *why = "no AU header section", false;
            if (((size_t(p[2]) << 5) | (p[3] >> 3)) != (size & 0x1FFF)) return *why = "AU size", false;
            if ((p[3] & 7) != 0) return *why = "AU index", false;
            frame->insert(frame->end(), p.begin() + 4, p.end());
        } else {
            frame->insert(frame->end(), p.begin(), p.end());
        }
    }
    return true;
}

class PayloadCutterKinds : public ::testing::TestWithParam<CutCase> {};

}  // namespace

TEST_P(PayloadCutterKinds, EverySizeComesApartIntoFittingPayloadsAndBackTogether) {
    const CutCase& c = GetParam();
    constexpr unsigned kHeaderRoom = 12;
    for (unsigned maxPayload : {64u, 1444u}) {
        for (size_t size : {size_t(1), size_t(2), size_t(3), size_t(6), size_t(maxPayload - 4), size_t(maxPayload - 1),
                 size_t(maxPayload), size_t(maxPayload + 1), size_t(maxPayload + 2), size_t(3 * maxPayload - 7),
                 size_t(40000)}) {
            if (c.cut == Cut::Mpeg4 && size < 5) continue;  // not a frame the kind queues
            for (uint8_t flags : {uint8_t(0), CQueuedFrame::kEndsAccessUnit}) {
                SCOPED_TRACE(std::to_string(size) + " bytes, payloads of " + std::to_string(maxPayload) +
                             (flags != 0 ? ", ends an access unit" : ""));
                const Bytes frame = FrameOf(c.cut, size);
                std::vector<uint8_t> packets(3, 0xEE);  // replaced by the cut
                std::vector<CPayloadCutter::Packet> layout;
                c.cutter().Cut(frame.data(), frame.size(), flags, maxPayload, kHeaderRoom, packets, layout);
                ASSERT_FALSE(layout.empty());
                std::vector<Bytes> payloads;
                for (size_t i = 0; i < layout.size(); ++i) {
                    const CPayloadCutter::Packet& p = layout[i];
                    ASSERT_LE(p.payloadSize, maxPayload) << "packet " << i;
                    ASSERT_LE(p.offset + kHeaderRoom + p.payloadSize, packets.size()) << "packet " << i;
                    if (i > 0) {
                        ASSERT_GE(p.offset, layout[i - 1].offset + kHeaderRoom + layout[i - 1].payloadSize);
                    }
                    payloads.emplace_back(packets.begin() + long(p.offset + kHeaderRoom),
                        packets.begin() + long(p.offset + kHeaderRoom + p.payloadSize));
                    const bool last = i + 1 == layout.size();
                    bool marked = false;
                    if (c.cut == Cut::H264 || c.cut == Cut::H265) marked = last && flags != 0;
                    if (c.cut == Cut::Mpeg4 || c.cut == Cut::Aac) marked = last;
                    EXPECT_EQ(p.marker, marked) << "packet " << i;
                }
                Bytes rebuilt;
                std::string why;
                ASSERT_TRUE(Rebuild(c.cut, payloads, size, &rebuilt, &why)) << why;
                EXPECT_TRUE(rebuilt == frame) << "rebuilt " << rebuilt.size() << " bytes";
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, PayloadCutterKinds, ::testing::ValuesIn(kCuts),
    [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

// A B-VOP keeps the timestamp each viewer's own framer gives it; every other
// frame of any kind may be shared.
TEST(PayloadCutter, OnlyAnMpeg4BVopStaysWithEachViewersOwnPacketiser) {
    struct Case {
        const char* what;
        Bytes frame;
        bool shares;
    };
    const Case cases[] = {
        {"I-VOP", {0, 0, 1, 0xB6, 0x10, 0x80}, true},
        {"P-VOP", {0, 0, 1, 0xB6, 0x50, 0x80}, true},
        {"B-VOP", {0, 0, 1, 0xB6, 0x90, 0x80}, false},
        {"headers, then a B-VOP", {0, 0, 1, 0xB0, 0x01, 0, 0, 1, 0xB5, 0x09, 0, 0, 1, 0xB6, 0x80, 0x80}, false},
        {"headers alone", {0, 0, 1, 0xB0, 0x01, 0, 0, 1, 0xB5, 0x09}, true},
        {"no start code", {0x90, 0x90, 0x90, 0x90}, true},
        {"a start code cut short", {0, 0, 1, 0xB6}, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CPayloadCutter::Mpeg4Visual().Shares(c.frame.data(), c.frame.size(), 1444), c.shares) << c.what;
    const Bytes bVop = {0, 0, 1, 0xB6, 0x90, 0x80};
    EXPECT_TRUE(CPayloadCutter::H264().Shares(bVop.data(), bVop.size(), 1444));
}

// Audio frames two of which fit in a packet go out packed by each viewer's
// own packetiser, as fewer packets than one shared packet per frame.
TEST(PayloadCutter, AudioFramesThatTheOwnPacketiserPacksAreNotShared) {
    const Bytes frame(2000, 0x55);
    for (size_t size : {size_t(160), size_t(722)})
        EXPECT_FALSE(CPayloadCutter::Audio().Shares(frame.data(), size, 1444)) << size;
    for (size_t size : {size_t(723), size_t(1444), size_t(2000)})
        EXPECT_TRUE(CPayloadCutter::Audio().Shares(frame.data(), size, 1444)) << size;
}
