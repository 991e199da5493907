// Viewers at the live edge of an H.264 track, whose packets are built once
// for all of them: each viewer still sees one unbroken stream of its own
// (sequence numbers, SSRC, timestamps, every NAL unit in order, the marker
// on each picture's last packet, sender reports counting what it got),
// across its move from its own catch-up packetiser to the shared one and
// back when its connection fills up.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/DebugCapture.h"
#include "support/ServerTestKit.h"

using namespace tarpon_test;

namespace {

constexpr uint8_t kPayloadType = 96;

// Frame n: one NAL unit (an IDR slice every 25th) carrying n in the four
// bytes after its header, seven bits each with the top bit set so that no
// start code forms; every other frame needs several FU-A fragments.
Bytes NumberedUnit(uint32_t n) {
    const size_t size = n % 2 == 0 ? 300 : 40000;
    Bytes unit = {0, 0, 0, 1, uint8_t(n % 25 == 0 ? 0x65 : 0x41)};
    for (int i = 0; i < 4; ++i) unit.push_back(uint8_t(0x80 | ((n >> (7 * (3 - i))) & 0x7F)));
    while (unit.size() < size) unit.push_back(uint8_t(0x80 | (unit.size() & 0x7F)));
    return unit;
}

uint32_t UnitNumber(const uint8_t* at) {
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n = (n << 7) | (at[i] & 0x7F);
    return n;
}

struct Packet {
    std::vector<uint8_t> bytes;
    uint16_t Seq() const { return uint16_t((bytes[2] << 8) | bytes[3]); }
    uint32_t Word(size_t at) const {
        return (uint32_t(bytes[at]) << 24) | (uint32_t(bytes[at + 1]) << 16) | (uint32_t(bytes[at + 2]) << 8) |
               bytes[at + 3];
    }
    bool Marker() const { return (bytes[1] & 0x80) != 0; }
};

// One viewer's RTP (and, over TCP, RTCP) packets in arrival order.
struct Received {
    std::vector<Packet> rtp;
    // Over TCP: each sender report's packet and octet counts, and how many
    // RTP packets, with how many payload bytes, came before it.
    struct Report {
        uint32_t ssrc, packets, octets;
        size_t packetsBefore;
        uint64_t octetsBefore;
    };
    std::vector<Report> reports;
    uint64_t payloadBytes = 0;
    uint16_t firstSeq = 0;  // the PLAY answer's RTP-Info seq

