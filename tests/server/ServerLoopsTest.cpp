// A server whose viewers are spread over several loops (IServerLoops): every viewer of every loop, one of
// them through an HTTP tunnel, gets every frame; the host callbacks come one at a time on the manager's loop
// thread; releasing the server or stopping the manager with viewers on several loops ends them cleanly.  TLS
// viewers spread the same way, whichever was set first, and shake hands on their own loop.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "server/ServerLoops.h"
#include "support/DebugCapture.h"
#include "support/HostObjects.h"
#include "support/ServerTestKit.h"
#include "support/TestCertificates.h"
#include "support/TestKit.h"

namespace tarpon_test {
namespace {

using namespace std::chrono_literals;
using tarpon::ComPtr;

constexpr unsigned kLoops = 4;
constexpr char kMagic[2] = {'F', 'N'};
// A frame: the magic and its number, then zeros; an H.264 frame has a non-IDR slice's NAL unit header first.
constexpr size_t kFrameBytes = 1200;

// 127.0.0.host, host order.
uint32_t LoopbackHost(unsigned host) { return (127u << 24) | host; }

unsigned LoopOf(uint32_t address, unsigned loops) {
    sockaddr_storage storage{};
    auto& in = reinterpret_cast<sockaddr_in&>(storage);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(address);
    return tarpon::CServerLoops::LoopIndexFor(storage, loops);
}

// perLoop loopback source addresses for every one of loops loops.
std::vector<uint32_t> SourcesOnEveryLoop(unsigned loops, unsigned perLoop) {
    std::map<unsigned, std::vector<uint32_t>> byLoop;
    for (unsigned host = 2; host < 255; ++host) {
        const uint32_t address = LoopbackHost(host);
        auto& list = byLoop[LoopOf(address, loops)];
        if (list.size() < perLoop) list.push_back(address);
    }
    std::vector<uint32_t> sources;
    for (auto& [loop, list] : byLoop) sources.insert(sources.end(), list.begin(), list.end());
    return sources;
}

// A TCP connection to the server's port from the loopback address source
// (host order); -1 when it cannot be made.
int ConnectFrom(uint32_t source, uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(source);
    sockaddr_in remote = Loopback(port);
    if (::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(s, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

std::string Base64(const std::string& text) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < text.size(); i += 3) {
        const uint32_t v = (uint8_t(text[i]) << 16) | (uint8_t(text[i + 1]) << 8) | uint8_t(text[i + 2]);
        for (int shift : {18, 12, 6, 0}) out += kAlphabet[(v >> shift) & 63];
    }
    if (i + 1 == text.size()) {
        const uint32_t v = uint8_t(text[i]) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == text.size()) {
        const uint32_t v = (uint8_t(text[i]) << 16) | (uint8_t(text[i + 1]) << 8);
        for (int shift : {18, 12, 6}) out += kAlphabet[(v >> shift) & 63];
        out += '=';
    }
    return out;
}

// A viewer from a loopback address of its choosing (the address picks its loop), driving RTSP by hand over
// TCP (RTP interleaved), over TLS (no certificate check: the server is the test's own), or through an HTTP
// tunnel: answers and media come on the GET connection, requests go base64 on the POST one.  Every read is
// bounded in time.
class AddressedViewer {
public:
    enum class Over { Tcp, Http, Tls };
    AddressedViewer(uint32_t source, uint16_t port, bool http)
        : AddressedViewer(source, port, http ? Over::Http : Over::Tcp) {}
    AddressedViewer(uint32_t source, uint16_t port, Over over)
        : mSource(source), mPort(port), mHttp(over == Over::Http), mTls(over == Over::Tls) {}
    ~AddressedViewer() { Close(); }

    void Close() {
        if (mSsl != nullptr) SSL_free(mSsl);
        if (mContext != nullptr) SSL_CTX_free(mContext);
        mSsl = nullptr;
        mContext = nullptr;
        for (int* s : {&mIn, &mOut}) {
            if (*s >= 0) ::close(*s);
            *s = -1;
        }
    }

    // Empty on success, otherwise what went wrong.
    std::string Play() {
        mIn = Connect();
        if (mIn < 0) return "cannot connect from " + Address();
        mOut = mIn;
        if (mTls && !Handshake(5s)) return "no TLS handshake from " + Address();
        const std::string url =
            std::string(mTls ? "rtsps" : "rtsp") + "://127.0.0.1:" + std::to_string(mPort) + "/live";
        if (mHttp) {
            const std::string cookie = "tunnel" + std::to_string(mSource);
            const std::string get = "GET /live HTTP/1.0\r\nx-sessioncookie: " + cookie +
                                    "\r\nAccept: application/x-rtsp-tunnelled\r\nPragma: no-cache\r\n\r\n";
            if (!SendAll(mIn, get)) return "cannot send the tunnel's GET";
            const std::string answer = ReadAnswer();
            if (answer.rfind("HTTP/1.0 200", 0) != 0) return "the tunnel's GET was answered: " + answer;
            mOut = Connect();
            if (mOut < 0) return "cannot connect the tunnel's POST";
            const std::string post = "POST /live HTTP/1.0\r\nx-sessioncookie: " + cookie +
                                     "\r\nContent-Type: application/x-rtsp-tunnelled\r\nPragma: no-cache\r\n"
                                     "Content-Length: 32767\r\n\r\n";
            if (!SendAll(mOut, post)) return "cannot send the tunnel's POST";
        }
        std::string answer = Request("DESCRIBE", url, "Accept: application/sdp\r\n");
        if (answer.rfind("RTSP/1.0 200", 0) != 0) return "DESCRIBE: " + answer;
        const size_t control = answer.rfind("a=control:");
        if (control == std::string::npos) return "no track in " + answer;
        std::string track = answer.substr(control + 10, answer.find_first_of("\r\n", control) - control - 10);
        if (track.rfind("rtsp://", 0) != 0) track = url + "/" + track;
        answer = Request("SETUP", track, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
        if (answer.rfind("RTSP/1.0 200", 0) != 0) return "SETUP: " + answer;
        const size_t session = answer.find("Session: ");
        if (session == std::string::npos) return "no session in " + answer;
        mSession = answer.substr(session + 9, answer.find_first_of(";\r\n", session + 9) - session - 9);
        answer = Request("PLAY", url + "/", "Session: " + mSession + "\r\n");
        if (answer.rfind("RTSP/1.0 200", 0) != 0) return "PLAY: " + answer;
        return "";
    }

    // Reads media until frame `last` came or the time is over; the frame numbers seen, in order.
    std::vector<uint32_t> ReadFramesUntil(uint32_t last, std::chrono::milliseconds time) {
        std::vector<uint32_t> numbers;
        const auto deadline = std::chrono::steady_clock::now() + time;
        while (std::chrono::steady_clock::now() < deadline) {
            std::string packet;
            if (!ReadInterleaved(&packet, deadline)) break;
            if (packet.size() < 12) continue;
            size_t at = 12 + 4 * (uint8_t(packet[0]) & 0x0F);
            if (uint8_t(packet[0]) & 0x10) {  // header extension
                if (packet.size() < at + 4) continue;
                at += 4 + 4 * ((uint8_t(packet[at + 2]) << 8) | uint8_t(packet[at + 3]));
            }
            // At the payload's start (L16) or after the NAL unit header (H.264).
            for (size_t skip : {size_t(0), size_t(1)}) {
                if (packet.size() < at + skip + 6) continue;
                const char* record = packet.data() + at + skip;
                if (record[0] != kMagic[0] || record[1] != kMagic[1]) continue;
                uint32_t number = 0;
                std::memcpy(&number, record + 2, 4);
                numbers.push_back(ntohl(number));
                break;
            }
            if (!numbers.empty() && numbers.back() >= last) break;
        }
        return numbers;
    }

    // Whether an RTCP BYE (packet type 203 in a compound packet) came on the
    // track's RTCP channel within the time, answers and media skipped.
    bool ByeCame(std::chrono::milliseconds time) {
        const auto deadline = std::chrono::steady_clock::now() + time;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!Fill(1, deadline)) return false;
            if (mBuffer[0] != '$') {
                if (ReadAnswer().rfind("(no", 0) == 0) return false;
                continue;
            }
            std::string packet;
            int channel = -1;
            if (!ReadOneFrame(&packet, &channel, deadline)) return false;
            for (size_t at = 0; channel == 1 && at + 4 <= packet.size();) {
                if (uint8_t(packet[at + 1]) == 203) return true;
                at += 4 * (((size_t(uint8_t(packet[at + 2])) << 8) | uint8_t(packet[at + 3])) + 1);
            }
        }
        return false;
    }

    // Whether the server ended the connection that carries the media within the time.
    bool EndedByServer(std::chrono::milliseconds time) {
        const auto deadline = std::chrono::steady_clock::now() + time;
        while (std::chrono::steady_clock::now() < deadline) {
            char buffer[4096];
            timeval tv{0, 100000};
            ::setsockopt(mIn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            const ssize_t got = Receive(buffer, sizeof buffer);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return true;
        }
        return false;
    }

    std::string Address() const {
        in_addr a{htonl(mSource)};
        return inet_ntoa(a);
    }

    // Only the TCP connection, no byte sent: the server accepts it (and hands it to its loop).
    bool ConnectOnly() {
        mIn = mOut = Connect();
        return mIn >= 0;
    }
    // The TLS handshake on the connection made, within time; false when it has not finished by then (it
    // may be tried again).
    bool Handshake(std::chrono::milliseconds time) {
        if (mSsl == nullptr) {
            mContext = SSL_CTX_new(TLS_client_method());
            mSsl = SSL_new(mContext);
            SSL_set_fd(mSsl, mIn);
        }
        timeval tv{time_t(time.count() / 1000), suseconds_t(time.count() % 1000 * 1000)};
        ::setsockopt(mIn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        return SSL_connect(mSsl) == 1;
    }
    // An OPTIONS request's answer ("(no answer)" and the like when none came within 5 s).
    std::string Options() {
        return Request(
            "OPTIONS", std::string(mTls ? "rtsps" : "rtsp") + "://127.0.0.1:" + std::to_string(mPort) + "/", "");
    }

private:
    int Connect() const { return ConnectFrom(mSource, mPort); }

    // recv's contract, through TLS on the media connection of a TLS viewer.
    ssize_t Receive(char* buffer, size_t size) {
        if (mSsl == nullptr) return ::recv(mIn, buffer, size, 0);
        const int n = SSL_read(mSsl, buffer, int(size));
        if (n > 0) return n;
        const int e = SSL_get_error(mSsl, n);
        if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && errno == 0)) return 0;
        if (e == SSL_ERROR_WANT_READ || (e == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK))) {
            errno = EAGAIN;
            return -1;
        }
        errno = ECONNRESET;
        return -1;
    }

