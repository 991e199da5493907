// Shared pieces of the client tests: media sessions and their tracks, the
// kit's frame recorder with one that records the end of a track too, an RTP packet sender, and a scripted RTSP
// server on loopback whose answers each test writes.  The running manager
// and Text come from support/TestKit.h.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <tarpon/ComPtr.h>
#include <tarpon/Tarpon.h>

#include "module/ManagerImpl.h"
#include "platform/Bstr.h"
#include "support/FrameRecorder.h"
#include "support/HostObjects.h"
#include "support/RtpPacket.h"
#include "support/TestKit.h"

namespace tarpon_test {

using tarpon::ComPtr;

ComPtr<IMediaSession> MakeSession(IManager* manager, const std::string& sdp);
// DESCRIBE url through client and the media session of the description (sdp
// receives it, when given); a failure is a test failure and gives no session.
ComPtr<IMediaSession> DescribeSession(
    IManager* manager, IClient* client, const std::string& url, std::string* sdp = nullptr);

// What IClientStatus says of a client's last request.
struct Outcome {
    HRESULT outcome = E_UNEXPECTED;
    LONG status = -1;
    std::string reason;  // "(null)" for a null BSTR
};
Outcome LastResult(IClient* client);

std::vector<ComPtr<IMediaSubsession>> Tracks(IMediaSession* session);
// The local RTP port that initiation chose for a track of this module.
uint16_t ClientPort(IMediaSubsession* track);

// Records frames, and the end of the track.
class EndFrameRecorder : public FrameRecorder, public IMediaSubsessionEndCB {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (ppv != nullptr && riid == IMediaSubsessionEndCB::iid) {
            *ppv = static_cast<IMediaSubsessionEndCB*>(this);
            AddRef();
            return S_OK;
        }
        return FrameRecorder::QueryInterface(riid, ppv);
    }
    ULONG AddRef() override { return FrameRecorder::AddRef(); }
    ULONG Release() override { return FrameRecorder::Release(); }

    HRESULT OnTrackEnded(LONG reason, BSTR detail) override {
        std::lock_guard<std::mutex> lock(mEndLock);
        mEnds.push_back({reason, Narrow(detail)});
        mEnded.notify_all();
        return S_OK;
    }
    struct End {
        LONG reason;
        std::string detail;
    };
    // The ends reported within limit (waits for the first).
    std::vector<End> WaitForEnd(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mEndLock);
        mEnded.wait_for(lock, limit, [&] { return !mEnds.empty(); });
        return mEnds;
    }

private:
    std::mutex mEndLock;  // guards mEnds
    std::condition_variable mEnded;
    std::vector<End> mEnds;
};

// Owns callbacks for a test.  Declare it before the sessions whose tracks
// play into them: a session that goes on playing after a failed assertion
// releases its callbacks when it is released itself.
class CallbackPool {
public:
    FrameRecorder& New(ULONG bufferSize = 65536) {
        mCallbacks.push_back(std::make_unique<FrameRecorder>(bufferSize));
        return *mCallbacks.back();
    }

private:
    std::vector<std::unique_ptr<FrameRecorder>> mCallbacks;
};

// Sends UDP datagrams to 127.0.0.1.
class UdpSender {
public:
    UdpSender();
    ~UdpSender();
    void Send(uint16_t port, const std::vector<BYTE>& datagram);

private:
    int mSocket;
};

// A scripted RTSP server on 127.0.0.1 with an ephemeral port.  Each complete
// request is handed to the handler on the server's thread; its result is sent
// back as it stands ("" sends nothing, kClose closes the connection).
class FakeRtspServer {
public:
    struct Request {
        std::string method;
        std::string url;
        std::string head;  // request line and headers
        std::string body;
        std::string Header(const std::string& name) const;  // "" when absent
    };
    using Handler = std::function<std::string(const Request&)>;
    static const char kClose[];

    explicit FakeRtspServer(Handler handler);
    ~FakeRtspServer();

    uint16_t Port() const { return mPort; }
    std::string Url(const std::string& path = "stream") const;
    std::vector<Request> Requests() const;
    // Answer HTTP tunnel requests (GET and POST with x-sessioncookie) as a
    // tunnelling server does, and serve the RTSP that comes through them.
    void AcceptTunnels() { mTunnel = true; }
    // Interleaved RTP or RTCP on every open connection (for a tunnel, its
    // GET side).
    void SendInterleaved(uint8_t channel, const std::vector<BYTE>& payload);
    void CloseConnections();

    // An answer to request with its CSeq and a Content-Length for body.
    static std::string Reply(const Request& request, int code, const std::string& reason,
        const std::string& headers = "", const std::string& body = "");

private:
    void Serve();

    Handler mHandler;
    int mListen = -1;
    uint16_t mPort = 0;
    std::atomic<bool> mStop{false};
    std::atomic<bool> mCloseAll{false};
    std::atomic<bool> mTunnel{false};
    mutable std::mutex mLock;  // guards mRequests, mConnections, mPostConnections and writes to them
    std::vector<Request> mRequests;
    std::vector<int> mConnections;
    std::set<int> mPostConnections;  // connections that carry a tunnel's requests
    std::thread mThread;
};

// A scripted server's answers by method: a test sets the answer of one
// method from its own thread; the server's thread runs it under the lock, so
// Set waits for a running answer, and a method without one gets fallback.
class AnswersByMethod {
public:
    using Answer = std::function<std::string(const FakeRtspServer::Request&)>;
    explicit AnswersByMethod(Answer fallback) : mFallback(std::move(fallback)) {}
    void Set(const std::string& method, Answer answer);
    std::string operator()(const FakeRtspServer::Request& request);

private:
    const Answer mFallback;
    std::mutex mLock;  // guards mAnswers, and is held while one runs
    std::map<std::string, Answer> mAnswers;
};

// An SDP with one L16 audio track (payload type 97, 8000 Hz, mono): every RTP
// packet of it is one frame.
std::string AudioSdp(const std::string& extraSessionLines = "");

}  // namespace tarpon_test
