// One loop serving many things at once: a viewer of a manager's own server
// keeps receiving while a client request of that manager waits on a server
// that never answers, and a healthy viewer is untouched by viewers whose
// connections are full.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "support/ClientServerKit.h"
#include "support/ServerTestKit.h"

using namespace tarpon_test;
using namespace std::chrono_literals;

namespace {

HRESULT MakeH264Track(IManager* manager, IServerMediaSubsession** track) {
    Text h264("H264");
    return manager->CreateServerVideoSubsession(0, 640, 480, 90000, h264, 0, 2000, track);
}

// A non-IDR slice NAL unit of size bytes whose payload starts with index.
Bytes Unit(uint32_t index, size_t size) {
    Bytes unit(size, 0x5A);
    unit[0] = 0x41;
    for (int b = 0; b < 4; ++b) unit[1 + b] = uint8_t(index >> (8 * b));
    return unit;
}

uint32_t IndexOf(const BYTE* data, ULONG size) {
    uint32_t index = 0;
    for (int b = 0; b < 4 && ULONG(1 + b) < size; ++b) index |= uint32_t(data[1 + b]) << (8 * b);
    return index;
}

// Feeds numbered units at 30 per second from its own thread.
class NumberedFeeder {
public:
    NumberedFeeder(IServerMediaSubsession* track, size_t unitSize)
        : mThread([this, track, unitSize] {
              auto next = std::chrono::steady_clock::now();
              while (!mStop.load()) {
                  Bytes unit = Unit(mFed.load(), unitSize);
                  track->AddFrame(unit.data(), ULONG(unit.size()), nullptr, 0, 0);
                  mFed.fetch_add(1);
                  next += 33ms;
                  std::this_thread::sleep_until(next);
              }
          }) {}
    ~NumberedFeeder() { Stop(); }
    void Stop() {
        mStop.store(true);
        if (mThread.joinable()) mThread.join();
    }
    uint32_t Fed() const { return mFed.load(); }

private:
    std::atomic<bool> mStop{false};
    std::atomic<uint32_t> mFed{0};
    std::thread mThread;
};

// What a viewer received: the indices, and the longest pause between two.
class Arrivals {
public:
    void Attach(FrameRecorder& recorder) {
        recorder.onFrame = [this](const BYTE* data, ULONG size, hyper) {
            const auto now = std::chrono::steady_clock::now();
            std::lock_guard<std::mutex> hold(mLock);
            mIndices.insert(IndexOf(data, size));
            if (mCounting && mHaveLast) mLongestGap = std::max(mLongestGap, now - mLast);
            mLast = now;
            mHaveLast = true;
        };
    }
    void StartCountingGaps() {
        std::lock_guard<std::mutex> hold(mLock);
        mCounting = true;
        mHaveLast = false;
    }
    // Indices in [first, end) that never arrived.
    std::vector<uint32_t> Missing(uint32_t first, uint32_t end) {
        std::lock_guard<std::mutex> hold(mLock);
        std::vector<uint32_t> missing;
        for (uint32_t i = first; i < end; ++i) {
            if (mIndices.count(i) == 0) missing.push_back(i);
        }
        return missing;
    }
    bool Has(uint32_t index) {
        std::lock_guard<std::mutex> hold(mLock);
        return mIndices.count(index) != 0;
    }
    std::chrono::steady_clock::duration LongestGap() {
        std::lock_guard<std::mutex> hold(mLock);
        return mLongestGap;
    }

private:
    std::mutex mLock;  // guards everything below
    std::set<uint32_t> mIndices;
    std::chrono::steady_clock::time_point mLast;
    bool mHaveLast = false;
    bool mCounting = false;
    std::chrono::steady_clock::duration mLongestGap{};
};

// A TCP port that accepts connections and never says a word.
class SilentServer {
public:
    SilentServer() {
        mListener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(mListener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(mListener, 8);
        socklen_t length = sizeof a;
        ::getsockname(mListener, reinterpret_cast<sockaddr*>(&a), &length);
        mPort = ntohs(a.sin_port);
    }
    ~SilentServer() { ::close(mListener); }
    std::string Url() const { return "rtsp://127.0.0.1:" + std::to_string(mPort) + "/silent"; }

private:
    int mListener = -1;  // the kernel completes the handshakes; nobody reads
    unsigned short mPort = 0;
};

// A viewer over TCP interleaving that sets up, plays and then never reads.
class NonReadingViewer {
public:
    explicit NonReadingViewer(unsigned short port) {
        mSocket = ::socket(AF_INET, SOCK_STREAM, 0);
        const int small = 4096;
        ::setsockopt(mSocket, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        mUrl = "rtsp://127.0.0.1:" + std::to_string(port) + "/live";
        if (::connect(mSocket, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
        const std::string sdp = Request("DESCRIBE " + mUrl + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n");
        std::smatch m;
        if (!std::regex_search(sdp, m, std::regex("a=control:(track[0-9]+)"))) return;
        const std::string setup =
            Request("SETUP " + mUrl + "/" + std::string(m[1]) +
                    " RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
        if (!std::regex_search(setup, m, std::regex("Session: ([0-9A-Fa-f]+)"))) return;
        const std::string play =
            Request("PLAY " + mUrl + "/ RTSP/1.0\r\nCSeq: 3\r\nSession: " + std::string(m[1]) + "\r\n\r\n");
        // The first RTCP report may come ahead of the answer.
        mPlaying = play.find("RTSP/1.0 200 OK\r\nCSeq: 3\r\n") != std::string::npos;
    }
    ~NonReadingViewer() { ::close(mSocket); }
    bool Playing() const { return mPlaying; }

private:
    // Sends a request and reads up to the end of its answer's headers and body.
    std::string Request(const std::string& text) {
        ::send(mSocket, text.data(), text.size(), MSG_NOSIGNAL);
        std::string data;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        char buffer[4096];
        while (std::chrono::steady_clock::now() < deadline) {
            const size_t begin = data.find("RTSP/1.0 ");
            const size_t end = data.find("\r\n\r\n", begin == std::string::npos ? 0 : begin);
            if (begin != std::string::npos && end != std::string::npos) {
                const size_t at = data.find("Content-Length: ");
                const size_t length = at != std::string::npos && at < end ? std::stoul(data.substr(at + 16)) : 0;
                if (data.size() >= end + 4 + length) return data;
            }
            const ssize_t n = ::recv(mSocket, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            data.append(buffer, size_t(n));
        }
        return data;
    }

    int mSocket = -1;
    std::string mUrl;
    bool mPlaying = false;
};

}  // namespace

TEST(SharedLoop, AViewerKeepsReceivingWhileARequestOfTheSameManagerWaits) {
    RunningManager manager;
    PublishedStream stream;
    ASSERT_EQ(stream.Start(manager.Get(), MakeH264Track, false), "");
    FrameRecorder recorder(1 << 16, false);
    Arrivals arrivals;
    arrivals.Attach(recorder);
    Viewer viewer;
    ASSERT_EQ(viewer.Open(manager.Get(), stream.Url(false), {}, &recorder), "");
    NumberedFeeder feeder(stream.Track(), 1200);
    ASSERT_TRUE(WaitUntil([&] { return recorder.Count() >= 10; }, 10000));

    // A client of the same manager asks a server that never answers.
    SilentServer silent;
    ComPtr<IClient> client;
    Text name("waiting client");
    ASSERT_EQ(manager->CreateClient(name, 0, client.Receive()), S_OK);
    std::atomic<bool> described{false};
    std::thread request([&] {
        Text url(silent.Url().c_str());
        BSTR sdp = nullptr;
        client->Describe(url, &sdp);
        SysFreeString(sdp);
        described = true;
    });
    std::this_thread::sleep_for(300ms);  // the request is on its way
    const uint32_t first = feeder.Fed();
    // A host call from another thread waits for the request, as every
    // marshalled call does while one runs.
    std::atomic<bool> laterCallReturned{false};
    std::atomic<HRESULT> laterCall{S_OK};
    std::thread later([&] {
        ComPtr<IUserAuthenticationDatabase> users;
        Text realm("later");
        laterCall = manager->CreateUserAuthenticationDatabase(realm, users.Receive());
        laterCallReturned = true;
    });
    std::this_thread::sleep_for(1500ms);
    const uint32_t end = feeder.Fed();
    // Every unit fed while the request waited arrives, while it still waits.
    ASSERT_TRUE(WaitUntil([&] { return arrivals.Has(end - 1); }, 2000));
    EXPECT_FALSE(described.load());
    EXPECT_FALSE(laterCallReturned.load());
    EXPECT_EQ(arrivals.Missing(first, end), std::vector<uint32_t>{});

    // Stopping the manager ends the wait, and the call behind it is refused.
    ASSERT_EQ(manager->Stop(), S_OK);
    request.join();
    later.join();
    EXPECT_TRUE(described.load());
    EXPECT_EQ(laterCall.load(), TARPON_E_NOT_RUNNING);
    feeder.Stop();
    ASSERT_EQ(manager->Run(), S_OK);
    viewer.Close();
    client.Reset();
    stream.Release();
}

TEST(SharedLoop, ViewersWhoseConnectionsAreFullCostAHealthyViewerNothing) {
    RunningManager serverManager;
    RunningManager clientManager;
    PublishedStream stream;
    ASSERT_EQ(stream.Start(serverManager.Get(), MakeH264Track, false), "");
    const unsigned short port = std::stoi(std::regex_replace(stream.Url(false), std::regex(".*:([0-9]+)/live"), "$1"));
    NumberedFeeder feeder(stream.Track(), 16000);

    std::vector<std::unique_ptr<NonReadingViewer>> stuck;
    for (int i = 0; i < 20; ++i) {
        stuck.push_back(std::make_unique<NonReadingViewer>(port));
        ASSERT_TRUE(stuck.back()->Playing()) << "non-reading viewer " << i;
    }
    // Long enough for every one of their connections to fill up.
    std::this_thread::sleep_for(2s);

    FrameRecorder recorder(1 << 16, false);
    Arrivals arrivals;
    arrivals.Attach(recorder);
    Viewer healthy;
    ASSERT_EQ(healthy.Open(clientManager.Get(), stream.Url(false), {}, &recorder), "");
    ASSERT_TRUE(WaitUntil([&] { return recorder.Count() >= 5; }, 10000));
    // The backlog it started with has arrived; from here on it is live.
    std::this_thread::sleep_for(500ms);
    arrivals.StartCountingGaps();
    const uint32_t first = feeder.Fed();
    std::this_thread::sleep_for(3s);
    const uint32_t end = feeder.Fed();
    ASSERT_TRUE(WaitUntil([&] { return arrivals.Has(end - 1); }, 2000));
    const auto missing = arrivals.Missing(first, end);
    EXPECT_TRUE(missing.empty()) << missing.size() << " of " << (end - first) << " units never arrived";
    const auto gapMs = std::chrono::duration_cast<std::chrono::milliseconds>(arrivals.LongestGap()).count();
    EXPECT_LE(gapMs, 100) << "longest pause between two units";
    feeder.Stop();
    healthy.Close();
    stuck.clear();
    stream.Release();
}
