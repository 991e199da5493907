// Viewers at the live edge of a track, whose packets are built once for all
// of them: each viewer still sees one unbroken stream of its own (sequence
// numbers, SSRC, timestamps, every frame in order, the marker where its
// kind puts it, sender reports counting what it got), across its move from
// its own catch-up packetiser to the shared one and back when its
// connection fills up.  H.264 in detail, then each kind a server publishes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
    uint8_t payloadType = kPayloadType;
    // Payload bytes of each packet that sender reports leave out (the
    // library counts what follows a kind's header section).
    unsigned uncountedHeader = 0;

    void AddRtp(const uint8_t* p, size_t n) {
        if (n < 12 || (p[1] & 0x7F) != payloadType) return;
        rtp.push_back({std::vector<uint8_t>(p, p + n)});
        payloadBytes += n - 12 - uncountedHeader;
    }
    void AddRtcp(const uint8_t* p, size_t n) {
        if (n < 28 || p[1] != 200) return;
        Packet sr{std::vector<uint8_t>(p, p + n)};
        reports.push_back({sr.Word(4), sr.Word(20), sr.Word(24), rtp.size(), payloadBytes});
    }
};

// A viewer's sender reports count exactly the RTP packets and payload bytes
// that came before each of them.
void ExpectReportsCountTheStream(const Received& r, const char* who) {
    const uint32_t ssrc = r.rtp[0].Word(8);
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
    ExpectReportsCountTheStream(r, who);
}

const char* kTcp = "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n";

// port (host order) on family's loopback, and the address's length.
sockaddr_storage LoopbackAt(int family, uint16_t port, socklen_t* length) {
    sockaddr_storage a{};
    if (family == AF_INET6) {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(a);
        v6.sin6_family = AF_INET6;
        v6.sin6_addr = in6addr_loopback;
        v6.sin6_port = htons(port);
        *length = sizeof v6;
    } else {
        auto& v4 = reinterpret_cast<sockaddr_in&>(a);
        v4.sin_family = AF_INET;
        v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        v4.sin_port = htons(port);
        *length = sizeof v4;
    }
    return a;
}

// A UDP socket bound on family's loopback; its port in *port (host order).
int BoundUdp(int family, uint16_t wanted, uint16_t* port) {
    const int s = socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    // Room for seconds of the stream, so that a reader the machine's load
    // keeps from running loses nothing: past the system's cap where the
    // test may (root), within it otherwise.
    int size = 8 << 20;
    if (setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    socklen_t length = 0;
    sockaddr_storage a = LoopbackAt(family, wanted, &length);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), length) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        close(s);
        return -1;
    }
    *port = ntohs(
        family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(a).sin6_port : reinterpret_cast<sockaddr_in&>(a).sin_port);
    return s;
}

bool HasIPv6Loopback() {
    uint16_t port = 0;
    const int s = BoundUdp(AF_INET6, 0, &port);
    if (s >= 0) close(s);
    return s >= 0;
}

// Sends an RTCP receiver report (no report blocks) from socket s to port
// (host order) on family's loopback.
void SendReceiverReport(int s, int family, uint16_t port, uint32_t ssrc) {
    const uint8_t rr[8] = {
        0x80, 201, 0, 1, uint8_t(ssrc >> 24), uint8_t(ssrc >> 16), uint8_t(ssrc >> 8), uint8_t(ssrc)};
    socklen_t length = 0;
    const sockaddr_storage a = LoopbackAt(family, port, &length);
    (void)!sendto(s, rr, sizeof rr, 0, reinterpret_cast<const sockaddr*>(&a), length);
}

// The descriptors this process has open now.
size_t OpenDescriptors() {
    size_t count = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) ++count;
        closedir(d);
        count -= 3;  // ".", ".." and the directory's own
    }
    return count;
}

