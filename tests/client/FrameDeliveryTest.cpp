// Frame delivery through CMyMediaSink: RTP packets sent straight to the port
// of an initiated L16 track (every packet is one frame), received in the
// host's buffers.
#include <chrono>
#include <thread>

#include "receiving/MyMediaSink.h"
#include "support/ClientTestKit.h"
#include "support/DebugCapture.h"

using namespace tarpon_test;

namespace {

struct DeliveryTest : ::testing::Test {
    CallbackPool callbacks;
    RunningManager manager;
    ComPtr<IMediaSession> session = MakeSession(manager.Get(), AudioSdp());
    ComPtr<IMediaSubsession> track = Tracks(session.Get()).at(0);
    uint16_t port = ClientPort(track.Get());
    UdpSender sender;
    uint16_t sequence = 1000;
    uint32_t timestamp = 5000;

    // One frame of size bytes (a counting pattern), 100 ms after the last.
    void SendFrame(size_t size) {
        std::vector<BYTE> payload(size);
        for (size_t i = 0; i < size; ++i) payload[i] = BYTE(i * 7 + sequence);
        sender.Send(port, RtpPacket(97, sequence++, timestamp, true, payload));
        timestamp += 800;
    }
    // Sends frames until count have arrived or the time is up.
    bool Deliver(FrameRecorder& callback, size_t count, size_t size = 160) {
        for (int i = 0; i < 200 && callback.Frames().size() < count; ++i) {
            SendFrame(size);
            callback.WaitForFrames(count, std::chrono::milliseconds(20));
        }
        return callback.Frames().size() >= count;
    }
    // Five frames, then time enough for the loop to have delivered them.
    void SendFramesAndWait() {
        for (int i = 0; i < 5; ++i) SendFrame(100);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The track plays again into a fresh callback: count frames arrive.
    void ExpectPlaysAgain(size_t count) {
        FrameRecorder& again = callbacks.New();
        ASSERT_EQ(track->StartPlaying(&again), S_OK);
        EXPECT_TRUE(Deliver(again, count));
        EXPECT_EQ(track->StopPlaying(), S_OK);
    }
};

}  // namespace

TEST(PresentationTime, HundredNanosecondsSince1970) {
    struct Case {
        long seconds, microseconds;
        hyper expected;
    } const cases[] = {
        {0, 0, 0},
        {1, 0, 10000000},
        {0, 1, 10},
        {1700000000, 999999, (1700000000LL * 1000000 + 999999) * 10},
        {2147483647, 999999, (2147483647LL * 1000000 + 999999) * 10},   // no 32-bit overflow
        {2147483648L, 0, 2147483648LL * 10000000},                      // 2038-01-19 and later
        {4102444800L, 500000, (4102444800LL * 1000000 + 500000) * 10},  // 2100-01-01
        {-1, 0, -10000000},
    };
    for (const Case& c : cases) {
        struct timeval tv;
        tv.tv_sec = c.seconds;
        tv.tv_usec = c.microseconds;
        EXPECT_EQ(tarpon::PresentationTime100ns(tv), c.expected) << c.seconds << "." << c.microseconds;
    }
}

TEST_F(DeliveryTest, StartPlayingAsksForOneBufferBeforeItReturns) {
    FrameRecorder& callback = callbacks.New();
    ASSERT_EQ(track->StartPlaying(&callback), S_OK);
    EXPECT_EQ(callback.GetBufferCalls(), 1);
    EXPECT_EQ(callback.ReceiveCalls(), 0);
    EXPECT_GT(callback.Refs(), 1u);  // the sink holds the callback
    ASSERT_EQ(track->StopPlaying(), S_OK);
    EXPECT_EQ(callback.Refs(), 1u);
}

TEST_F(DeliveryTest, FramesArriveInTheHostBuffersWithTheirTimes) {
    FrameRecorder& callback = callbacks.New();
    ASSERT_EQ(track->StartPlaying(&callback), S_OK);
    ASSERT_TRUE(Deliver(callback, 3));
    ASSERT_EQ(track->StopPlaying(), S_OK);
    const auto frames = callback.Frames();
    const auto now =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count() *
        10;
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].data.size(), 160u);
        EXPECT_EQ(frames[i].numTruncatedBytes, 0u);
        EXPECT_TRUE(frames[i].sameBuffer);
        EXPECT_EQ(frames[i].end, frames[i].start);  // no duration from this source
        // Wall-clock times: within a minute of now.
        EXPECT_LT(std::llabs(frames[i].start - now), 600000000LL);
        if (i > 0) {
            // 800 ticks at 8000 Hz apart: 100 ms, in 100 ns units (within the
            // library's microsecond rounding).
            EXPECT_NEAR(double(frames[i].start - frames[i - 1].start), 1000000.0, 20.0);
        }
    }
    EXPECT_TRUE(callback.Alternated());
    EXPECT_EQ(callback.GetBufferCalls(), callback.ReceiveCalls() + 1);
}

