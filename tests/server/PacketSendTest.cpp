// The packet send routines: interleaved frames on a viewer's RTSP connection
// and datagrams, called directly and through the library's own senders.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>
#include <vector>

#include <GroupsockHelper.hh>
#include <RTPInterface.hh>
#include <liveMedia.hh>

#include "core/MyTaskScheduler.h"
#include "core/MyUsageEnvironment.h"
#include "live555/PacketSendRoutines.h"
#include "live555/SendBatch.h"
#include "support/DebugCapture.h"

using namespace std::chrono_literals;

namespace {

// A connected stream socket pair; the sending end is non-blocking with a
// small send buffer, as the library leaves a viewer's connection.
struct StreamPair {
    int sender = -1;
    int receiver = -1;
    StreamPair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        sender = fds[0];
        receiver = fds[1];
        const int size = 4096;
        ::setsockopt(sender, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        ::setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        ::fcntl(sender, F_SETFL, ::fcntl(sender, F_GETFL) | O_NONBLOCK);
    }
    ~StreamPair() {
        ::close(sender);
        ::close(receiver);
    }
    // Fills the sender's buffers until a send would block; the bytes sent.
    size_t Fill() {
        std::vector<uint8_t> chunk(512, 0xEE);
        size_t total = 0;
        for (ssize_t n; (n = ::send(sender, chunk.data(), chunk.size(), MSG_DONTWAIT)) > 0;) total += size_t(n);
        return total;
    }
    std::vector<uint8_t> Read(size_t n) {
        std::vector<uint8_t> data(n);
        size_t got = 0;
        while (got < n) {
            const ssize_t r = ::recv(receiver, data.data() + got, n - got, 0);
            if (r <= 0) break;
            got += size_t(r);
        }
        data.resize(got);
        return data;
    }
    void Drain() {
        ::fcntl(receiver, F_SETFL, ::fcntl(receiver, F_GETFL) | O_NONBLOCK);
        uint8_t buf[8192];
        while (::recv(receiver, buf, sizeof buf, 0) > 0) {
        }
        ::fcntl(receiver, F_SETFL, ::fcntl(receiver, F_GETFL) & ~O_NONBLOCK);
    }
};

std::vector<uint8_t> Packet(size_t size) {
    std::vector<uint8_t> p(size);
    for (size_t i = 0; i < size; ++i) p[i] = uint8_t(i * 7 + 3);
    return p;
}

sockaddr_storage Loopback(uint16_t port) {
    sockaddr_storage s{};
    auto* in = reinterpret_cast<sockaddr_in*>(&s);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return s;
}

// A UDP socket bound to a free loopback port.
struct UdpPort {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    uint16_t port = 0;
    UdpPort() {
        sockaddr_storage a = Loopback(0);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(sockaddr_in)), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    }
    ~UdpPort() { ::close(fd); }
};

const char* kRetryLine = "packetSize = [0-9]+, send = [0-9]+ \\(retry = [1-9][0-9]*\\)\n";
const char* kGiveUpLine = "packetSize = 1452, send = 0 \\(error = 0000000B\\)\n";

}  // namespace

TEST(InterleavedSend, AFrameIsDollarChannelLengthAndPacket) {
    tarpon_test::DebugCapture capture;
    StreamPair pair;
    const std::vector<uint8_t> packet = Packet(1448);
    EXPECT_TRUE(tarpon::SendInterleavedFrame(pair.sender, 3, packet.data(), unsigned(packet.size())));
    const std::vector<uint8_t> frame = pair.Read(1452);
    ASSERT_EQ(frame.size(), 1452u);
    EXPECT_EQ(frame[0], '$');
    EXPECT_EQ(frame[1], 3);
    EXPECT_EQ(frame[2], 0x05);
    EXPECT_EQ(frame[3], 0xA8);
    EXPECT_TRUE(std::equal(packet.begin(), packet.end(), frame.begin() + 4));
    EXPECT_TRUE(capture.Lines().empty());

    // Larger than the usual buffer: the frame grows rather than overflows.
    const std::vector<uint8_t> big = Packet(3000);
    std::thread reader([&] {
        const std::vector<uint8_t> f = pair.Read(3004);
        ASSERT_EQ(f.size(), 3004u);
        EXPECT_EQ(f[2], 0x0B);
        EXPECT_EQ(f[3], 0xB8);
        EXPECT_TRUE(std::equal(big.begin(), big.end(), f.begin() + 4));
    });
    EXPECT_TRUE(tarpon::SendInterleavedFrame(pair.sender, 0, big.data(), unsigned(big.size())));
    reader.join();
}