    void AddRtp(const uint8_t* p, size_t n) {
        if (n < 12 || (p[1] & 0x7F) != kPayloadType) return;
        rtp.push_back({std::vector<uint8_t>(p, p + n)});
        payloadBytes += n - 12;
    }
    void AddRtcp(const uint8_t* p, size_t n) {
        if (n < 28 || p[1] != 200) return;
        Packet sr{std::vector<uint8_t>(p, p + n)};
        reports.push_back({sr.Word(4), sr.Word(20), sr.Word(24), rtp.size(), payloadBytes});
    }
};

// Checks one viewer's stream; a failure names what broke and where.
void ExpectOneUnbrokenStream(const Received& r, const char* who, size_t atLeast = 100) {
    ASSERT_GE(r.rtp.size(), atLeast) << who;
    const uint32_t ssrc = r.rtp[0].Word(8);
    std::vector<uint32_t> units;
    bool inUnit = false;
    for (size_t i = 0; i < r.rtp.size(); ++i) {
        const Packet& p = r.rtp[i];
        if (i > 0) {
            ASSERT_EQ(p.Seq(), uint16_t(r.rtp[i - 1].Seq() + 1)) << who << ": packet " << i;
            ASSERT_GE(int32_t(p.Word(4) - r.rtp[i - 1].Word(4)), 0) << who << ": timestamp goes back at " << i;
        }
        ASSERT_EQ(p.Word(8), ssrc) << who << ": packet " << i;
        const uint8_t* nal = p.bytes.data() + 12;
        const bool fragment = (nal[0] & 0x1F) == 28;
        const bool ends = !fragment || (nal[1] & 0x40) != 0;
        // Every frame is a whole access unit: its last packet is marked.
        ASSERT_EQ(p.Marker(), ends) << who << ": packet " << i;
        if (!fragment) {
            ASSERT_FALSE(inUnit) << who;
            units.push_back(UnitNumber(nal + 1));
        } else if ((nal[1] & 0x80) != 0) {
            ASSERT_FALSE(inUnit) << who;
            inUnit = true;
            units.push_back(UnitNumber(nal + 2));
        }
        if (fragment && ends) inUnit = false;
    }
    for (size_t i = 1; i < units.size(); ++i) ASSERT_EQ(units[i], units[i - 1] + 1) << who << ": unit " << i;
    // Packets may come ahead of the PLAY answer, where the test's RTSP
    // exchange skips them: the answer's RTP-Info tells how many.
    const uint32_t skipped = uint16_t(r.rtp[0].Seq() - r.firstSeq);
    for (const Received::Report& sr : r.reports) {
        EXPECT_EQ(sr.ssrc, ssrc) << who;
        EXPECT_EQ(sr.packets, sr.packetsBefore + skipped) << who << ": a sender report counts other packets";
        if (skipped == 0) {
            EXPECT_EQ(sr.octets, sr.octetsBefore) << who << ": a sender report counts other bytes";
        }
    }
}

const char* kTcp = "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n";

// A viewer over its RTSP connection or over UDP; Read collects what came.
class Viewer {
public:
    Viewer(uint16_t port, bool tcp, int receiveBuffer = 0) : mConnection(port), mTcp(tcp) {
        if (receiveBuffer > 0)
            setsockopt(mConnection.Socket(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        const std::vector<std::string> tracks = mConnection.Tracks(mConnection.Url());
        EXPECT_EQ(tracks.size(), 1u);
        std::string transport = kTcp;
        if (!tcp) {
            mUdp = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
            int size = 1 << 20;
            setsockopt(mUdp, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bind(mUdp, reinterpret_cast<sockaddr*>(&a), sizeof a);
            socklen_t length = sizeof a;
            getsockname(mUdp, reinterpret_cast<sockaddr*>(&a), &length);
            const unsigned p = ntohs(a.sin_port);
            transport =
                "Transport: RTP/AVP;unicast;client_port=" + std::to_string(p) + "-" + std::to_string(p + 1) + "\r\n";
        }
        const std::string setup = mConnection.Request("SETUP", tracks.empty() ? "" : tracks[0], transport);
        EXPECT_EQ(setup.rfind("RTSP/1.0 200", 0), 0u) << setup;
        mConnection.KeepSession(setup);
        const std::string play = mConnection.Request("PLAY", mConnection.Url("/"), "Range: npt=0.000-\r\n");
        const size_t seq = play.find(";seq=");
        EXPECT_NE(seq, std::string::npos) << play;
        if (seq != std::string::npos) mGot.firstSeq = uint16_t(std::stoul(play.substr(seq + 5)));
    }
    ~Viewer() {
        if (mUdp >= 0) close(mUdp);
    }
    void Read(std::chrono::milliseconds time) {
        const auto end = std::chrono::steady_clock::now() + time;
        uint8_t buffer[65536];
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{mTcp ? mConnection.Socket() : mUdp, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            if (!mTcp) {
                for (ssize_t n; (n = recv(mUdp, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
                    mGot.AddRtp(buffer, size_t(n));
                continue;
            }
            const ssize_t n = recv(mConnection.Socket(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) continue;
            mPending.insert(mPending.end(), buffer, buffer + n);
            size_t at = 0;
            while (mPending.size() - at >= 4) {
                if (mPending[at] != '$') {  // an RTSP answer: skip to the next frame
                    ++at;
                    continue;
                }
                const size_t length = (size_t(mPending[at + 2]) << 8) | mPending[at + 3];
                if (mPending.size() - at < 4 + length) break;
                const uint8_t* packet = mPending.data() + at + 4;
                if (mPending[at + 1] == 0) mGot.AddRtp(packet, length);
                if (mPending[at + 1] == 1) mGot.AddRtcp(packet, length);
                at += 4 + length;
            }
            mPending.erase(mPending.begin(), mPending.begin() + long(at));
        }
    }
    const Received& Got() const { return mGot; }

private:
    RtspConnection mConnection;
    bool mTcp;
    int mUdp = -1;
    std::vector<uint8_t> mPending;
    Received mGot;
};

class LiveEdge : public ::testing::Test {
protected:
    void SetUp() override {
        for (int attempt = 0; attempt < 5 && mServer == nullptr; ++attempt) {
            mPort = FreePort();
            mManager->CreateServer(mPort, nullptr, 0, &mServer);
        }
        ASSERT_NE(mServer, nullptr);
        Text name("live"), format("H264");
        ASSERT_EQ(mManager->CreateServerMediaSession(name, name, name, &mSession), S_OK);
        // Frames enough for a viewer held back for seconds (50 a second).
        ASSERT_EQ(mManager->CreateServerVideoSubsession(500, 320, 240, 90000, format, 0, 500, &mVideo), S_OK);
        ASSERT_EQ(mSession->AddSubsession(mVideo), S_OK);
        ASSERT_EQ(mServer->AddServerMediaSession(mSession), S_OK);
        mFeeder = std::make_unique<Feeder>(
            mVideo, 20, [](size_t i) { return std::vector<Bytes>{NumberedUnit(uint32_t(i))}; });
        // A backlog for the first viewer to catch up through.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
    }
    void TearDown() override {
        mFeeder.reset();
        if (mServer != nullptr) mServer->Release();
        if (mSession != nullptr) mSession->Release();
        if (mVideo != nullptr) mVideo->Release();
    }

    RunningManager mManager;
    uint16_t mPort = 0;
    IServer* mServer = nullptr;
    IServerMediaSession* mSession = nullptr;
    IServerMediaSubsession* mVideo = nullptr;
    std::unique_ptr<Feeder> mFeeder;
};

}  // namespace

// Two viewers of each transport, the second joining later, all read at
// once: the first catch-up, the moves to the shared packets and the sharing
// itself keep each stream whole and each viewer's header its own.
TEST_F(LiveEdge, EachViewerGetsOneUnbrokenStreamOfItsOwn) {
    struct Case {
        const char* name;
        bool tcp;
    };
    const Case cases[] = {{"udp", false}, {"tcp", true}};
    std::vector<std::unique_ptr<Viewer>> viewers;
    for (const Case& c : cases) viewers.push_back(std::make_unique<Viewer>(mPort, c.tcp));
    Viewer* early = viewers[0].get();
    std::thread earlyReader([early] { early->Read(std::chrono::milliseconds(7000)); });
    viewers[1]->Read(std::chrono::milliseconds(1000));
    for (const Case& c : cases) viewers.push_back(std::make_unique<Viewer>(mPort, c.tcp));
    std::vector<std::thread> lateReaders;
    for (size_t i = 2; i < viewers.size(); ++i) {
        Viewer* late = viewers[i].get();
        lateReaders.emplace_back([late] { late->Read(std::chrono::milliseconds(6000)); });
    }
    viewers[1]->Read(std::chrono::milliseconds(6000));
    earlyReader.join();
    for (std::thread& t : lateReaders) t.join();
    for (size_t i = 0; i < viewers.size(); ++i) {
        const std::string who = std::string(cases[i % 2].name) + (i < 2 ? " viewer" : " late viewer");
        ExpectOneUnbrokenStream(viewers[i]->Got(), who.c_str());
    }
    // Each its own SSRC, though the payloads were built once.
    for (size_t i = 0; i < viewers.size(); ++i)
        for (size_t j = i + 1; j < viewers.size(); ++j)
            EXPECT_NE(viewers[i]->Got().rtp[0].Word(8), viewers[j]->Got().rtp[0].Word(8));
    // Over TCP the sender reports came with the stream and counted it.
    EXPECT_FALSE(viewers[1]->Got().reports.empty());
}

// A TCP viewer that stops reading for a while is handed back to its own
// packetiser, held back by its connection, and then carries on where it
// stopped: nothing lost, nothing out of order, its header unchanged.
TEST_F(LiveEdge, AViewerWhoseConnectionFillsUpCarriesOnWhereItStopped) {
    DebugCapture capture;
    Viewer stalled(mPort, true, 16384);
    Viewer other(mPort, false);
    std::thread reader([&] { other.Read(std::chrono::milliseconds(11000)); });
    // Caught up and carried by the shared packets, then not read for long
    // enough to fill the connection (about 6 MB, past the largest send
    // buffer the kernel grows to, 4 MB).
    stalled.Read(std::chrono::milliseconds(2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(6000));
    stalled.Read(std::chrono::milliseconds(3000));
    reader.join();
    ExpectOneUnbrokenStream(stalled.Got(), "stalled tcp viewer");
    EXPECT_GE(capture.Count("packetSize = .*retry.*\n"), 1u) << "the connection never filled up";
    ExpectOneUnbrokenStream(other.Got(), "udp viewer beside it");
}