// A viewer over its RTSP connection or over UDP (of either family, with an
// RTP and an RTCP socket of its own); Read collects what came.
class Viewer {
public:
    Viewer(uint16_t port, bool tcp, int receiveBuffer = 0, int family = AF_INET)
        : mConnection(port, family), mTcp(tcp), mFamily(family) {
        if (receiveBuffer > 0)
            setsockopt(mConnection.Socket(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        const std::vector<std::string> tracks = mConnection.Tracks(mConnection.Url());
        EXPECT_EQ(tracks.size(), 1u);
        std::string transport = kTcp;
        if (!tcp) {
            // An even port whose next one is free too, as players pick them.
            uint16_t p = 0;
            for (int attempt = 0; attempt < 20 && mRtcp < 0; ++attempt) {
                if (mUdp >= 0) close(mUdp);
                mUdp = BoundUdp(family, 0, &p);
                uint16_t next = 0;
                if (mUdp >= 0) mRtcp = BoundUdp(family, uint16_t(p + 1), &next);
            }
            EXPECT_GE(mRtcp, 0);
            transport =
                "Transport: RTP/AVP;unicast;client_port=" + std::to_string(p) + "-" + std::to_string(p + 1) + "\r\n";
        }
        const std::string setup = mConnection.Request("SETUP", tracks.empty() ? "" : tracks[0], transport);
        EXPECT_EQ(setup.rfind("RTSP/1.0 200", 0), 0u) << setup;
        const size_t at = setup.find("server_port=");
        if (at != std::string::npos) {
            mServerPorts = setup.substr(at + 12, setup.find_first_of(";\r", at) - at - 12);
            mServerRtcpPort = uint16_t(std::stoul(mServerPorts.substr(mServerPorts.find('-') + 1)));
            // Only the server's packets: other tests running meanwhile may
            // stream to a port the kernel has just given this viewer.
            socklen_t length = 0;
            const sockaddr_storage server = LoopbackAt(family, uint16_t(std::stoul(mServerPorts)), &length);
            EXPECT_EQ(connect(mUdp, reinterpret_cast<const sockaddr*>(&server), length), 0);
        }
        mConnection.KeepSession(setup);
        const std::string play = mConnection.Request("PLAY", mConnection.Url("/"), "Range: npt=0.000-\r\n");
        const size_t seq = play.find(";seq=");
        EXPECT_NE(seq, std::string::npos) << play;
        if (seq != std::string::npos) mGot.firstSeq = uint16_t(std::stoul(play.substr(seq + 5)));
    }
    ~Viewer() {
        if (mUdp >= 0) close(mUdp);
        if (mRtcp >= 0) close(mRtcp);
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
    void ExpectPayloadType(uint8_t payloadType, unsigned uncountedHeader) {
        mGot.payloadType = payloadType;
        mGot.uncountedHeader = uncountedHeader;
    }
    // UDP: the SETUP answer's "rtp-rtcp" server ports, and the RTCP one.
    const std::string& ServerPorts() const { return mServerPorts; }
    uint16_t ServerRtcpPort() const { return mServerRtcpPort; }
    int Family() const { return mFamily; }
    int RtcpSocket() const { return mRtcp; }
    // The descriptors this viewer holds on its side.
    size_t OwnDescriptors() const { return 1 + (mUdp >= 0 ? 1 : 0) + (mRtcp >= 0 ? 1 : 0); }
    // An RTSP request on the viewer's session; the answer's status line.
    std::string Ask(const std::string& method) {
        const std::string answer = mConnection.Request(method, mConnection.Url("/"));
        return answer.substr(0, answer.find("\r\n"));
    }
    void ReportReception() { SendReceiverReport(mRtcp, mFamily, mServerRtcpPort, 0x52525252); }

private:
    RtspConnection mConnection;
    bool mTcp;
    int mFamily;
    int mUdp = -1;
    int mRtcp = -1;
    std::string mServerPorts;
    uint16_t mServerRtcpPort = 0;
    std::vector<uint8_t> mPending;
    Received mGot;
};

class LiveEdge : public ::testing::Test {
protected:
    void SetUp() override {
        for (int attempt = 0; attempt < 5 && mServer == nullptr; ++attempt) {
            mPort = FreePort();
            mManager->CreateServer(mPort, nullptr, ReclamationSeconds(), &mServer);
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
    virtual ULONG ReclamationSeconds() const { return 0; }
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

// Many UDP viewers of each family on one track: every SETUP answer of a
// family names the same pair, the server holds one descriptor per viewer
// (its RTSP connection) beside the two pairs, and each viewer still gets
// every frame in one unbroken stream with an SSRC of its own.
TEST_F(LiveEdge, UdpViewersOfEachFamilyShareOnePairAndEachGetsItsOwnStream) {
    constexpr size_t kPerFamily = 8;
    std::vector<int> families = {AF_INET};
    if (HasIPv6Loopback()) families.push_back(AF_INET6);
    const size_t before = OpenDescriptors();
    std::vector<std::unique_ptr<Viewer>> viewers;
    size_t ownDescriptors = 0;
    for (int family : families) {
        for (size_t i = 0; i < kPerFamily; ++i) {
            viewers.push_back(std::make_unique<Viewer>(mPort, false, 0, family));
            ownDescriptors += viewers.back()->OwnDescriptors();
        }
    }
    const size_t serverDescriptors = OpenDescriptors() - before - ownDescriptors;
    // Without sharing each viewer held three (its connection, RTP, RTCP).
    EXPECT_LE(serverDescriptors, viewers.size() + 2 * families.size());
    std::vector<std::thread> readers;
    for (auto& v : viewers) {
        Viewer* viewer = v.get();
        readers.emplace_back([viewer] { viewer->Read(std::chrono::milliseconds(4000)); });
    }
    for (std::thread& t : readers) t.join();
    for (size_t i = 0; i < viewers.size(); ++i) {
        const std::string who = std::string(viewers[i]->Family() == AF_INET6 ? "IPv6" : "IPv4") + " viewer " +
                                std::to_string(i % kPerFamily);
        ASSERT_FALSE(viewers[i]->ServerPorts().empty()) << who;
        const Viewer& first = *viewers[i - i % kPerFamily];
        EXPECT_EQ(viewers[i]->ServerPorts(), first.ServerPorts()) << who;
        ExpectOneUnbrokenStream(viewers[i]->Got(), who.c_str());
    }
    for (size_t i = 0; i < viewers.size(); ++i)
        for (size_t j = i + 1; j < viewers.size(); ++j) {
            if (viewers[i]->Got().rtp.empty() || viewers[j]->Got().rtp.empty()) continue;
            EXPECT_NE(viewers[i]->Got().rtp[0].Word(8), viewers[j]->Got().rtp[0].Word(8)) << i << " and " << j;
        }
}

// Viewers leave in different orders; each one leaving keeps the shared
// sockets for those still there, whose streams go on unbroken, and once the
// last has left the pair is closed (its RTCP port can be bound again).
TEST_F(LiveEdge, UdpViewersLeaveInAnyOrderAndTheLastClosesThePair) {
    const std::vector<std::vector<size_t>> orders = {{0, 1, 2, 3}, {3, 2, 1, 0}, {1, 3, 0, 2}};
    for (const std::vector<size_t>& order : orders) {
        SCOPED_TRACE("leaving in the order " + std::to_string(order[0]) + std::to_string(order[1]) +
                     std::to_string(order[2]) + std::to_string(order[3]));
        std::vector<std::unique_ptr<Viewer>> viewers;
        for (size_t i = 0; i < order.size(); ++i) viewers.push_back(std::make_unique<Viewer>(mPort, false));
        const uint16_t rtcpPort = viewers[0]->ServerRtcpPort();
        std::vector<bool> gone(viewers.size(), false);
        for (size_t leaving : order) {
            std::vector<std::thread> readers;
            for (size_t i = 0; i < viewers.size(); ++i) {
                if (gone[i]) continue;
                Viewer* viewer = viewers[i].get();
                readers.emplace_back([viewer] { viewer->Read(std::chrono::milliseconds(600)); });
            }
            for (std::thread& t : readers) t.join();
            EXPECT_EQ(viewers[leaving]->Ask("TEARDOWN"), "RTSP/1.0 200 OK");
            gone[leaving] = true;
        }
        for (size_t i = 0; i < viewers.size(); ++i) {
            const size_t turn = size_t(std::find(order.begin(), order.end(), i) - order.begin());
            ExpectOneUnbrokenStream(viewers[i]->Got(), ("viewer " + std::to_string(i)).c_str(), 10 * (turn + 1));
        }
        uint16_t bound = 0;
        const int again = BoundUdp(AF_INET, rtcpPort, &bound);
        EXPECT_GE(again, 0) << "the shared RTCP port is still held after the last viewer left";
        if (again >= 0) close(again);
    }
}

// A server whose viewers' sessions end after two silent seconds.
class LiveEdgeReports : public LiveEdge {
protected:
    ULONG ReclamationSeconds() const override { return 2; }
};

// Reports on the shared RTCP socket keep the session of the viewer they
// come from alive; one sent for a viewer from another port of its address
// (a stranger) keeps nobody alive, and that viewer's session times out as
// if nothing had come.
TEST_F(LiveEdgeReports, OnlyAViewersOwnReportsKeepItsSession) {
    std::vector<int> families = {AF_INET};
    if (HasIPv6Loopback()) families.push_back(AF_INET6);
    for (int family : families) {
        SCOPED_TRACE(family == AF_INET6 ? "IPv6" : "IPv4");
        Viewer reporting(mPort, false, 0, family);
        Viewer silent(mPort, false, 0, family);
        uint16_t strangerPort = 0;
        const int stranger = BoundUdp(family, 0, &strangerPort);
        ASSERT_GE(stranger, 0);
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(4000);
        while (std::chrono::steady_clock::now() < until) {
            reporting.ReportReception();
            SendReceiverReport(stranger, family, silent.ServerRtcpPort(), 0x52525252);
            reporting.Read(std::chrono::milliseconds(200));
            silent.Read(std::chrono::milliseconds(200));
        }
        close(stranger);
        EXPECT_EQ(reporting.Ask("GET_PARAMETER"), "RTSP/1.0 200 OK");
        EXPECT_EQ(silent.Ask("GET_PARAMETER").substr(0, 12), "RTSP/1.0 454");
    }
}

// ---- Every kind a server publishes ----

namespace {

// n in four bytes, seven bits each with the top bit set (no start code forms).
void PutNumber(Bytes& frame, uint32_t n) {
    for (int i = 0; i < 4; ++i) frame.push_back(uint8_t(0x80 | ((n >> (7 * (3 - i))) & 0x7F)));
}

Bytes Filled(Bytes frame, size_t size) {
    while (frame.size() < size) frame.push_back(uint8_t(0x80 | (frame.size() & 0x7F)));
    return frame;
}

enum class Track { Video, Aac, Audio };

// One kind, its frames and how its packets carry them.  Frame(n) is the
// buffer fed; the first `fedPrefix` bytes (a start code) do not travel, and
// the frame's number follows its first `numberAt` bytes after them.
struct Kind {
    const char* name;
    Track track;
    const char* format;  // video payload format or audio encoding name
    uint8_t payloadType;
    unsigned clock;
    int stepMs;
    ULONG queued;
    Bytes (*frame)(uint32_t n);
    size_t fedPrefix;
    size_t numberAt;
    // Audio whose own packetiser packs several frames of this size into a
    // packet; 0: every frame's packets have a timestamp of their own.
    size_t packedSize;
    bool markers;  // the last packet of each frame carries the marker, and only it
    // Some frames are B-VOPs, whose timestamp each viewer's own framer
    // makes (from the VOP before): the live edge hands its viewers back.
    bool bVops;
};

// H.264 and H.265: every other frame needs fragments.
Bytes H264Frame(uint32_t n) {
    Bytes f = {0, 0, 0, 1, uint8_t(n % 25 == 0 ? 0x65 : 0x41)};
    PutNumber(f, n);
    return Filled(f, n % 2 == 0 ? 300 : 40000);
}
Bytes H265Frame(uint32_t n) {
    // An IDR_W_RADL picture every 25th, TRAIL_R otherwise; the number's top
    // bit is the first slice segment flag.
    Bytes f = {0, 0, 0, 1, uint8_t(n % 25 == 0 ? 0x26 : 0x02), 0x01};
    PutNumber(f, n);
    return Filled(f, n % 2 == 0 ? 300 : 40000);
}
// A VOP (an I-VOP every 25th, P-VOPs otherwise).
Bytes Mpeg4Frame(uint32_t n) {
    Bytes f = {0, 0, 1, 0xB6, uint8_t(n % 25 == 0 ? 0x10 : 0x50)};
    PutNumber(f, n);
    return Filled(f, n % 2 == 0 ? 300 : 40000);
}
// Small steady frames: the connection's send buffer stays small and fills
// within a few frames.
Bytes H264Small(uint32_t n) {
    Bytes f = {0, 0, 0, 1, uint8_t(n % 25 == 0 ? 0x65 : 0x41)};
    PutNumber(f, n);
    return Filled(f, n % 4 == 0 ? 300 : 6000);
}
// As Mpeg4Frame, with a B-VOP as every 50th from the 40th.
Bytes Mpeg4FrameWithBVops(uint32_t n) {
    Bytes f = Mpeg4Frame(n);
    if (n % 50 == 40) f[4] = 0x90;
    return f;
}
// AUs mostly of several packets, fast enough to fill a connection.
Bytes AacFrame(uint32_t n) {
    Bytes f;
    PutNumber(f, n);
    return Filled(f, n % 4 == 0 ? 300 : 6000);
}
Bytes L16Frame(uint32_t n) {
    Bytes f;
    PutNumber(f, n);
    return Filled(f, 8000);
}
// 20 ms of 8 kHz audio: the own packetiser packs several into a packet, and
// the live edge leaves them to it.
Bytes PcmuFrame(uint32_t n) {
    Bytes f;
    PutNumber(f, n);
    return Filled(f, 160);
}

const Kind kKinds[] = {
    {"H264", Track::Video, "H264", 96, 90000, 20, 500, &H264Frame, 4, 1, 0, true, false},
    {"H265", Track::Video, "H265", 96, 90000, 20, 500, &H265Frame, 4, 2, 0, true, false},
    {"Mpeg4", Track::Video, "MP4V-ES", 96, 90000, 20, 500, &Mpeg4Frame, 0, 5, 0, true, false},
    {"Aac", Track::Aac, nullptr, 96, 48000, 4, 4000, &AacFrame, 0, 0, 0, true, false},
    {"L16", Track::Audio, "L16", 97, 48000, 4, 4000, &L16Frame, 0, 0, 0, false, false},
    {"Mpeg4BVops", Track::Video, "MP4V-ES", 96, 90000, 20, 500, &Mpeg4FrameWithBVops, 0, 5, 0, true, true},
    {"H264Small", Track::Video, "H264", 96, 90000, 4, 4000, &H264Small, 4, 1, 0, true, false},
    {"Pcmu", Track::Audio, "PCMU", 0, 8000, 20, 500, &PcmuFrame, 0, 0, 160, false, false},
};

std::string KindName(const ::testing::TestParamInfo<Kind>& info) { return info.param.name; }
void PrintTo(const Kind& kind, std::ostream* out) { *out << kind.name; }

// The frame bytes one packet of a frame carries, as a player of the kind
// puts them together; false, with why, for a packet the kind never makes.
bool TakePayload(const Kind& kind, const Packet& p, bool first, Bytes* frame, std::string* why) {
    const uint8_t* pl = p.bytes.data() + 12;
    const size_t n = p.bytes.size() - 12;
    const std::string format = kind.format != nullptr ? kind.format : "";
    if (format == "H264" && n >= 2 && (pl[0] & 0x1F) == 28) {
        if (((pl[1] & 0x80) != 0) != first) return *why = "FU-A start bit out of place", false;
        if (first) frame->push_back(uint8_t((pl[0] & 0xE0) | (pl[1] & 0x1F)));
        frame->insert(frame->end(), pl + 2, pl + n);
        return true;
    }
    if (format == "H265" && n >= 3 && ((pl[0] >> 1) & 0x3F) == 49) {
        if (((pl[2] & 0x80) != 0) != first) return *why = "FU start bit out of place", false;
        if (first) {
            frame->push_back(uint8_t((pl[0] & 0x81) | ((pl[2] & 0x3F) << 1)));
            frame->push_back(pl[1]);
        }
        frame->insert(frame->end(), pl + 3, pl + n);
        return true;
    }
    if (kind.track == Track::Aac) {
        if (n < 4 || pl[0] != 0 || pl[1] != 16) return *why = "no AU-headers-length of 16 bits", false;
        frame->insert(frame->end(), pl + 4, pl + n);
        return true;
    }
    if (!first && (format == "H264" || format == "H265"))
        return *why = "a whole NAL unit after the first packet of a frame", false;
    frame->insert(frame->end(), pl, pl + n);
    return true;
}

// The AU size every packet of an AAC frame names.
size_t AuSize(const Packet& p) { return (size_t(p.bytes[14]) << 5) | (p.bytes[15] >> 3); }

// Checks one viewer's stream of kind: every frame, whole, in order.
void ExpectEveryFrameInOrder(const Kind& kind, const Received& r, const char* who, size_t atLeast) {
    ASSERT_GE(r.rtp.size(), atLeast) << who;
    const uint32_t ssrc = r.rtp[0].Word(8);
    for (size_t i = 0; i < r.rtp.size(); ++i) {
        const Packet& p = r.rtp[i];
        ASSERT_EQ(p.Word(8), ssrc) << who << ": packet " << i;
        if (i == 0) continue;
        ASSERT_EQ(p.Seq(), uint16_t(r.rtp[i - 1].Seq() + 1)) << who << ": packet " << i;
        if (!kind.bVops) {
            ASSERT_GE(int32_t(p.Word(4) - r.rtp[i - 1].Word(4)), 0) << who << ": timestamp goes back at " << i;
        }
    }
    std::vector<Bytes> frames;
    std::vector<uint32_t> timestamps;  // of each frame but packed ones
    if (kind.packedSize != 0) {
        for (size_t i = 0; i < r.rtp.size(); ++i) {
            const Packet& p = r.rtp[i];
            ASSERT_FALSE(p.Marker()) << who << ": packet " << i;
            const size_t n = p.bytes.size() - 12;
            ASSERT_EQ(n % kind.packedSize, 0u) << who << ": packet " << i << " holds part of a frame";
            for (size_t at = 12; at < p.bytes.size(); at += kind.packedSize)
                frames.emplace_back(p.bytes.begin() + long(at), p.bytes.begin() + long(at + kind.packedSize));
        }
    } else {
        // A frame: the packets up to a marker, or with one timestamp.  The
        // first and last may be cut off by the reading window.
        for (size_t i = 0; i < r.rtp.size();) {
            size_t end = i + 1;
            if (kind.markers) {
                while (end <= r.rtp.size() && !r.rtp[end - 1].Marker()) ++end;
                if (end > r.rtp.size()) end = r.rtp.size();
            } else {
                while (end < r.rtp.size() && r.rtp[end].Word(4) == r.rtp[i].Word(4)) ++end;
            }
            timestamps.push_back(r.rtp[i].Word(4));
            if (i == 0 || end == r.rtp.size()) {
                frames.emplace_back();
                i = end;
                continue;
            }
            Bytes frame;
            for (size_t j = i; j < end; ++j) {
                ASSERT_EQ(r.rtp[j].Word(4), r.rtp[i].Word(4)) << who << ": packet " << j << " of a frame";
                std::string why;
                ASSERT_TRUE(TakePayload(kind, r.rtp[j], j == i, &frame, &why))
                    << who << ": packet " << j << ": " << why;
                ASSERT_EQ(r.rtp[j].Marker(), kind.markers && j + 1 == end) << who << ": marker of packet " << j;
            }
            if (kind.track == Track::Aac) {
                for (size_t j = i; j < end; ++j) ASSERT_EQ(AuSize(r.rtp[j]), frame.size()) << who << ": packet " << j;
            }
            frames.push_back(std::move(frame));
            i = end;
        }
    }
    // The first and last frames may be cut off by the reading window.
    ASSERT_GE(frames.size(), 3u) << who;
    uint32_t previous = 0;
    bool bVopSeen = false;
    for (size_t i = 1; i + 1 < frames.size(); ++i) {
        ASSERT_GE(frames[i].size(), kind.numberAt + 4) << who << ": frame " << i;
        const uint32_t n = UnitNumber(frames[i].data() + kind.numberAt);
        const Bytes fed = kind.frame(n);
        ASSERT_TRUE(frames[i] == Bytes(fed.begin() + long(kind.fedPrefix), fed.end()))
            << who << ": frame " << n << " (" << frames[i].size() << " bytes) is not the one fed";
        if (i > 1) {
            ASSERT_EQ(n, previous + 1) << who << ": frame " << i;
        }
        previous = n;
        // Each viewer's own framer times a B-VOP from the VOP before it
        // (here with no time increment: the same timestamp), which it can
        // only do for one that it saw; the first may follow shared ones.
        if (kind.bVops && frames[i][4] >> 6 == 2) {
            if (bVopSeen) {
                EXPECT_EQ(timestamps[i], timestamps[i - 1]) << who << ": B-VOP " << n;
            }
            bVopSeen = true;
        }
    }
    ExpectReportsCountTheStream(r, who);
}

// A server with one published track of the kind, fed from the start.
class LiveEdgeKinds : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        const Kind& kind = GetParam();
        for (int attempt = 0; attempt < 5 && mServer == nullptr; ++attempt) {
            mPort = FreePort();
            mManager->CreateServer(mPort, nullptr, 0, &mServer);
        }
        ASSERT_NE(mServer, nullptr);
        Text name("live");
        ASSERT_EQ(mManager->CreateServerMediaSession(name, name, name, &mSession), S_OK);
        if (kind.track == Track::Video) {
            Text format(kind.format);
            ASSERT_EQ(mManager->CreateServerVideoSubsession(Queued(), 320, 240, kind.clock, format, 0, 500, &mTrack),
                S_OK);
        } else if (kind.track == Track::Aac) {
            ASSERT_EQ(mManager->CreateServerAACSubsession(Queued(), 2, 3, 2, 0, 500, &mTrack), S_OK);
        } else {
            Text format(kind.format);
            ASSERT_EQ(mManager->CreateServerAudioSubsession(
                          Queued(), kind.payloadType, kind.clock, format, 1, 0, 500, 0, &mTrack),
                S_OK);
        }
        ASSERT_EQ(mSession->AddSubsession(mTrack), S_OK);
        ASSERT_EQ(mServer->AddServerMediaSession(mSession), S_OK);
        Bytes (*frame)(uint32_t) = kind.frame;
        mFeeder = std::make_unique<Feeder>(
            mTrack, kind.stepMs, [frame](size_t i) { return std::vector<Bytes>{frame(uint32_t(i))}; });
        // A backlog for a video viewer to catch up through.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
    }
    void TearDown() override {
        mFeeder.reset();
        if (mServer != nullptr) mServer->Release();
        if (mSession != nullptr) mSession->Release();
        if (mTrack != nullptr) mTrack->Release();
    }
    // The frames the track keeps for a viewer behind the others.
    virtual ULONG Queued() const { return GetParam().queued; }
    std::unique_ptr<Viewer> NewViewer(bool tcp, int receiveBuffer = 0) {
        auto viewer = std::make_unique<Viewer>(mPort, tcp, receiveBuffer);
        viewer->ExpectPayloadType(GetParam().payloadType, GetParam().track == Track::Aac ? 4 : 0);
        return viewer;
    }

    RunningManager mManager;
    uint16_t mPort = 0;
    IServer* mServer = nullptr;
    IServerMediaSession* mSession = nullptr;
    IServerMediaSubsession* mTrack = nullptr;
    std::unique_ptr<Feeder> mFeeder;
};

// The kinds fed fast enough to fill a connection within seconds.  A viewer
// that stops reading falls behind by its pause and the wait for the
// server's next probe of its closed window, which doubles each time (seconds
// on a loaded machine): the track keeps 40 s of frames, so that the viewer
// is never overtaken by the oldest frames being dropped, which is what a
// queue's bound is for and not what this test looks at.
class LiveEdgeKindStalls : public LiveEdgeKinds {
protected:
    ULONG Queued() const override { return std::max(GetParam().queued, ULONG(40000 / GetParam().stepMs)); }
};

}  // namespace

// A viewer of each transport, and one of each joining later: all move from
// their own packetiser to the shared packets, each stream whole and its own.
TEST_P(LiveEdgeKinds, EachViewerGetsEveryFrameInOrderAcrossTheMove) {
    std::vector<std::unique_ptr<Viewer>> viewers;
    viewers.push_back(NewViewer(false));
    viewers.push_back(NewViewer(true));
    Viewer* early = viewers[0].get();
    std::thread earlyReader([early] { early->Read(std::chrono::milliseconds(5000)); });
    viewers[1]->Read(std::chrono::milliseconds(1000));
    viewers.push_back(NewViewer(false));
    viewers.push_back(NewViewer(true));
    Viewer* late = viewers[2].get();
    std::thread lateReader([late] { late->Read(std::chrono::milliseconds(3500)); });
    viewers[3]->Read(std::chrono::milliseconds(3500));
    // Sender reports every five seconds or so: a last one to count.
    viewers[1]->Read(std::chrono::milliseconds(1500));
    earlyReader.join();
    lateReader.join();
    const char* names[] = {"udp viewer", "tcp viewer", "late udp viewer", "late tcp viewer"};
    const size_t atLeast = GetParam().packedSize != 0 ? 20 : 100;
    for (size_t i = 0; i < viewers.size(); ++i)
        ExpectEveryFrameInOrder(GetParam(), viewers[i]->Got(), names[i], atLeast);
    for (size_t i = 0; i < viewers.size(); ++i)
        for (size_t j = i + 1; j < viewers.size(); ++j)
            EXPECT_NE(viewers[i]->Got().rtp[0].Word(8), viewers[j]->Got().rtp[0].Word(8));
    EXPECT_FALSE(viewers[1]->Got().reports.empty());
}

// A TCP viewer that stops reading long enough to fill its connection is
// handed back to its own packetiser and carries on where it stopped, and
// the UDP viewer beside it loses nothing.
TEST_P(LiveEdgeKindStalls, AViewerWhoseConnectionFillsUpCarriesOnWhereItStopped) {
    DebugCapture capture;
    std::unique_ptr<Viewer> stalled = NewViewer(true, 16384);
    std::unique_ptr<Viewer> other = NewViewer(false);
    Viewer* beside = other.get();
    std::thread reader([beside] { beside->Read(std::chrono::milliseconds(18000)); });
    stalled->Read(std::chrono::milliseconds(2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(6000));
    // Long enough for the server's next probe of a window closed for
    // seconds (its interval doubles), after which the connection drains.
    stalled->Read(std::chrono::milliseconds(10000));
    reader.join();
    ExpectEveryFrameInOrder(GetParam(), stalled->Got(), "stalled tcp viewer", 100);
    EXPECT_GE(capture.Count("packetSize = .*retry.*\n"), 1u) << "the connection never filled up";
    ExpectEveryFrameInOrder(GetParam(), other->Got(), "udp viewer beside it", 100);
}

INSTANTIATE_TEST_SUITE_P(Kinds, LiveEdgeKinds, ::testing::ValuesIn(kKinds), KindName);
INSTANTIATE_TEST_SUITE_P(Kinds, LiveEdgeKindStalls,
    ::testing::Values(kKinds[0], kKinds[1], kKinds[2], kKinds[3], kKinds[4], kKinds[6]), KindName);
