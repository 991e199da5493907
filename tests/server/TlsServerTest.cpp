// The server over TLS, in process: credentials checked when given, misuse of
// IServerTls refused, hostile handshakes (garbage, cut half-way, never
// finished, a thousand of them at once) closed within their bound while a
// TLS viewer keeps every frame, and a TLS viewer that stops reading held back
// without costing another viewer a frame.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <openssl/ssl.h>

#include "support/ClientServerKit.h"
#include "support/DebugCapture.h"
#include "support/TestCertificates.h"
#include "support/TestKit.h"

using namespace tarpon_test;
using namespace std::chrono_literals;

namespace {

// What kTlsHandshakeSeconds promises, and the slack a loaded machine needs.
constexpr int kHandshakeBoundMs = 10000;
constexpr int kSlackMs = 3000;

ComPtr<IServerTls> TlsOf(IServer* server) {
    ComPtr<IServerTls> tls;
    EXPECT_EQ(server->QueryInterface(IServerTls::iid, tls.ReceiveVoid()), S_OK);
    return tls;
}

ULONG ConnectionCount(IServer* server) {
    ComPtr<IServerConnectionLimit> limit;
    EXPECT_EQ(server->QueryInterface(IServerConnectionLimit::iid, limit.ReceiveVoid()), S_OK);
    ULONG count = 0;
    if (limit) limit->get_ConnectionCount(&count);
    return count;
}

// Whether the server closes the connection s within timeout, whatever it
// sends first (a TLS alert, its own handshake flight).
bool ClosedWithin(int s, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{s, POLLIN, 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (poll(&p, 1, int(std::max<int64_t>(left.count(), 0))) <= 0) continue;
        const ssize_t n = recv(s, buffer, sizeof buffer, 0);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
    }
    return false;
}

// The first flight of a TLS client: its ClientHello, as bytes.
std::string ClientHello() {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(context);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_connect(ssl);
    char* data = nullptr;
    const long length = BIO_get_mem_data(out, &data);
    std::string hello(data, size_t(length));
    SSL_free(ssl);
    SSL_CTX_free(context);
    return hello;
}

// A TLS connection driven by hand (no certificate check: the server is the
// test's own), blocking with bounded reads.
class RawTlsConnection {
public:
    explicit RawTlsConnection(uint16_t port) : mSocket(ConnectTcp(port)) {
        timeval limit{5, 0};
        setsockopt(mSocket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~RawTlsConnection() {
        if (mSsl != nullptr) SSL_free(mSsl);
        if (mContext != nullptr) SSL_CTX_free(mContext);
        if (mSocket >= 0) close(mSocket);
    }
    int Socket() const { return mSocket; }
    bool Handshake() {
        mContext = SSL_CTX_new(TLS_client_method());
        mSsl = SSL_new(mContext);
        SSL_set_fd(mSsl, mSocket);
        return SSL_connect(mSsl) == 1;
    }
    // Sends a request and reads up to the end of its answer's head (and body,
    // by Content-Length), skipping interleaved frames.
    std::string Request(const std::string& text) {
        if (SSL_write(mSsl, text.data(), int(text.size())) != int(text.size())) return "";
        std::string got;
        char buffer[4096];
        for (int i = 0; i < 200; ++i) {
            const size_t head = got.find("\r\n\r\n");
            if (head != std::string::npos) {
                const size_t at = got.find("Content-Length: ");
                const size_t body = at != std::string::npos && at < head ? std::stoul(got.substr(at + 16)) : 0;
                if (got.size() >= head + 4 + body) return got.substr(0, head + 4 + body);
            }
            const int n = SSL_read(mSsl, buffer, sizeof buffer);
            if (n <= 0) break;
            got.append(buffer, size_t(n));
            if (got[0] == '$') got.clear();  // a frame before the answer: not kept
        }
        return got;
    }

    // The RTP packets of channel that arrive within time ('$' frames read
    // whole; anything else ends the reading with ReadError set).
    std::vector<std::string> InterleavedPackets(uint8_t channel, std::chrono::milliseconds time) {
        timeval limit{0, 200000};
        setsockopt(mSocket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::vector<std::string> packets;
        std::string got;
        char buffer[16384];
        const auto end = std::chrono::steady_clock::now() + time;
        while (std::chrono::steady_clock::now() < end && mError.empty()) {
            const int n = SSL_read(mSsl, buffer, sizeof buffer);
            if (n <= 0) {
                const int e = SSL_get_error(mSsl, n);
                if (e == SSL_ERROR_WANT_READ || (e == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)))
                    continue;
                mError = "SSL_read failed (" + std::to_string(e) + ")";
                break;
            }
            got.append(buffer, size_t(n));
            while (got.size() >= 4) {
                if (got[0] != '$') {
                    mError = "the stream is not made of '$' frames";
                    break;
                }
                const size_t length = size_t(uint8_t(got[2])) << 8 | uint8_t(got[3]);
                if (got.size() < 4 + length) break;
                if (uint8_t(got[1]) == channel) packets.push_back(got.substr(4, length));
                got.erase(0, 4 + length);
            }
        }
        return packets;
    }
    const std::string& ReadError() const { return mError; }

private:
    int mSocket;
    std::string mError;
    SSL_CTX* mContext = nullptr;
    SSL* mSsl = nullptr;
};

// A video track fed numbered NAL units (a slice header byte, then the
// number) from a thread, at rate per second, until stopped.
class NumberedFeeder {
public:
    NumberedFeeder(IServerMediaSubsession* track, int rate, size_t size)
        : mThread([this, track, rate, size] {
              std::vector<BYTE> unit(size, 0x55);
              unit[0] = 0x41;
              auto next = std::chrono::steady_clock::now();
              while (!mStop) {
                  const uint32_t n = mFed;
                  std::memcpy(unit.data() + 1, &n, sizeof n);
                  track->AddFrame(unit.data(), ULONG(unit.size()), nullptr, 0, 0);
                  ++mFed;
                  next += std::chrono::microseconds(1000000 / rate);
                  std::this_thread::sleep_until(next);
              }
          }) {}
    ~NumberedFeeder() { Stop(); }
    void Stop() {
        mStop = true;
        if (mThread.joinable()) mThread.join();
    }
    uint32_t Fed() const { return mFed; }

private:
    std::atomic<bool> mStop{false};
    std::atomic<uint32_t> mFed{0};
    std::thread mThread;
};

// The numbers of the frames a recorder holds, in order.
std::vector<uint32_t> NumbersOf(const FrameRecorder& recorder) {
    std::vector<uint32_t> numbers;
    for (const auto& f : recorder.Frames()) {
        if (f.data.size() < 5 || f.data[0] != 0x41) continue;
        uint32_t n = 0;
        std::memcpy(&n, f.data.data() + 1, sizeof n);
        numbers.push_back(n);
    }
    return numbers;
}

// Every number from the first received on, none missing, none twice.
void ExpectEveryFrameFrom(const std::vector<uint32_t>& numbers, size_t atLeast) {
    ASSERT_GE(numbers.size(), atLeast);
    for (size_t i = 1; i < numbers.size(); ++i) {
        ASSERT_EQ(numbers[i], numbers[i - 1] + 1) << "frame " << numbers[i - 1] + 1 << " missing or out of order";
    }
}

class TlsServer : public ::testing::Test {
protected:
    void SetUp() override { certificates = MakeTestCertificates(dir, "good"); }
    // A published H.264 stream serving TLS on a second port.
    void StartTls() {
        const std::string problem = stream.Start(manager.Get(), VideoTrack("H264", 320, 240, 2000), false);
        ASSERT_EQ(problem, "");
        tlsPort = FreePort();
        ComPtr<IServerTls> tls = TlsOf(stream.Server());
        ASSERT_EQ(tls->SetCertificateFiles(Text(certificates.chain), Text(certificates.key)), S_OK);
        ASSERT_EQ(tls->EnableTls(tlsPort, 0), S_OK);
    }
    std::string TlsUrl() const { return "rtsps://localhost:" + std::to_string(tlsPort) + "/live"; }

    TempDir dir;
    TestCertificates certificates;
    RunningManager manager;
    PublishedStream stream;
    uint16_t tlsPort = 0;
};

}  // namespace

TEST_F(TlsServer, CertificatesAndKeysAreCheckedWhenTheyAreGiven) {
    ASSERT_EQ(stream.Start(manager.Get(), VideoTrack("H264", 320, 240, 2000), false), "");
    const TestCertificates other = MakeTestCertificates(dir, "other");
    const std::string encryptedKey = dir.File("encrypted.key");
    ASSERT_EQ(RunProgram({"/usr/bin/openssl", "pkey", "-in", certificates.key, "-aes256", "-passout", "pass:secret",
                             "-out", encryptedKey},
                  30s),
        0);
    ComPtr<IServerTls> tls = TlsOf(stream.Server());
    DebugCapture capture;
    // Before any certificate, TLS cannot be served.
    EXPECT_EQ(tls->EnableTls(FreePort(), 0), TARPON_E_TLS_BAD_CERTIFICATE);
    struct Case {
        const char* what;
        std::string chain, key;
        HRESULT files, pem;
    } const cases[] = {
        {"missing chain", dir.File("missing.pem"), certificates.key, TARPON_E_TLS_BAD_CERTIFICATE,
            TARPON_E_TLS_BAD_CERTIFICATE},
        {"missing key", certificates.cert, dir.File("missing.key"), TARPON_E_TLS_BAD_KEY, TARPON_E_TLS_BAD_KEY},
        {"a key for a chain", certificates.key, certificates.key, TARPON_E_TLS_BAD_CERTIFICATE,
            TARPON_E_TLS_BAD_CERTIFICATE},
        {"a certificate for a key", certificates.cert, certificates.cert, TARPON_E_TLS_BAD_KEY, TARPON_E_TLS_BAD_KEY},
        {"another certificate's key", certificates.cert, other.key, TARPON_E_TLS_BAD_KEY, TARPON_E_TLS_BAD_KEY},
        {"an encrypted key", certificates.cert, encryptedKey, TARPON_E_TLS_BAD_KEY, TARPON_E_TLS_BAD_KEY},
        {"certificate and key", certificates.cert, certificates.key, S_OK, S_OK},
        {"chain and key", certificates.chain, certificates.key, S_OK, S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(tls->SetCertificateFiles(Text(c.chain), Text(c.key)), c.files);
        EXPECT_EQ(tls->SetCertificatePem(Text(FileText(c.chain)), Text(FileText(c.key))), c.pem);
    }
    // Whatever was refused, no line holds key material.
    const std::string keyText = FileText(certificates.key);
    const std::string keyLine = keyText.substr(keyText.find('\n') + 1, 32);
    EXPECT_GE(capture.Count("CServer: the TLS certificate was refused: .*\n"), 10u);
    for (const std::string& line : capture.Lines()) {
        EXPECT_EQ(line.find(keyLine), std::string::npos) << line;
        EXPECT_EQ(line.find("PRIVATE KEY"), std::string::npos) << line;
    }
}

TEST_F(TlsServer, EnableTlsRefusesWhatItCannotServe) {
    ASSERT_EQ(stream.Start(manager.Get(), VideoTrack("H264", 320, 240, 2000), false), "");
    ComPtr<IServerTls> tls = TlsOf(stream.Server());
    ASSERT_EQ(tls->SetCertificateFiles(Text(certificates.chain), Text(certificates.key)), S_OK);
    EXPECT_EQ(tls->EnableTls(FreePort(), 8), E_INVALIDARG);
    EXPECT_EQ(tls->EnableTls(FreePort(), TARPON_TLS_SRTP), E_INVALIDARG);  // SRTP with a second port
    uint16_t busy = 0;
    const int holder = ListenTcp(INADDR_ANY, 0, &busy);
    ASSERT_GE(holder, 0);
    EXPECT_EQ(tls->EnableTls(busy, 0), TARPON_E_ADDRESS_IN_USE);
    close(holder);
    tlsPort = FreePort();
    EXPECT_EQ(tls->EnableTls(tlsPort, 0), S_OK);
    EXPECT_EQ(tls->EnableTls(FreePort(), 0), E_UNEXPECTED);
    // The server plays on over TLS, and plainly on its own port.
    for (const std::string& url : {TlsUrl(), stream.Url(false)}) {
        SCOPED_TRACE(url);
        FrameRecorder recorder;
        Viewer viewer;
        NumberedFeeder feeder(stream.Track(), 50, 200);
        Viewer::Options options;
        options.tcp = true;
        options.caFile = certificates.ca;
        EXPECT_EQ(viewer.Open(manager.Get(), url, options, &recorder), "");
        EXPECT_TRUE(recorder.WaitFor([](size_t n, uint64_t) { return n >= 20; }, 10s));
    }
}

// Bytes that are not TLS, a ClientHello cut half-way, a whole one and then
// silence, and a plain RTSP request: each connection is closed, the failed
// ones at once, the silent ones within the handshake bound.
TEST_F(TlsServer, HandshakesThatFailOrNeverFinishAreClosed) {
    StartTls();
    DebugCapture capture;
    const std::string hello = ClientHello();
    ASSERT_GT(hello.size(), 100u);
    struct Case {
        const char* what;
        std::string bytes;
        int withinMs;
    } const cases[] = {
        {"garbage", std::string(1024, '\x17') + "garbage that is not TLS", 2000},
        {"plain RTSP", "OPTIONS rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 1\r\n\r\n", 2000},
        {"half a ClientHello", hello.substr(0, hello.size() / 2), kHandshakeBoundMs + kSlackMs},
        {"a ClientHello, then silence", hello, kHandshakeBoundMs + kSlackMs},
        {"nothing at all", "", kHandshakeBoundMs + kSlackMs},
    };
    std::vector<int> sockets;
    const auto start = std::chrono::steady_clock::now();
    for (const Case& c : cases) {
        const int s = ConnectTcp(tlsPort);
        ASSERT_GE(s, 0);
        if (!c.bytes.empty()) {
            ASSERT_EQ(send(s, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), ssize_t(c.bytes.size()));
        }
        sockets.push_back(s);
    }
    for (size_t i = 0; i < sockets.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        const auto left = std::chrono::milliseconds(cases[i].withinMs) - (std::chrono::steady_clock::now() - start);
        EXPECT_TRUE(ClosedWithin(sockets[i], std::chrono::duration_cast<std::chrono::milliseconds>(left)));
        close(sockets[i]);
    }
    EXPECT_EQ(capture.Count("RTSPClientSession: [0-9]+, TLS handshake failed .*: closed\n"), 2u);
    EXPECT_EQ(capture.Count("RTSPClientSession: [0-9]+, TLS handshake not finished within 10 seconds: closed\n"), 3u);
    EXPECT_TRUE(WaitUntil([&] { return ConnectionCount(stream.Server()) == 0; }, 2000));
}

// A thousand connections that never finish their handshake, opened while a
// TLS viewer plays: the viewer keeps every frame, and they are all closed
// within the bound.
TEST_F(TlsServer, AThousandUnfinishedHandshakesCostAViewerNoFrame) {
    constexpr int kHalfOpen = 1000;
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 2 * kHalfOpen + 200) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 2 * kHalfOpen + 200);
        setrlimit(RLIMIT_NOFILE, &files);
    }
    if (files.rlim_cur < 2 * kHalfOpen + 200) GTEST_SKIP() << "the descriptor limit is below " << 2 * kHalfOpen + 200;
    StartTls();
    NumberedFeeder feeder(stream.Track(), 100, 1200);
    FrameRecorder recorder;
    Viewer viewer;
    Viewer::Options options;
    options.tcp = true;
    options.caFile = certificates.ca;
    ASSERT_EQ(viewer.Open(manager.Get(), TlsUrl(), options, &recorder), "");
    ASSERT_TRUE(recorder.WaitFor([](size_t n, uint64_t) { return n >= 50; }, 10s));