// Frames a full connection did not take are held, in order, up to the
// limit; past it they are dropped whole, once reported, and nothing waits.
TEST(InterleavedSend, AFullConnectionHoldsFramesUpToTheLimitThenDropsThemWhole) {
    tarpon_test::DebugCapture capture;
    StreamPair pair;
    pair.Fill();
    const std::vector<uint8_t> packet = Packet(1448);
    const size_t held = tarpon::kStalledConnectionLimit / 1452;
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < held + 20; ++i) {
        EXPECT_TRUE(tarpon::SendInterleavedFrame(pair.sender, uint8_t(i % 200), packet.data(), 1448));
        if (i + 1 == held) {
            EXPECT_TRUE(capture.Lines().empty()) << "held frames are not dropped";
        }
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(kGiveUpLine))) << lines[0];
}

TEST(InterleavedSend, AFrameTakenInPartIsCompletedFirstAndReportsItsRetries) {
    tarpon_test::DebugCapture capture;
    StreamPair pair;
    // Room for a part of the first frame only.
    const std::vector<uint8_t> first = Packet(60000);
    const std::vector<uint8_t> second = Packet(300);
    EXPECT_TRUE(tarpon::SendInterleavedFrame(pair.sender, 1, first.data(), unsigned(first.size())));
    ASSERT_TRUE(capture.Lines().empty());
    // The reader catches up; the rest of the first frame goes before the
    // next, which waited behind it.
    std::vector<uint8_t> received;
    std::thread reader([&] { received = pair.Read(60004 + 304); });
    for (int i = 0; i < 2000 && capture.Count(kRetryLine) == 0; ++i) {
        tarpon::SendInterleavedFrame(pair.sender, 2, second.data(), unsigned(second.size()));
        std::this_thread::sleep_for(1ms);
    }
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(kRetryLine))) << lines[0];
    EXPECT_EQ(lines[0].rfind("packetSize = 60004, send = ", 0), 0u) << lines[0];
    // One more frame now flows whole behind the completed one.
    EXPECT_TRUE(tarpon::SendInterleavedFrame(pair.sender, 2, second.data(), unsigned(second.size())));
    reader.join();
    ASSERT_EQ(received.size(), 60004u + 304u);
    EXPECT_EQ(received[0], '$');
    EXPECT_EQ(received[1], 1);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), received.begin() + 4));
    EXPECT_EQ(received[60004], '$');
    EXPECT_EQ(received[60005], 2);
    EXPECT_TRUE(std::equal(second.begin(), second.end(), received.begin() + 60008));
}

TEST(InterleavedSend, AClosedConnectionDropsTheFrameSilently) {
    tarpon_test::DebugCapture capture;
    StreamPair pair;
    ::shutdown(pair.receiver, SHUT_RDWR);
    const std::vector<uint8_t> packet = Packet(100);
    EXPECT_TRUE(tarpon::SendInterleavedFrame(pair.sender, 0, packet.data(), unsigned(packet.size())));
    EXPECT_TRUE(capture.Lines().empty());
}

class DatagramSend : public ::testing::Test {
protected:
    void SetUp() override { env = tarpon::CMyUsageEnvironment::createNew(scheduler); }
    void TearDown() override { env->reclaim(); }
    tarpon::CMyTaskScheduler scheduler;
    tarpon::CMyUsageEnvironment* env = nullptr;
};

TEST_F(DatagramSend, AWholeDatagramArrivesAndWritesNothing) {
    tarpon_test::DebugCapture capture;
    UdpPort to;
    const int from = ::socket(AF_INET, SOCK_DGRAM, 0);
    const std::vector<uint8_t> packet = Packet(1200);
    EXPECT_TRUE(tarpon::SendDatagram(*env, from, Loopback(to.port), 0, packet.data(), unsigned(packet.size())));
    std::vector<uint8_t> got(2000);
    const ssize_t n = ::recv(to.fd, got.data(), got.size(), 0);
    ASSERT_EQ(n, 1200);
    got.resize(size_t(n));
    EXPECT_EQ(got, packet);
    EXPECT_TRUE(capture.Lines().empty());
    ::close(from);
}

