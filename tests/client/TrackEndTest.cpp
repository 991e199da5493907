// IMediaSubsessionEndCB and IMediaSubsessionStatus against a scripted server:
// a track ends with the right reason on RTCP BYE, on the RTSP connection's
// close and on silence; synchronisation flips with the first sender report;
// the reception statistics count what arrived.
#include <map>

#include "support/ClientTestKit.h"

using namespace tarpon_test;
using Request = FakeRtspServer::Request;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kSsrc = 0x12345678;

void Put32(std::vector<BYTE>& p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p.push_back(BYTE(v >> (24 - 8 * i)));
}

// An empty receiver report, which a compound RTCP packet must start with.
std::vector<BYTE> EmptyReceiverReport() {
    std::vector<BYTE> p{0x80, 201, 0, 1};
    Put32(p, 0x0BADF00D);
    return p;
}

std::vector<BYTE> Bye(const std::string& reason) {
    std::vector<BYTE> body;
    Put32(body, kSsrc);
    body.push_back(BYTE(reason.size()));
    body.insert(body.end(), reason.begin(), reason.end());
    while (body.size() % 4 != 0) body.push_back(0);
    std::vector<BYTE> p = EmptyReceiverReport();
    p.insert(p.end(), {0x81, 203, 0, BYTE(body.size() / 4)});
    p.insert(p.end(), body.begin(), body.end());
    return p;
}

std::vector<BYTE> SenderReport(uint32_t ntpSeconds, uint32_t ntpFraction, uint32_t rtpTimestamp) {
    std::vector<BYTE> p{0x80, 200, 0, 6};
    Put32(p, kSsrc);
    Put32(p, ntpSeconds);
    Put32(p, ntpFraction);
    Put32(p, rtpTimestamp);
    Put32(p, 10);    // packets sent
    Put32(p, 3200);  // octets sent
    return p;
}

struct TrackEndTest : ::testing::Test {
    FakeRtspServer server{[](const Request& r) {
        if (r.method == "DESCRIBE") {
            return FakeRtspServer::Reply(r, 200, "OK", "Content-Type: application/sdp\r\n", AudioSdp());
        }
        if (r.method == "SETUP") {
            std::string transport = r.Header("Transport");
            if (transport.find("TCP") == std::string::npos) transport += ";server_port=6970-6971";
            return FakeRtspServer::Reply(r, 200, "OK", "Transport: " + transport + "\r\nSession: 4711\r\n");
        }
        return FakeRtspServer::Reply(r, 200, "OK", "Session: 4711\r\n");
    }};
    // Outlive the sessions that play into them; one per Play.
    std::vector<std::unique_ptr<EndFrameRecorder>> callbacks;
    EndFrameRecorder* callback = nullptr;
    RunningManager manager;
    ComPtr<IClient> client;
    ComPtr<IMediaSession> session;
    ComPtr<IMediaSubsession> track;
    ComPtr<IMediaSubsessionStatus> status;
    UdpSender udp;
    uint16_t sequence = 1;

    void Play(bool tcp) {
        Text name("tarpon-test");
        ASSERT_EQ(manager->CreateClient(name, 0, client.Receive()), S_OK);
        session = DescribeSession(manager.Get(), client.Get(), server.Url());
        ASSERT_TRUE(session);
        track = Tracks(session.Get()).at(0);
        ASSERT_EQ(track->QueryInterface(IMediaSubsessionStatus::iid, status.ReceiveVoid()), S_OK);
        ASSERT_EQ(client->SetupMediaSubsession(track.Get(), tcp ? 1 : 0), S_OK);
        callbacks.push_back(std::make_unique<EndFrameRecorder>());
        callback = callbacks.back().get();
        ASSERT_EQ(track->StartPlaying(callback), S_OK);
        ASSERT_EQ(client->PlayMediaSession(session.Get()), S_OK);
    }
    // One RTP packet of 40 ms (320 samples at 8000 Hz) per call.
    void SendPacket(bool tcp, uint32_t timestamp) {
        const std::vector<BYTE> packet = RtpPacket(97, sequence++, timestamp, true, std::vector<BYTE>(640, 1), kSsrc);
        if (tcp) {
            server.SendInterleaved(0, packet);
        } else {
            udp.Send(ClientPort(track.Get()), packet);
        }
    }
    void SendRtcp(bool tcp, const std::vector<BYTE>& packet) {
        if (tcp) {
            server.SendInterleaved(1, packet);
        } else {
            udp.Send(uint16_t(ClientPort(track.Get()) + 1), packet);
        }
    }
    // Packets until the track delivered count frames (bounded).
    void Feed(bool tcp, size_t count) {
        for (int i = 0; i < 200 && callback->Frames().size() < count; ++i) {
            SendPacket(tcp, 320u * sequence);
            callback->WaitForFrames(count, std::chrono::milliseconds(20));
        }
        ASSERT_GE(callback->Frames().size(), count);
    }
};

}  // namespace

TEST_F(TrackEndTest, AByeEndsTheTrackWithItsReason) {
    for (bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "tcp" : "udp");
        Play(tcp);
        Feed(tcp, 3);
        EXPECT_TRUE(callback->WaitForEnd(std::chrono::milliseconds(300)).empty());
        SendRtcp(tcp, Bye("stream over"));
        const auto ends = callback->WaitForEnd(std::chrono::seconds(3));
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_EQ(ends[0].reason, TARPON_TRACK_END_BYE);
        EXPECT_EQ(ends[0].detail, "stream over");
        EXPECT_EQ(track->StopPlaying(), S_OK);
        session.Reset();
        track.Reset();
        status.Reset();
    }
}