TEST_F(DeliveryTest, AFrameLargerThanTheBufferIsTruncated) {
    FrameRecorder& callback = callbacks.New(4096);
    ASSERT_EQ(track->StartPlaying(&callback), S_OK);
    for (int i = 0; i < 200 && callback.Frames().empty(); ++i) {
        SendFrame(5000);
        callback.WaitForFrames(1, std::chrono::milliseconds(20));
    }
    ASSERT_EQ(track->StopPlaying(), S_OK);
    const auto frames = callback.Frames();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].data.size(), 4096u);
    EXPECT_EQ(frames[0].numTruncatedBytes, 904u);
}

TEST_F(DeliveryTest, StartAndStopTwice) {
    FrameRecorder& callback = callbacks.New();
    FrameRecorder& other = callbacks.New();
    DebugCapture capture;
    ASSERT_EQ(track->StartPlaying(&callback), S_OK);
    EXPECT_EQ(track->StartPlaying(&other), S_OK);
    EXPECT_EQ(capture.Count("CMediaSubsession::StartPlaying: already playing\n"), 1u);
    EXPECT_EQ(other.GetBufferCalls(), 0);
    EXPECT_EQ(other.Refs(), 1u);
    ASSERT_TRUE(Deliver(callback, 1));
    EXPECT_EQ(other.ReceiveCalls(), 0);
    EXPECT_EQ(track->StopPlaying(), S_OK);
    EXPECT_EQ(track->StopPlaying(), S_OK);
    EXPECT_EQ(capture.Count("CMediaSubsession::StopPlaying: not playing\n"), 1u);
    EXPECT_EQ(capture.Lines().size(), 2u);
    // Stopped means stopped: nothing reaches the host any more.
    const int receives = callback.ReceiveCalls();
    SendFramesAndWait();
    EXPECT_EQ(callback.ReceiveCalls(), receives);
    // And playing can start again.
    ExpectPlaysAgain(1);
}

TEST_F(DeliveryTest, AFailingGetBufferStopsDelivery) {
    FrameRecorder& callback = callbacks.New();
    callback.getBufferResult = E_OUTOFMEMORY;
    DebugCapture capture;
    ASSERT_EQ(track->StartPlaying(&callback), S_OK);
    SendFramesAndWait();
    EXPECT_EQ(callback.GetBufferCalls(), 1);
    EXPECT_EQ(callback.ReceiveCalls(), 0);
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(ErrorLinePattern("MyMediaSink", 0x8007000E))));
    EXPECT_EQ(lines[1],
        "tarpon: no more frames for this track: the host's GetBuffer failed: out of memory (hr=0x8007000e)\n");
    // Still playing, but silent, until stopped.
    EXPECT_EQ(track->StartPlaying(&callback), S_OK);
    EXPECT_EQ(capture.Count("CMediaSubsession::StartPlaying: already playing\n"), 1u);
    EXPECT_EQ(track->StopPlaying(), S_OK);
}