TEST_F(DatagramSend, ARefusedDatagramReportsFailureOnce) {
    tarpon_test::DebugCapture capture;
    UdpPort to;
    const int from = ::socket(AF_INET, SOCK_DGRAM, 0);
    const std::vector<uint8_t> tooBig(70000, 1);  // more than a UDP datagram holds
    EXPECT_FALSE(tarpon::SendDatagram(*env, from, Loopback(to.port), 0, tooBig.data(), unsigned(tooBig.size())));
    const std::string expected =
        "writeSocket(" + std::to_string(from) + "), sendTo() error: wrote -1 bytes instead of 70000: ";
    EXPECT_EQ(capture.Lines(), std::vector<std::string>{expected});
    EXPECT_EQ(std::string(env->getResultMsg()).rfind(expected, 0), 0u);
    EXPECT_GT(std::string(env->getResultMsg()).size(), expected.size());  // the system's reason follows
    ::close(from);
}

TEST_F(DatagramSend, TimeToLiveZeroLeavesTheSocketAlone) {
    UdpPort to;
    const int from = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int five = 5;
    ASSERT_EQ(::setsockopt(from, IPPROTO_IP, IP_MULTICAST_TTL, &five, sizeof five), 0);
    const std::vector<uint8_t> packet = Packet(10);
    auto ttl = [&] {
        int v = 0;
        socklen_t len = sizeof v;
        ::getsockopt(from, IPPROTO_IP, IP_MULTICAST_TTL, &v, &len);
        return v;
    };
    EXPECT_TRUE(tarpon::SendDatagram(*env, from, Loopback(to.port), 0, packet.data(), 10));
    EXPECT_EQ(ttl(), 5);
    EXPECT_TRUE(tarpon::SendDatagram(*env, from, Loopback(to.port), 7, packet.data(), 10));
    EXPECT_EQ(ttl(), 7);
    ::close(from);
}

// The library's own senders must reach these routines, not the library's.
TEST_F(DatagramSend, TheLibrarySendsThroughTheModulesRoutines) {
    tarpon_test::DebugCapture capture;
    UdpPort to;
    sockaddr_storage group = Loopback(0);
    Groupsock gs(*env, group, Port(0), 255);
    gs.changeDestinationParameters(Loopback(to.port), Port(to.port), 255);
    std::vector<uint8_t> tooBig(70000, 2);
    EXPECT_FALSE(gs.output(*env, tooBig.data(), unsigned(tooBig.size())));
    EXPECT_EQ(capture.Count("writeSocket\\([0-9]+\\), sendTo\\(\\) error: wrote -1 bytes instead of 70000: "), 1u);

    // Interleaved: an RTP interface with the stream socket of a stalled viewer.
    StreamPair pair;
    pair.Fill();
    capture.Clear();
    struct Owner : Medium {
        explicit Owner(UsageEnvironment& e) : Medium(e) {}
    };
    Owner* owner = new Owner(*env);
    {
        RTPInterface rtp(owner, &gs);
        rtp.setStreamSocket(pair.sender, 2, nullptr);
        std::vector<uint8_t> packet = Packet(1448);
        gs.removeAllDestinations();
        // The library's own routine would block on the full connection.
        for (size_t i = 0; i <= tarpon::kStalledConnectionLimit / 1452; ++i) {
            rtp.sendPacket(packet.data(), unsigned(packet.size()));
        }
        EXPECT_EQ(capture.Count(kGiveUpLine), 1u);
        rtp.removeStreamSocket(pair.sender, 2);
    }
    Medium::close(owner);
}