    bool SendAll(int s, const std::string& text) {
        if (mSsl != nullptr && s == mIn) return SSL_write(mSsl, text.data(), int(text.size())) == int(text.size());
        size_t sent = 0;
        while (sent < text.size()) {
            const ssize_t n = ::send(s, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += size_t(n);
        }
        return true;
    }

    std::string Request(const std::string& method, const std::string& url, const std::string& headers) {
        const std::string text =
            method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++mCSeq) + "\r\n" + headers + "\r\n";
        if (!SendAll(mOut, mHttp ? Base64(text) : text)) return "(cannot send)";
        return ReadAnswer();
    }

    // Fills mBuffer until it holds at least `wanted` bytes; false at the deadline or the connection's end.
    bool Fill(size_t wanted, std::chrono::steady_clock::time_point deadline) {
        while (mBuffer.size() < wanted) {
            const auto left =
                std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            timeval tv{time_t(left.count() / 1000000), suseconds_t(left.count() % 1000000)};
            ::setsockopt(mIn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            char chunk[65536];
            const ssize_t got = Receive(chunk, sizeof chunk);
            if (got == 0) return false;
            if (got < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
                return false;
            }
            mBuffer.append(chunk, size_t(got));
        }
        return true;
    }

    // The next answer (head and body), interleaved media ahead of it skipped.
    std::string ReadAnswer() {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        for (;;) {
            if (!Fill(1, deadline)) return "(no answer)";
            if (mBuffer[0] == '$') {
                std::string skipped;
                int channel = -1;
                if (!ReadOneFrame(&skipped, &channel, deadline)) return "(no answer)";
                continue;
            }
            size_t end;
            while ((end = mBuffer.find("\r\n\r\n")) == std::string::npos) {
                if (!Fill(mBuffer.size() + 1, deadline)) return "(no whole answer)";
            }
            size_t length = 0;
            const size_t field = mBuffer.find("Content-Length: ");
            if (field != std::string::npos && field < end) length = std::stoul(mBuffer.substr(field + 16));
            if (!Fill(end + 4 + length, deadline)) return "(no whole answer)";
            std::string answer = mBuffer.substr(0, end + 4 + length);
            mBuffer.erase(0, end + 4 + length);
            return answer;
        }
    }

    // The next RTP packet of the media, RTCP and answers (a keep-alive's) skipped.
    bool ReadInterleaved(std::string* packet, std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            if (!Fill(1, deadline)) return false;
            if (mBuffer[0] != '$') {
                if (ReadAnswer().rfind("(no", 0) == 0) return false;
                continue;
            }
            int channel = -1;
            if (!ReadOneFrame(packet, &channel, deadline)) return false;
            if (channel == 0) return true;
        }
    }

