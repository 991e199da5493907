// The push source of one viewer, driven on the loop thread the way a sink
// drives it: backlog first, skipping to the front when behind, truncation,
// withdrawal of its task, and exactly one task chain per source.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "publishing/PushSource.h"
#include "publishing/ServerMediaSubsessionImpl.h"
#include "support/DebugCapture.h"
#include "support/ServerTestKit.h"

using tarpon::CServerMediaSubsession;
using namespace tarpon_test;

namespace {

// Waits until the loop has run what the calls before it set going on the
// loop: a delivery announced from the ready list, the wake-up that AddFrame
// posts and the read it starts.  Each empty call runs in a loop step after
// the one that ran the call before it, so three of them cover a wake-up,
// its read and the delivery that read announces.  What has not arrived by
// then was never on its way.
void Settle(const RunningManager* manager) {
    for (int turn = 0; turn < 3; ++turn) manager->OnLoop([] {});
}

struct Delivery {
    unsigned size;
    unsigned truncated;
    Bytes bytes;
    timeval time;
};

// A reader in place of an RTP sink: asks for `Request(n)` frames, one after
// the other, asking for the next from inside the after-getting call.
class Reader {
public:
    Reader(const RunningManager* manager, CServerMediaSubsession* track, unsigned bufferSize)
        : mManager(manager), mBuffer(bufferSize) {
        mManager->OnLoop([&] { mSource = tarpon::CPushSource::createNew(*mManager->Impl()->EnvironmentForTesting(), track); });
    }
    ~Reader() { Close(); }
    void Close() {
        if (mSource == nullptr) return;
        mManager->OnLoop([&] {
            Medium::close(mSource);
            mSource = nullptr;
        });
    }
    void Request(int frames) {
        mManager->OnLoop([&] {
            mWanted += frames;
            if (!mSource->isCurrentlyAwaitingData()) Next();
        });
    }
    void StopAndRestart() {
        mManager->OnLoop([&] {
            mSource->stopGettingFrames();
            Next();
        });
    }
    // Asks for one frame and, before its delivery can run, stops and asks again.
    void RequestStopAndRestart() {
        mManager->OnLoop([&] {
            mWanted = 1;
            Next();
            mSource->stopGettingFrames();
            mWanted = 1;
            Next();
        });
    }
    std::vector<Delivery> Deliveries() {
        std::lock_guard<std::mutex> lock(mLock);
        return mDeliveries;
    }
    bool WaitFor(size_t count, int timeoutMs = 5000) {
        return WaitUntil([&] { return Deliveries().size() >= count; }, timeoutMs);
    }
    FramedSource* Source() const { return mSource; }

private:
    void Next() {
        if (mWanted <= 0) return;
        --mWanted;
        mSource->getNextFrame(mBuffer.data(), unsigned(mBuffer.size()), &AfterGetting, this, nullptr, nullptr);
    }
    static void AfterGetting(void* self, unsigned size, unsigned truncated, timeval time, unsigned) {
        auto* reader = static_cast<Reader*>(self);
        {
            std::lock_guard<std::mutex> lock(reader->mLock);
            reader->mDeliveries.push_back(
                {size, truncated, Bytes(reader->mBuffer.begin(), reader->mBuffer.begin() + size), time});
        }
        reader->Next();
    }

    const RunningManager* mManager;
    FramedSource* mSource = nullptr;  // loop thread only
    Bytes mBuffer;
    int mWanted = 0;   // loop thread only
    std::mutex mLock;  // guards mDeliveries
    std::vector<Delivery> mDeliveries;
};

void SetStartMode(IServerMediaSubsession* track, LONG mode) {
    IServerMediaSubsessionStart* start = nullptr;
    ASSERT_EQ(track->QueryInterface(IServerMediaSubsessionStart::iid, reinterpret_cast<void**>(&start)), S_OK);
    ASSERT_EQ(start->put_StartMode(mode), S_OK);
    start->Release();
}

class PushSource : public ::testing::Test {
protected:
    IServerMediaSubsession* MakeTrack(ULONG maxQueued) {
        Text name("L16");
        EXPECT_EQ(mManager->CreateServerAudioSubsession(maxQueued, 97, 8000, name, 1, 0, 64, 0, &mTrack), S_OK);
        // These cases are about reading the whole queue in order.
        SetStartMode(mTrack, TARPON_START_OLDEST);
        return mTrack;
    }
    CServerMediaSubsession* Impl() { return tarpon::ImplementationOf<CServerMediaSubsession>(mTrack); }
    const RunningManager* Manager() const { return &mManager; }
    void Add(uint8_t tag, size_t size = 3) {
        Bytes frame(size, tag);
        ASSERT_EQ(mTrack->AddFrame(frame.data(), ULONG(frame.size()), nullptr, 0, 0), S_OK);
    }
    int NumClients() {
        tagSOURCE_INFO info{};
        mTrack->get_SourceInfo(&info);
        return info.mNumClients;
    }
    void TearDown() override {
        if (mTrack != nullptr) mTrack->Release();
    }
    static std::vector<int> Tags(const std::vector<Delivery>& d) {
        std::vector<int> tags;
        for (const Delivery& x : d) tags.push_back(x.bytes.empty() ? -1 : x.bytes[0]);
        return tags;
    }

    RunningManager mManager;
    IServerMediaSubsession* mTrack = nullptr;
};

}  // namespace