TEST_F(DeliveryTest, ReceiveResultsDecideWhetherDeliveryGoesOn) {
    FrameRecorder& callback = callbacks.New();
    callback.receiveResult = S_FALSE;
    DebugCapture capture;
    ASSERT_EQ(track->StartPlaying(&callback), S_OK);
    ASSERT_TRUE(Deliver(callback, 2));  // S_FALSE keeps it going
    EXPECT_EQ(capture.Lines().size(), 0u);

    // Let the frames still on their way arrive before the result changes.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const size_t before = callback.Frames().size();
    callback.receiveResult = E_FAIL;
    ASSERT_TRUE(Deliver(callback, before + 1));
    SendFramesAndWait();
    EXPECT_EQ(callback.Frames().size(), before + 1);
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(ErrorLinePattern("MyMediaSink", 0x80004005))));
    EXPECT_EQ(lines[1],
        "tarpon: no more frames for this track: the host's Receive failed: an unexpected failure inside the library "
        "(hr=0x80004005)\n");

    // A failed Receive leaves the track playing: StartPlaying says so until
    // StopPlaying, after which delivery starts afresh.
    EXPECT_EQ(track->StartPlaying(&callback), S_OK);
    EXPECT_EQ(capture.Count("CMediaSubsession::StartPlaying: already playing\n"), 1u);
    EXPECT_EQ(track->StopPlaying(), S_OK);
    callback.receiveResult = S_OK;
    ASSERT_EQ(track->StartPlaying(&callback), S_OK);
    EXPECT_TRUE(Deliver(callback, before + 3));
    EXPECT_EQ(track->StopPlaying(), S_OK);
}

TEST_F(DeliveryTest, ANullCallbackPlaysSilently) {
    DebugCapture capture;
    ASSERT_EQ(track->StartPlaying(nullptr), S_OK);
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
        "tarpon: no more frames for this track: the host's GetBuffer failed: a required pointer is null, or the object "
        "is no longer attached to a running manager (hr=0x80004003)\n");
    EXPECT_EQ(track->StopPlaying(), S_OK);
    EXPECT_EQ(capture.Lines().size(), 1u);
}

TEST_F(DeliveryTest, StopPlayingFromInsideReceiveEndsTheCallbacks) {
    FrameRecorder& callback = callbacks.New();
    IMediaSubsession* raw = track.Get();
    std::atomic<HRESULT> stopResult{E_UNEXPECTED};
    callback.onReceive = [&] { stopResult = raw->StopPlaying(); };
    ASSERT_EQ(track->StartPlaying(&callback), S_OK);
    ASSERT_TRUE(Deliver(callback, 1));
    SendFramesAndWait();
    EXPECT_EQ(stopResult, S_OK);
    EXPECT_EQ(callback.ReceiveCalls(), 1);
    EXPECT_EQ(callback.GetBufferCalls(), 1);
    EXPECT_EQ(callback.Refs(), 1u);  // the sink is gone and released the callback
    DebugCapture capture;
    EXPECT_EQ(track->StopPlaying(), S_OK);
    EXPECT_EQ(capture.Count("CMediaSubsession::StopPlaying: not playing\n"), 1u);
}

TEST_F(DeliveryTest, StopPlayingFromInsideGetBufferEndsTheCallbacks) {
    FrameRecorder& callback = callbacks.New();
    IMediaSubsession* raw = track.Get();
    std::atomic<HRESULT> stopResult{E_UNEXPECTED};
    // The second buffer request is the one that follows the first frame.
    callback.onGetBuffer = [&] {
        if (callback.GetBufferCalls() == 2) stopResult = raw->StopPlaying();
    };
    ASSERT_EQ(track->StartPlaying(&callback), S_OK);
    ASSERT_TRUE(Deliver(callback, 1));
    SendFramesAndWait();
    EXPECT_EQ(stopResult, S_OK);
    EXPECT_EQ(callback.ReceiveCalls(), 1);
    EXPECT_EQ(callback.GetBufferCalls(), 2);
    EXPECT_EQ(callback.Refs(), 1u);
    // Playing starts again normally.
    ExpectPlaysAgain(2);
}

TEST_F(DeliveryTest, ReleasingTheSessionClosesItsSinks) {
    FrameRecorder& callback = callbacks.New();
    ASSERT_EQ(track->StartPlaying(&callback), S_OK);
    ASSERT_TRUE(Deliver(callback, 1));
    session.Reset();
    EXPECT_EQ(callback.Refs(), 1u);
    DebugCapture capture;
    EXPECT_EQ(track->StopPlaying(), E_POINTER);
    EXPECT_EQ(capture.Count(ErrorLinePattern("MediaSubsessionImpl", 0x80004003)), 1u);
}