    // One interleaved frame at the head of the input.
    bool ReadOneFrame(std::string* packet, int* channel, std::chrono::steady_clock::time_point deadline) {
        if (!Fill(4, deadline)) return false;
        const size_t length = (uint8_t(mBuffer[2]) << 8) | uint8_t(mBuffer[3]);
        if (!Fill(4 + length, deadline)) return false;
        *channel = uint8_t(mBuffer[1]);
        *packet = mBuffer.substr(4, length);
        mBuffer.erase(0, 4 + length);
        return true;
    }

    const uint32_t mSource;
    const uint16_t mPort;
    const bool mHttp;
    const bool mTls;
    SSL_CTX* mContext = nullptr;  // owned, with mSsl, while TLS is spoken
    SSL* mSsl = nullptr;          // on mIn
    int mIn = -1;                 // answers and media
    int mOut = -1;                // requests (the same socket but through a tunnel)
    int mCSeq = 0;
    std::string mSession;
    std::string mBuffer;
};

// Counts the viewer callbacks and checks that each runs on the manager's loop thread, never two at once.
class CountingCallback : public HostObject<IServerMediaSessionCB, IServerMediaSessionViewerCB> {
public:
    explicit CountingCallback(std::thread::id loopThread) : mLoopThread(loopThread) {}
    HRESULT OnJoinSession(BSTR, ULONG) override { return S_OK; }
    HRESULT OnLeaveSession(BSTR, ULONG) override { return S_OK; }
    HRESULT OnSetParameter(BSTR, BSTR) override { return S_OK; }
    HRESULT OnGetParameter(BSTR, BSTR*) override { return S_OK; }
    HRESULT OnViewerJoined(ULONG, BSTR, BSTR) override { return Count(joined); }
    HRESULT OnViewerLeft(ULONG, BSTR, BSTR) override { return Count(left); }