TEST_F(PushSource, NewViewerGetsTheBacklogOldestFirstThenLiveFrames) {
    MakeTrack(0);
    for (int i = 0; i < 200; ++i) Add(uint8_t(i));
    Reader reader(Manager(), Impl(), 100);
    reader.Request(129);
    ASSERT_TRUE(reader.WaitFor(129));
    std::vector<int> expected;
    for (int i = 71; i < 200; ++i) expected.push_back(i);
    EXPECT_EQ(Tags(reader.Deliveries()), expected);

    reader.Request(2);
    Settle(Manager());
    EXPECT_EQ(reader.Deliveries().size(), 129u);  // caught up: nothing new to give
    Add(200);
    Add(201);
    ASSERT_TRUE(reader.WaitFor(131));
    EXPECT_EQ(Tags(reader.Deliveries()).back(), 201);
}

TEST_F(PushSource, ViewerThatStartsFirstGetsTheFirstFrameEver) {
    MakeTrack(0);
    Reader reader(Manager(), Impl(), 100);
    reader.Request(1);
    Settle(Manager());
    EXPECT_TRUE(reader.Deliveries().empty());
    Add(7);
    Add(8);
    ASSERT_TRUE(reader.WaitFor(1));
    EXPECT_EQ(Tags(reader.Deliveries()), std::vector<int>{7});
}

TEST_F(PushSource, ViewerThatFellBehindContinuesAtTheFront) {
    MakeTrack(1);
    Add(0);
    Reader reader(Manager(), Impl(), 100);
    reader.Request(1);
    ASSERT_TRUE(reader.WaitFor(1));
    for (int i = 1; i <= 7; ++i) Add(uint8_t(i));  // queue now holds 6 and 7
    reader.Request(2);
    ASSERT_TRUE(reader.WaitFor(3));
    EXPECT_EQ(Tags(reader.Deliveries()), (std::vector<int>{0, 6, 7}));
}

TEST_F(PushSource, FrameLargerThanTheBufferIsTruncatedAndTheNextFrameFollows) {
    MakeTrack(0);
    Add(1, 5000);
    Add(2, 10);
    Reader reader(Manager(), Impl(), 4000);
    reader.Request(2);
    ASSERT_TRUE(reader.WaitFor(2));
    const auto d = reader.Deliveries();
    EXPECT_EQ(d[0].size, 4000u);
    EXPECT_EQ(d[0].truncated, 1000u);
    EXPECT_EQ(d[1].size, 10u);
    EXPECT_EQ(d[1].truncated, 0u);
    EXPECT_EQ(d[1].bytes[0], 2);
}

TEST_F(PushSource, TwoViewersGetTheSameFramesAndTimes) {
    MakeTrack(0);
    Reader a(Manager(), Impl(), 100);
    Reader b(Manager(), Impl(), 100);
    EXPECT_EQ(NumClients(), 2);
    a.Request(5);
    for (int i = 0; i < 5; ++i) Add(uint8_t(i));
    b.Request(5);
    ASSERT_TRUE(a.WaitFor(5));
    ASSERT_TRUE(b.WaitFor(5));
    const auto x = a.Deliveries(), y = b.Deliveries();
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(x[i].bytes, y[i].bytes);
        EXPECT_EQ(x[i].time.tv_sec, y[i].time.tv_sec);
        EXPECT_EQ(x[i].time.tv_usec, y[i].time.tv_usec);
    }
}

TEST_F(PushSource, SourceCountsAsAClientAndHoldsItsTrack) {
    MakeTrack(0);
    CServerMediaSubsession* impl = Impl();
    Add(1);
    Add(2);
    auto reader = std::make_unique<Reader>(Manager(), impl, 100);
    EXPECT_EQ(NumClients(), 1);
    // The host lets go of the track; the source still reads it.
    mTrack->Release();
    mTrack = nullptr;
    reader->Request(2);
    ASSERT_TRUE(reader->WaitFor(2));
    EXPECT_EQ(Tags(reader->Deliveries()), (std::vector<int>{1, 2}));
    reader->Close();
}

TEST_F(PushSource, ClosingWithATaskQueuedWithdrawsItSilently) {
    MakeTrack(0);
    DebugCapture capture;
    {
        Reader reader(Manager(), Impl(), 100);
        reader.Request(1);  // nothing queued: it parks
        Settle(Manager());
        reader.Close();
    }
    EXPECT_EQ(NumClients(), 0);
    Add(1);
    Settle(Manager());  // the wake-up AddFrame posts has run, and found no waiter
    EXPECT_TRUE(capture.Lines().empty());
}

TEST_F(PushSource, ClosingAfterTheLastDeliveryWritesNothing) {
    MakeTrack(0);
    Add(1);
    Reader reader(Manager(), Impl(), 100);
    reader.Request(1);
    ASSERT_TRUE(reader.WaitFor(1));
    DebugCapture capture;
    reader.Close();
    EXPECT_TRUE(capture.Lines().empty());
}

TEST_F(PushSource, RestartAfterStopRunsOneChainAndLosesNoFrame) {
    MakeTrack(0);
    Reader reader(Manager(), Impl(), 100);
    reader.Request(1);  // parked
    Settle(Manager());
    reader.Request(0);
    reader.StopAndRestart();  // wants nothing more: Next() does nothing
    reader.Request(1);        // one frame wanted by the restarted reader
    Add(5);
    Add(6);
    ASSERT_TRUE(reader.WaitFor(1));
    Settle(Manager());  // a second chain would have delivered again by now
    EXPECT_EQ(Tags(reader.Deliveries()), std::vector<int>{5});

    // A delivery withdrawn by a stop is made again after the restart.
    reader.RequestStopAndRestart();
    ASSERT_TRUE(reader.WaitFor(2));
    Settle(Manager());  // a second chain would have delivered again by now
    EXPECT_EQ(Tags(reader.Deliveries()), (std::vector<int>{5, 6}));
}