    const std::string hello = ClientHello();
    std::vector<int> halfOpen;
    const auto opened = std::chrono::steady_clock::now();
    for (int i = 0; i < kHalfOpen; ++i) {
        const int s = ConnectTcp(tlsPort);
        if (s < 0) break;
        // Every other one sends a ClientHello and goes silent; the rest say nothing.
        if (i % 2 == 0) send(s, hello.data(), hello.size(), MSG_NOSIGNAL);
        halfOpen.push_back(s);
    }
    EXPECT_EQ(halfOpen.size(), size_t(kHalfOpen));
    std::printf("%zu unfinished handshakes opened in %lld ms\n", halfOpen.size(),
        (long long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - opened)
            .count());
    // The viewer plays on while they are open...
    const size_t before = recorder.Count();
    std::this_thread::sleep_for(3s);
    EXPECT_GE(recorder.Count(), before + 200);
    // ...and they are all closed within the bound.
    EXPECT_TRUE(WaitUntil([&] { return ConnectionCount(stream.Server()) <= 1; },
        kHandshakeBoundMs + kSlackMs -
            int(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - opened)
                    .count())))
        << ConnectionCount(stream.Server()) << " connections still open";
    const auto closedAfter =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - opened).count();
    std::printf("%d unfinished handshakes closed %lld ms after they were opened\n", kHalfOpen, (long long)closedAfter);
    for (int s : halfOpen) close(s);
    feeder.Stop();
    std::this_thread::sleep_for(500ms);
    viewer.Close();
    ExpectEveryFrameFrom(NumbersOf(recorder), 500);
}