    std::atomic<int> joined{0};
    std::atomic<int> left{0};
    std::atomic<int> offLoopThread{0};
    std::atomic<int> overlapping{0};

private:
    HRESULT Count(std::atomic<int>& counter) {
        if (mInside.fetch_add(1) != 0) ++overlapping;
        if (std::this_thread::get_id() != mLoopThread) ++offLoopThread;
        std::this_thread::sleep_for(1ms);  // widens the window for an overlapping one
        ++counter;
        mInside.fetch_sub(1);
        return S_OK;
    }
    const std::thread::id mLoopThread;
    std::atomic<int> mInside{0};
};

// How a test's server serves TLS.
struct TlsCase {
    const char* what;
    bool beforeLoops;  // TLS enabled before the loop count is set, not after
    bool pem;          // the certificate given as PEM text, not as files
    bool secondPort;   // rtsps:// on a port of its own, plain RTSP still on the RTSP port
};

class ServerLoops : public ::testing::Test {
protected:
    void SetUp() override {
        mManager.OnLoop([this] { mLoopThread = std::this_thread::get_id(); });
        mCallback = std::make_unique<CountingCallback>(mLoopThread);
    }

    // A server on a free port with an HTTP tunnel port, count loops, and a published L16 (or H.264) track
    // whose viewers start at the oldest frame.
    // With tls, rtsps:// too, served on mTlsPort.
    void Serve(ULONG count, bool h264 = false, const TlsCase* tls = nullptr) {
        mH264 = h264;
        for (int attempt = 0; attempt < 5 && mServer == nullptr; ++attempt) {
            mPort = FreePort();
            mManager->CreateServer(mPort, nullptr, 0, &mServer);
        }
        ASSERT_NE(mServer, nullptr);
        if (tls != nullptr && tls->beforeLoops) {
            ASSERT_NO_FATAL_FAILURE(ServeTls(*tls));
        }
        ComPtr<IServerLoops> loops;
        ASSERT_EQ(mServer->QueryInterface(IServerLoops::iid, loops.ReceiveVoid()), S_OK);
        ASSERT_EQ(loops->SetLoopCount(count), S_OK);
        ULONG got = 0;
        ASSERT_EQ(loops->GetLoopCount(&got), S_OK);
        ASSERT_EQ(got, count);
        if (tls != nullptr && !tls->beforeLoops) {
            ASSERT_NO_FATAL_FAILURE(ServeTls(*tls));
        }
        VARIANT_BOOL opened = VARIANT_FALSE;
        for (int attempt = 0; attempt < 5 && opened != VARIANT_TRUE; ++attempt) {
            mHttpPort = FreePort();
            ASSERT_EQ(mServer->SetupRTSPOverHTTP(mHttpPort, &opened), S_OK);
        }
        ASSERT_EQ(opened, VARIANT_TRUE);
        Text name("live"), info("loops"), description("Tarpon");
        ASSERT_EQ(mManager->CreateServerMediaSession(name, info, description, &mSession), S_OK);
        ASSERT_EQ(mSession->SetCallback(mCallback.get()), S_OK);
        if (h264) {
            Text format("H264");
            ASSERT_EQ(mManager->CreateServerVideoSubsession(0, 640, 480, 90000, format, 0, 2000, &mTrack), S_OK);
        } else {
            Text format("L16");
            ASSERT_EQ(mManager->CreateServerAudioSubsession(0, 97, 8000, format, 1, 0, 64, 0, &mTrack), S_OK);
        }
        ComPtr<IServerMediaSubsessionStart> start;
        ASSERT_EQ(mTrack->QueryInterface(IServerMediaSubsessionStart::iid, start.ReceiveVoid()), S_OK);
        ASSERT_EQ(start->put_StartMode(TARPON_START_OLDEST), S_OK);
        ASSERT_EQ(mSession->AddSubsession(mTrack), S_OK);
        ASSERT_EQ(mServer->AddServerMediaSession(mSession), S_OK);
        // A frame before the first PLAY, which the viewers skip (no frame number).
        uint8_t lead[kFrameBytes] = {uint8_t(h264 ? 0x41 : 'L'), 'E', 'A', 'D'};
        ASSERT_EQ(mTrack->AddFrame(lead, sizeof lead, nullptr, 0, 0), S_OK);
    }

    void ServeTls(const TlsCase& tls) {
        if (mCertificates.key.empty()) mCertificates = MakeTestCertificates(mDir, "tls");
        ComPtr<IServerTls> server;
        ASSERT_EQ(mServer->QueryInterface(IServerTls::iid, server.ReceiveVoid()), S_OK);
        if (tls.pem) {
            ASSERT_EQ(
                server->SetCertificatePem(Text(FileText(mCertificates.chain)), Text(mCertificates.keyText)), S_OK);
        } else {
            ASSERT_EQ(server->SetCertificateFiles(Text(mCertificates.chain), Text(mCertificates.key)), S_OK);
        }
        HRESULT hr = E_FAIL;
        for (int attempt = 0; attempt < 5 && FAILED(hr); ++attempt) {
            mTlsPort = tls.secondPort ? FreePort() : mPort;
            hr = server->EnableTls(tls.secondPort ? mTlsPort : 0, 0);
        }
        ASSERT_EQ(hr, S_OK);
    }