TEST(InterleavedSend, AfterAGiveUpFramesAreDroppedWholeUntilTheViewerReadsAgain) {
    tarpon_test::DebugCapture capture;
    StreamPair pair;
    const size_t filled = pair.Fill();
    const std::vector<uint8_t> packet = Packet(1448);
    const size_t held = tarpon::kStalledConnectionLimit / 1452;
    for (size_t i = 0; i < held + 1; ++i) tarpon::SendInterleavedFrame(pair.sender, 0, packet.data(), 1448);
    ASSERT_EQ(capture.Count(kGiveUpLine), 1u);
    // Still stalled: dropped at once, no line.
    for (int i = 0; i < 20; ++i) tarpon::SendInterleavedFrame(pair.sender, 9, packet.data(), 1448);
    EXPECT_EQ(capture.Lines().size(), 1u);

    // The viewer reads again: it gets every held frame whole and in order,
    // none of the dropped ones, then frames flow again.
    size_t heldReceived = 0;
    bool intact = true;
    std::thread reader([&] {
        EXPECT_EQ(pair.Read(filled).size(), filled);
        for (;;) {
            const std::vector<uint8_t> f = pair.Read(1452);
            if (f.size() != 1452 || f[0] != '$') {
                intact = false;
                return;
            }
            if (f[1] == 0) ++heldReceived;
            if (f[1] == 9) intact = false;
            if (f[1] == 5) return;
        }
    });
    // Dropped while anything is held; the send that finds all taken goes out.
    for (int i = 0; i < 5000 && capture.Count(kRetryLine) == 0; ++i) {
        tarpon::SendInterleavedFrame(pair.sender, 7, packet.data(), 1448);
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(capture.Count(kRetryLine), 1u);
    EXPECT_TRUE(tarpon::SendInterleavedFrame(pair.sender, 5, packet.data(), 1448));
    reader.join();
    EXPECT_TRUE(intact);
    EXPECT_EQ(heldReceived, held);
}

// A batch holds datagrams until it is flushed, sends them then, reports a
// refused one as a single send does and still sends the ones after it.
TEST_F(DatagramSend, ABatchSendsAtItsFlushAndAReportedRefusalStopsNoOther) {
    tarpon_test::DebugCapture capture;
    UdpPort to;
    const int from = ::socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_storage destination = Loopback(to.port);
    const std::vector<uint8_t> first(100, 1), tooBig(70000, 2), last(100, 3);
    uint8_t buffer[2048];
    {
        tarpon::CSendBatch batch;
        for (const std::vector<uint8_t>* p : {&first, &tooBig, &last})
            EXPECT_TRUE(tarpon::SendDatagram(*env, from, destination, 0, p->data(), unsigned(p->size())));
        EXPECT_LT(::recv(to.fd, buffer, sizeof buffer, MSG_DONTWAIT), 0) << "sent before the flush";
        batch.Flush();
        EXPECT_FALSE(batch.StalledConnection());
    }
    for (const std::vector<uint8_t>* p : {&first, &last}) {
        const ssize_t n = ::recv(to.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        ASSERT_EQ(n, 100);
        EXPECT_EQ(buffer[0], (*p)[0]);
    }
    const std::string expected =
        "writeSocket(" + std::to_string(from) + "), sendTo() error: wrote -1 bytes instead of 70000: ";
    EXPECT_EQ(capture.Lines(), std::vector<std::string>{expected});
    ::close(from);
}

// A batch's interleaved frames for one connection go out as the same bytes
// single sends would make; on a full connection they wait in its stall,
// and the batch says so.
TEST(InterleavedSend, ABatchSendsAConnectionsFramesTogetherAndTellsAFullOne) {
    StreamPair pair;
    const std::vector<uint8_t> a = Packet(1448), b = Packet(300);
    {
        tarpon::CSendBatch batch;
        batch.AddInterleaved(pair.sender, 0, a.data(), unsigned(a.size()), nullptr, nullptr);
        batch.AddInterleaved(pair.sender, 1, b.data(), unsigned(b.size()), nullptr, nullptr);
        batch.Flush();
        EXPECT_FALSE(batch.StalledConnection());
    }
    const std::vector<uint8_t> got = pair.Read(4 + 1448 + 4 + 300);
    ASSERT_EQ(got.size(), 4u + 1448 + 4 + 300);
    EXPECT_EQ(
        std::vector<uint8_t>(got.begin(), got.begin() + 4), (std::vector<uint8_t>{'$', 0, 1448 >> 8, 1448 & 0xFF}));
    EXPECT_EQ(std::vector<uint8_t>(got.begin() + 4, got.begin() + 4 + 1448), a);
    EXPECT_EQ(std::vector<uint8_t>(got.begin() + 1452, got.begin() + 1456), (std::vector<uint8_t>{'$', 1, 0x01, 0x2C}));
    EXPECT_EQ(std::vector<uint8_t>(got.begin() + 1456, got.end()), b);

    pair.Fill();
    tarpon::CSendBatch batch;
    batch.AddInterleaved(pair.sender, 0, a.data(), unsigned(a.size()), nullptr, nullptr);
    batch.Flush();
    EXPECT_TRUE(batch.StalledConnection());
    EXPECT_TRUE(tarpon::ConnectionStalled(pair.sender));
}