// A TLS viewer that stops reading: its packetisers are held back through the
// same path as plain TCP, and another TLS viewer keeps every frame.
TEST_F(TlsServer, AStalledTlsViewerIsHeldBackAndAnotherKeepsEveryFrame) {
    DebugCapture capture;
    StartTls();
    // Heavy frames fill the stalled connection quickly.
    NumberedFeeder feeder(stream.Track(), 50, 16000);
    RawTlsConnection stalled(tlsPort);
    const int small = 4096;
    setsockopt(stalled.Socket(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(stalled.Handshake());
    const std::string base = "rtsps://127.0.0.1:" + std::to_string(tlsPort) + "/live";
    const std::string describe =
        stalled.Request("DESCRIBE " + base + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n");
    ASSERT_EQ(describe.rfind("RTSP/1.0 200", 0), 0u) << describe;
    EXPECT_NE(describe.find("Content-Base: rtsps://127.0.0.1:" + std::to_string(tlsPort) + "/live/"), std::string::npos)
        << describe;
    const size_t control = describe.find("a=control:track");
    ASSERT_NE(control, std::string::npos) << describe;
    const std::string track = describe.substr(control + 10, describe.find('\r', control) - control - 10);
    const std::string setup =
        stalled.Request("SETUP " + base + "/" + track +
                        " RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
    ASSERT_EQ(setup.rfind("RTSP/1.0 200", 0), 0u) << setup;
    const size_t at = setup.find("Session: ");
    const std::string session = setup.substr(at + 9, setup.find_first_of(";\r", at) - at - 9);
    const std::string play =
        stalled.Request("PLAY " + base + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + session + "\r\n\r\n");
    ASSERT_EQ(play.rfind("RTSP/1.0 200", 0), 0u) << play;
    // From here on it reads nothing; give the connection time to fill.
    std::this_thread::sleep_for(2s);

    FrameRecorder recorder;
    Viewer viewer;
    Viewer::Options options;
    options.tcp = true;
    options.caFile = certificates.ca;
    ASSERT_EQ(viewer.Open(manager.Get(), TlsUrl(), options, &recorder), "");
    ASSERT_TRUE(recorder.WaitFor([](size_t n, uint64_t) { return n >= 150; }, 20s));
    // When the stalled viewer reads again, what was held reaches it intact
    // and the stream goes on: the TLS records decrypt, and the RTP packets
    // are whole and numbered without a gap.
    const std::vector<std::string> packets = stalled.InterleavedPackets(0, 3s);
    feeder.Stop();
    std::this_thread::sleep_for(500ms);
    viewer.Close();
    ExpectEveryFrameFrom(NumbersOf(recorder), 150);
    ASSERT_GE(packets.size(), 10u);
    for (size_t i = 1; i < packets.size(); ++i) {
        const auto seq = [](const std::string& p) { return uint16_t(uint8_t(p[2]) << 8 | uint8_t(p[3])); };
        ASSERT_EQ(seq(packets[i]), uint16_t(seq(packets[i - 1]) + 1)) << "packet " << i;
    }
    EXPECT_EQ(stalled.ReadError(), "");
}