    // TLS viewers from two addresses of every loop; with plain, a plain one from each address as well.
    void OpenTlsViewers(bool plain) {
        for (uint32_t source : SourcesOnEveryLoop(kLoops, 2)) {
            mViewers.push_back(std::make_unique<AddressedViewer>(source, mTlsPort, AddressedViewer::Over::Tls));
            if (plain) mViewers.push_back(std::make_unique<AddressedViewer>(source, mPort, AddressedViewer::Over::Tcp));
        }
        for (auto& viewer : mViewers) ASSERT_EQ(viewer->Play(), "") << "viewer from " << viewer->Address();
        WaitForReaders(int(mViewers.size()));
    }

    ULONG ConnectionCount() {
        ComPtr<IServerConnectionLimit> limit;
        EXPECT_EQ(mServer->QueryInterface(IServerConnectionLimit::iid, limit.ReceiveVoid()), S_OK);
        ULONG count = 0;
        if (limit) limit->get_ConnectionCount(&count);
        return count;
    }

    // Viewers from two addresses of every loop, the first of the last loop's through the tunnel.
    void OpenViewers() {
        const std::vector<uint32_t> sources = SourcesOnEveryLoop(kLoops, 2);
        ASSERT_EQ(sources.size(), 2 * kLoops);
        for (size_t i = 0; i < sources.size(); ++i) {
            const bool http = i == sources.size() - 2;
            mViewers.push_back(std::make_unique<AddressedViewer>(sources[i], http ? mHttpPort : mPort, http));
            const std::string why = mViewers.back()->Play();
            ASSERT_EQ(why, "") << "viewer from " << mViewers.back()->Address() << (http ? " (tunnel)" : "");
        }
        WaitForReaders(int(mViewers.size()));
    }

    void WaitForReaders(int wanted) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        tagSOURCE_INFO sourceInfo{};
        while (std::chrono::steady_clock::now() < deadline) {
            mTrack->get_SourceInfo(&sourceInfo);
            if (sourceInfo.mNumClients == wanted) return;
            std::this_thread::sleep_for(10ms);
        }
        FAIL() << sourceInfo.mNumClients << " readers, " << wanted << " wanted";
    }

    void Feed(uint32_t first, uint32_t count) {
        for (uint32_t n = first; n < first + count; ++n) {
            // Big enough to leave in a packet of its own at once, not held for the next.
            uint8_t frame[kFrameBytes + 1] = {};
            const size_t at = mH264 ? 1 : 0;
            frame[0] = 0x41;  // a non-IDR slice, for H.264
            frame[at] = uint8_t(kMagic[0]);
            frame[at + 1] = uint8_t(kMagic[1]);
            const uint32_t wire = htonl(n);
            std::memcpy(frame + at + 2, &wire, 4);
            ASSERT_EQ(mTrack->AddFrame(frame, ULONG(kFrameBytes + at), nullptr, 0, 0), S_OK);
            std::this_thread::sleep_for(2ms);
        }
    }

    // Feeds frames 0..frames-1; every viewer of every loop gets each of them, in order.
    void ExpectEveryFrame(uint32_t kFrames) {
        std::thread feeder([this, kFrames] { Feed(0, kFrames); });
        std::vector<std::vector<uint32_t>> seen(mViewers.size());
        std::vector<std::thread> readers;
        for (size_t i = 0; i < mViewers.size(); ++i) {
            readers.emplace_back([&, i] { seen[i] = mViewers[i]->ReadFramesUntil(kFrames - 1, 20s); });
        }
        feeder.join();
        for (std::thread& reader : readers) reader.join();
        std::vector<uint32_t> expected(kFrames);
        for (uint32_t n = 0; n < kFrames; ++n) expected[n] = n;
        for (size_t i = 0; i < mViewers.size(); ++i) {
            std::string firstWrong = "none";
            for (size_t k = 0; k < std::max(seen[i].size(), expected.size()); ++k) {
                if (k >= seen[i].size() || k >= expected.size() || seen[i][k] != expected[k]) {
                    firstWrong =
                        std::to_string(k) + " (" + (k < seen[i].size() ? std::to_string(seen[i][k]) : "-") + ")";
                    break;
                }
            }
            EXPECT_EQ(seen[i], expected) << "viewer from " << mViewers[i]->Address() << " on loop "
                                         << LoopOf(ntohl(inet_addr(mViewers[i]->Address().c_str())), kLoops) << ": "
                                         << seen[i].size() << " frames, the first wrong at " << firstWrong;
        }
    }

    void ReleaseServer() {
        if (mServer != nullptr) mServer->Release();
        mServer = nullptr;
    }

    void TearDown() override {
        ReleaseServer();
        // Waits for a callback still running (a viewer that left late) before the callback object goes.
        if (mSession != nullptr) mSession->SetCallback(nullptr);
        if (mSession != nullptr) mSession->Release();
        if (mTrack != nullptr) mTrack->Release();
        mViewers.clear();
    }