TEST_F(TrackEndTest, TheConnectionsCloseEndsTheTrack) {
    for (bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "tcp" : "udp");
        Play(tcp);
        Feed(tcp, 2);
        server.CloseConnections();
        const auto started = Clock::now();
        const auto ends = callback->WaitForEnd(std::chrono::seconds(3));
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_EQ(ends[0].reason, TARPON_TRACK_END_CONNECTION);
        EXPECT_EQ(ends[0].detail, "(null)");
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(1));
        EXPECT_EQ(track->StopPlaying(), S_OK);
        session.Reset();
        track.Reset();
        status.Reset();
    }
}

TEST_F(TrackEndTest, SilenceForTheSetTimeEndsTheTrackOnce) {
    Play(false);
    ASSERT_EQ(status->put_SilenceTimeout(600), S_OK);
    ULONG silence = 0;
    EXPECT_EQ(status->get_SilenceTimeout(&silence), S_OK);
    EXPECT_EQ(silence, 600u);
    // Packets every 100 ms for a second keep the track alive.  The time is
    // taken before the last send: the silence is counted from the first
    // check that saw the packet, which comes after its arrival, so the end
    // comes at least the timeout after this moment however loaded the
    // machine (timing from after the last sleep assumed the sleep took no
    // more than 100 ms).
    Clock::time_point lastPacket;
    for (int i = 0; i < 10; ++i) {
        lastPacket = Clock::now();
        SendPacket(false, 320u * sequence);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(callback->WaitForEnd(std::chrono::milliseconds(1)).empty());
    auto ends = callback->WaitForEnd(std::chrono::seconds(3));
    const double after = std::chrono::duration<double>(Clock::now() - lastPacket).count();
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].reason, TARPON_TRACK_END_SILENCE);
    EXPECT_GE(after, 0.6);
    EXPECT_LE(after, 0.6 + 0.6);  // a check every 100 ms, and a busy machine
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_EQ(callback->WaitForEnd(std::chrono::milliseconds(1)).size(), 1u);  // once only
    EXPECT_EQ(track->StopPlaying(), S_OK);
}

TEST_F(TrackEndTest, SynchronisationFlipsWithTheFirstSenderReport) {
    Play(false);
    VARIANT_BOOL synced = VARIANT_TRUE;
    Feed(false, 3);
    ASSERT_EQ(status->get_Synchronized(&synced), S_OK);
    EXPECT_EQ(synced, VARIANT_FALSE);
    tagRECEPTION_STATS stats{};
    ASSERT_EQ(status->GetReceptionStats(&stats), S_OK);
    EXPECT_EQ(stats.senderReports, 0u);
    EXPECT_EQ(stats.lastSRArrival, 0);

    // The report ties RTP time 800000 to 2026-01-01 00:00:00 UTC.
    const uint32_t unixSeconds = 1767225600;
    const uint32_t ntpSeconds = unixSeconds + 2208988800u;
    SendRtcp(false, SenderReport(ntpSeconds, 0, 800000));
    for (int i = 0; i < 100 && synced == VARIANT_FALSE; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // One second of samples after the reported instant.
        SendPacket(false, 800000 + 8000);
        ASSERT_EQ(status->get_Synchronized(&synced), S_OK);
    }
    EXPECT_EQ(synced, VARIANT_TRUE);
    ASSERT_EQ(status->GetReceptionStats(&stats), S_OK);
    EXPECT_EQ(stats.senderReports, 1u);
    EXPECT_EQ(stats.lastSRNtpMsw, ntpSeconds);
    EXPECT_EQ(stats.lastSRNtpLsw, 0u);
    EXPECT_NE(stats.lastSRArrival, 0);
    // The frame of a synchronised packet carries the server's clock.
    const hyper expected = (int64_t(unixSeconds) + 1) * 10000000;
    hyper last = 0;
    for (int i = 0; i < 100 && last != expected; ++i) {
        last = callback->Frames().back().start;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(last, expected);
    EXPECT_EQ(track->StopPlaying(), S_OK);
}

TEST_F(TrackEndTest, ReceptionStatisticsCountPacketsAndLosses) {
    Play(false);
    // Ten sequence numbers, the fifth never sent.
    for (uint16_t i = 1; i <= 10; ++i) {
        if (i != 5)
            udp.Send(ClientPort(track.Get()), RtpPacket(97, i, 320u * i, true, std::vector<BYTE>(64, 1), kSsrc));
    }
    tagRECEPTION_STATS stats{};
    for (int i = 0; i < 100 && stats.packetsReceived < 9; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(status->GetReceptionStats(&stats), S_OK);
    }
    EXPECT_EQ(stats.packetsReceived, 9u);
    EXPECT_EQ(stats.packetsExpected, 10u);
    EXPECT_EQ(stats.packetsLost, 1);
    EXPECT_EQ(track->StopPlaying(), S_OK);

    // A track object the factory made, without a track, has nothing to say.
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(DllGetClassObject(CLSID_MediaSubsession, IClassFactory::iid, factory.ReceiveVoid()), S_OK);
    ComPtr<IMediaSubsession> detached;
    ASSERT_EQ(factory->CreateInstance(nullptr, IMediaSubsession::iid, detached.ReceiveVoid()), S_OK);
    ComPtr<IMediaSubsessionStatus> detachedStatus;
    ASSERT_EQ(detached->QueryInterface(IMediaSubsessionStatus::iid, detachedStatus.ReceiveVoid()), S_OK);
    EXPECT_EQ(detachedStatus->GetReceptionStats(&stats), E_POINTER);
}