    RunningManager mManager;
    TempDir mDir;
    TestCertificates mCertificates;
    uint16_t mTlsPort = 0;
    bool mH264 = false;
    std::thread::id mLoopThread;
    std::unique_ptr<CountingCallback> mCallback;
    uint16_t mPort = 0;
    uint16_t mHttpPort = 0;
    IServer* mServer = nullptr;
    IServerMediaSession* mSession = nullptr;
    IServerMediaSubsession* mTrack = nullptr;
    std::vector<std::unique_ptr<AddressedViewer>> mViewers;
};

TEST_F(ServerLoops, EveryViewerOfEveryLoopGetsEveryFrameAndTheCallbacksStayOnTheManagersThread) {
    ASSERT_NO_FATAL_FAILURE(Serve(kLoops));
    ASSERT_NO_FATAL_FAILURE(OpenViewers());
    constexpr uint32_t kFrames = 300;
    ExpectEveryFrame(kFrames);
    EXPECT_EQ(mCallback->joined.load(), int(mViewers.size()));
    // Their connections close, and each viewer's leave follows.
    mViewers.clear();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (mCallback->left.load() < 2 * int(kLoops) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(mCallback->left.load(), 2 * int(kLoops));
    ReleaseServer();
    EXPECT_EQ(mCallback->left.load(), 2 * int(kLoops));
    EXPECT_EQ(mCallback->offLoopThread.load(), 0);
    EXPECT_EQ(mCallback->overlapping.load(), 0);
}

// H.264 viewers that have caught up share their loop's packetiser (one per track and loop).
TEST_F(ServerLoops, TheH264ViewersOfEveryLoopGetEveryFrameThroughTheirLoopsFanOut) {
    ASSERT_NO_FATAL_FAILURE(Serve(kLoops, true));
    ASSERT_NO_FATAL_FAILURE(OpenViewers());
    ExpectEveryFrame(300);
    ReleaseServer();
    EXPECT_EQ(mCallback->left.load(), 2 * int(kLoops));
    EXPECT_EQ(mCallback->offLoopThread.load(), 0);
    EXPECT_EQ(mCallback->overlapping.load(), 0);
}

TEST_F(ServerLoops, ReleasingTheServerEndsTheViewersOfEveryLoopAndNoCallbackFollows) {
    ASSERT_NO_FATAL_FAILURE(Serve(kLoops));
    ASSERT_NO_FATAL_FAILURE(OpenViewers());
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        for (uint32_t n = 0; !stop.load(); ++n) Feed(n, 1);
    });
    for (auto& viewer : mViewers) ASSERT_FALSE(viewer->ReadFramesUntil(3, 5s).empty()) << viewer->Address();
    ReleaseServer();
    const int joined = mCallback->joined.load();
    EXPECT_EQ(joined, int(mViewers.size()));
    EXPECT_EQ(mCallback->left.load(), joined);
    for (auto& viewer : mViewers) EXPECT_TRUE(viewer->EndedByServer(5s)) << viewer->Address();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(mCallback->left.load(), joined);
    stop.store(true);
    feeder.join();
    // The track, fed on, has no reader left on any loop.
    WaitForReaders(0);
    EXPECT_EQ(mCallback->offLoopThread.load(), 0);
    EXPECT_EQ(mCallback->overlapping.load(), 0);
}

// The host's last release of a served track ends it for the viewers of every
// loop, the tunnel's among them, each with a BYE.
TEST_F(ServerLoops, ReleasingTheTrackSendsByeToTheViewersOfEveryLoop) {
    ASSERT_NO_FATAL_FAILURE(Serve(kLoops));
    ASSERT_NO_FATAL_FAILURE(OpenViewers());
    Feed(0, 20);
    for (auto& viewer : mViewers) ASSERT_FALSE(viewer->ReadFramesUntil(19, 5s).empty()) << viewer->Address();
    mTrack->Release();
    mTrack = nullptr;
    for (auto& viewer : mViewers) {
        EXPECT_TRUE(viewer->ByeCame(5s)) << "viewer from " << viewer->Address() << " on loop "
                                         << LoopOf(ntohl(inet_addr(viewer->Address().c_str())), kLoops);
    }
    EXPECT_EQ(mCallback->offLoopThread.load(), 0);
    EXPECT_EQ(mCallback->overlapping.load(), 0);
}

// The connection limit holds for a burst that reaches every loop at once:
// the connections handed to another loop count from their accept, not from
// when that loop has made them.
TEST_F(ServerLoops, ABurstOfConnectionsToEveryLoopStaysWithinTheLimit) {
    ASSERT_NO_FATAL_FAILURE(Serve(kLoops));
    constexpr ULONG kLimit = 6;
    ComPtr<IServerConnectionLimit> limit;
    ASSERT_EQ(mServer->QueryInterface(IServerConnectionLimit::iid, limit.ReceiveVoid()), S_OK);
    ASSERT_EQ(limit->put_MaxConnections(kLimit), S_OK);
    // The manager's loop is held while the connections queue up in the
    // listener's backlog (20), so that it then accepts them back to back.
    const std::vector<uint32_t> sources = SourcesOnEveryLoop(kLoops, 5);
    ASSERT_EQ(sources.size(), 5 * kLoops);
    std::thread hold([this] { mManager.OnLoop([] { std::this_thread::sleep_for(400ms); }); });
    std::this_thread::sleep_for(100ms);
    std::vector<int> sockets;
    for (uint32_t source : sources) {
        const int s = ConnectFrom(source, mPort);
        if (s >= 0) sockets.push_back(s);
        EXPECT_GE(s, 0);
    }
    hold.join();
    // Every connection refused is closed at once; the rest stay open.
    std::this_thread::sleep_for(500ms);
    size_t open = 0;
    for (int s : sockets) {
        char byte;
        const ssize_t got = ::recv(s, &byte, 1, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ++open;
        ::close(s);
    }
    EXPECT_EQ(open, size_t(kLimit));
}

TEST_F(ServerLoops, StoppingTheManagerStopsEveryLoopAndTheServerStillGoesCleanly) {
    ASSERT_NO_FATAL_FAILURE(Serve(kLoops));
    ASSERT_NO_FATAL_FAILURE(OpenViewers());
    Feed(0, 20);
    for (auto& viewer : mViewers) ASSERT_FALSE(viewer->ReadFramesUntil(19, 5s).empty()) << viewer->Address();
    ASSERT_EQ(mManager->Stop(), S_OK);
    // Frames fed now reach nobody: no loop runs.
    Feed(20, 20);
    for (auto& viewer : mViewers) EXPECT_TRUE(viewer->ReadFramesUntil(39, 300ms).empty()) << viewer->Address();
    ReleaseServer();
    for (auto& viewer : mViewers) EXPECT_TRUE(viewer->EndedByServer(5s)) << viewer->Address();
}

TEST_F(ServerLoops, TheLoopCountIsOneByDefaultAndFixedOnceAConnectionCame) {
    for (int attempt = 0; attempt < 5 && mServer == nullptr; ++attempt) {
        mPort = FreePort();
        mManager->CreateServer(mPort, nullptr, 0, &mServer);
    }
    ASSERT_NE(mServer, nullptr);
    ComPtr<IServerLoops> loops;
    ASSERT_EQ(mServer->QueryInterface(IServerLoops::iid, loops.ReceiveVoid()), S_OK);
    ULONG count = 0;
    ASSERT_EQ(loops->GetLoopCount(&count), S_OK);
    EXPECT_EQ(count, 1u);
    const unsigned cores = std::max(1u, std::min(std::thread::hardware_concurrency(), 16u));
    struct Case {
        ULONG requested;
        HRESULT result;
        ULONG count;
    };
    for (const Case& c : {Case{0, S_OK, cores}, Case{3, S_OK, 3}, Case{65, E_INVALIDARG, 3}, Case{64, S_OK, 64},
             Case{1, S_OK, 1}, Case{2, S_OK, 2}}) {
        EXPECT_EQ(loops->SetLoopCount(c.requested), c.result) << c.requested;
        ASSERT_EQ(loops->GetLoopCount(&count), S_OK);
        EXPECT_EQ(count, c.count) << c.requested;
    }
    EXPECT_EQ(loops->GetLoopCount(nullptr), E_POINTER);
    {
        RtspConnection connection(mPort);
        ASSERT_TRUE(connection.Connected());
        EXPECT_NE(connection.Request("OPTIONS", connection.Url()).find("RTSP/1.0 200"), std::string::npos);
    }
    EXPECT_EQ(loops->SetLoopCount(4), E_UNEXPECTED);
    ASSERT_EQ(loops->GetLoopCount(&count), S_OK);
    EXPECT_EQ(count, 2u);
}

// TLS viewers (and plain ones beside them on a second port) from addresses of every loop each get every
// frame, whether TLS came before or after the loops, with the certificate as files or PEM.
TEST_F(ServerLoops, TlsViewersOfEveryLoopGetEveryFrameWhicheverWasSetFirst) {
    const TlsCase cases[] = {
        {"TLS on the RTSP port, before the loops, from files", true, false, false},
        {"TLS on the RTSP port, after the loops, from PEM", false, true, false},
        {"TLS on a port of its own beside plain RTSP, after the loops, from files", false, false, true},
        {"TLS on a port of its own beside plain RTSP, before the loops, from PEM", true, true, true},
    };
    for (const TlsCase& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(Serve(kLoops, true, &c));
        ASSERT_NO_FATAL_FAILURE(OpenTlsViewers(c.secondPort));
        ExpectEveryFrame(200);
        ReleaseServer();
        EXPECT_EQ(mCallback->left.load(), mCallback->joined.load());
        EXPECT_EQ(mCallback->offLoopThread.load(), 0);
        EXPECT_EQ(mCallback->overlapping.load(), 0);
        TearDown();
        mSession = nullptr;
        mTrack = nullptr;
        mCallback = std::make_unique<CountingCallback>(mLoopThread);
    }
}

// A connection handed to another loop shakes hands and is answered there while the manager's loop is held;
// one on the manager's loop waits for it.
TEST_F(ServerLoops, ATlsConnectionShakesHandsOnItsOwnLoop) {
    const TlsCase tls{"TLS on the RTSP port", false, false, false};
    ASSERT_NO_FATAL_FAILURE(Serve(kLoops, false, &tls));
    const std::vector<uint32_t> sources = SourcesOnEveryLoop(kLoops, 1);  // one of each loop, in loop order
    ASSERT_EQ(sources.size(), kLoops);
    std::vector<std::unique_ptr<AddressedViewer>> connections;
    for (uint32_t source : sources) {
        connections.push_back(std::make_unique<AddressedViewer>(source, mPort, AddressedViewer::Over::Tls));
        ASSERT_TRUE(connections.back()->ConnectOnly()) << connections.back()->Address();
    }
    ASSERT_TRUE(WaitUntil([&] { return ConnectionCount() == kLoops; }, 5000)) << ConnectionCount();
    const auto held = std::chrono::steady_clock::now();
    std::thread hold([this] { mManager.OnLoop([] { std::this_thread::sleep_for(2500ms); }); });
    std::this_thread::sleep_for(100ms);
    for (unsigned loop = 1; loop < kLoops; ++loop) {
        AddressedViewer& c = *connections[loop];
        EXPECT_TRUE(c.Handshake(1500ms)) << "loop " << loop << ", " << c.Address();
        EXPECT_EQ(c.Options().rfind("RTSP/1.0 200", 0), 0u) << "loop " << loop;
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - held);
    EXPECT_LT(took.count(), 2500) << "the other loops waited for the manager's";
    EXPECT_FALSE(connections[0]->Handshake(200ms)) << "the manager's loop shook hands while held";
    hold.join();
    EXPECT_TRUE(connections[0]->Handshake(5s));
    EXPECT_EQ(connections[0]->Options().rfind("RTSP/1.0 200", 0), 0u);
}

// Failed handshakes on the other loops close their connections with one line each; the server serves on.
TEST_F(ServerLoops, AFailedTlsHandshakeOnAnotherLoopClosesJustThatConnection) {
    const TlsCase tls{"TLS on a port of its own", false, true, true};
    ASSERT_NO_FATAL_FAILURE(Serve(kLoops, false, &tls));
    DebugCapture capture;
    const std::vector<uint32_t> sources = SourcesOnEveryLoop(kLoops, 1);
    const std::string sent[] = {std::string(1024, '\x17') + "garbage that is not TLS",
        "OPTIONS rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 1\r\n\r\n"};
    std::vector<int> sockets;
    for (unsigned loop = 1; loop < kLoops; ++loop) {
        for (const std::string& bytes : sent) {
            const int s = ConnectFrom(sources[loop], mTlsPort);
            ASSERT_GE(s, 0);
            ASSERT_EQ(::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
            sockets.push_back(s);
        }
    }
    for (int s : sockets) {
        timeval tv{0, 200000};
        ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        bool closed = false;
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        while (!closed && std::chrono::steady_clock::now() < deadline) {
            char buffer[4096];
            const ssize_t got = ::recv(s, buffer, sizeof buffer, 0);
            closed = got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
        }
        EXPECT_TRUE(closed);
        ::close(s);
    }
    EXPECT_TRUE(WaitUntil([&] { return ConnectionCount() == 0; }, 2000)) << ConnectionCount();
    EXPECT_EQ(capture.Count("RTSPClientSession: [0-9]+, TLS handshake failed .*: closed\n"), sockets.size());
    // The loops serve on: a TLS viewer of each plays.
    for (uint32_t source : sources) {
        mViewers.push_back(std::make_unique<AddressedViewer>(source, mTlsPort, AddressedViewer::Over::Tls));
        ASSERT_EQ(mViewers.back()->Play(), "") << mViewers.back()->Address();
    }
    WaitForReaders(int(kLoops));
    ExpectEveryFrame(50);
}

TEST_F(ServerLoops, ReleasingTheServerEndsTheTlsViewersOfEveryLoop) {
    const TlsCase tls{"TLS on the RTSP port", true, false, false};
    ASSERT_NO_FATAL_FAILURE(Serve(kLoops, false, &tls));
    ASSERT_NO_FATAL_FAILURE(OpenTlsViewers(false));
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        for (uint32_t n = 0; !stop.load(); ++n) Feed(n, 1);
    });
    for (auto& viewer : mViewers) ASSERT_FALSE(viewer->ReadFramesUntil(3, 5s).empty()) << viewer->Address();
    ReleaseServer();
    const int joined = mCallback->joined.load();
    EXPECT_EQ(joined, int(mViewers.size()));
    EXPECT_EQ(mCallback->left.load(), joined);
    for (auto& viewer : mViewers) EXPECT_TRUE(viewer->EndedByServer(5s)) << viewer->Address();
    stop.store(true);
    feeder.join();
    WaitForReaders(0);
    EXPECT_EQ(mCallback->offLoopThread.load(), 0);
}

}  // namespace
}  // namespace tarpon_test
