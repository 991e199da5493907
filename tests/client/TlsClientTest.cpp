// The client over TLS (rtsps://) against GStreamer's RTSP server and openssl's
// s_server: the server's certificate is checked against the trust the host
// set and the URL's host, a failed check ends the request with its own code
// and sends nothing, and the opt-out is explicit and says so.
#include <thread>

#include "support/DebugCapture.h"
#include "support/InteropKit.h"
#include "support/TestCertificates.h"

using namespace tarpon_test;

namespace {

// Fetches the client's TLS settings interface by QueryInterface. It is a second interface on the
// same client, so what is set through the returned pointer governs that client's later requests.
ComPtr<IClientTls> TlsOf(IClient* client) {
    ComPtr<IClientTls> tls;
    EXPECT_EQ(client->QueryInterface(IClientTls::iid, tls.ReceiveVoid()), S_OK);
    return tls;
}

// Members are destroyed in reverse order: the manager first, then the server, and last the
// directory that holds the certificate files. Keep that order, so that the files outlive whatever
// was started with them.
class TlsClient : public ::testing::Test {
protected:
    void SetUp() override {
        good = MakeTestCertificates(dir, "good");
        other = MakeTestCertificates(dir, "other", {"other.example"});
        expired = MakeTestCertificates(dir, "expired", {}, true);
    }
    // Starts the server that Url() points at, so it has to run before Url() is used. An empty port
    // means that the server did not come up.
    void StartGStreamer(const TestCertificates& certificates) {
        peer = StartGStreamerServer(dir, {"--tls-cert", certificates.cert, "--tls-key", certificates.key});
        ASSERT_FALSE(peer.port.empty());
    }
    std::string Url(const std::string& host = "127.0.0.1") const {
        return "rtsps://" + host + ":" + peer.port + "/test";
    }
    // A DESCRIBE that must fail: its outcome, and no description.
    Outcome FailedDescribe(const std::string& url, const std::function<void(IClient*)>& configure) {
        ComPtr<IClient> client;
        Text name("tarpon-tls-test");
        EXPECT_EQ(manager->CreateClient(name, 0, client.Receive()), S_OK);
        if (!client) return {};
        // Trust has to be set before Describe, since that call makes the connection whose
        // certificate is checked. An empty function leaves the client with its defaults.
        if (configure) configure(client.Get());
        Text text(url);
        BSTR sdp = nullptr;
        // S_FALSE is a success code in COM, so a SUCCEEDED test would not notice this failure. The
        // actual code and reason are read from LastResult afterwards.
        EXPECT_EQ(client->Describe(text, &sdp), S_FALSE);
        EXPECT_EQ(sdp, nullptr);
        // SysFreeString accepts null, so this costs nothing in the expected case and frees the
        // text if a description came after all.
        SysFreeString(sdp);
        return LastResult(client.Get());
    }

    TempDir dir;
    TestCertificates good;
    TestCertificates other;
    TestCertificates expired;
    RunningPeer peer;
    RunningManager manager;
};

// The path is captured by value, because the returned function is stored in options and tables and
// runs after the argument may be gone.
std::function<void(IClient*)> TrustFile(const std::string& ca) {
    return [ca](IClient* client) { EXPECT_EQ(TlsOf(client)->SetTrustedAuthorities(Text(ca)), S_OK); };
}

// The test stream has two tracks, and both must deliver. Ten frames show a running stream and not
// just a completed handshake.
void ExpectFrames(const std::vector<PlayedTrack>& tracks) {
    ASSERT_EQ(tracks.size(), 2u);
    for (const PlayedTrack& t : tracks) EXPECT_GE(t.frames.size(), 10u) << t.medium;
}

}  // namespace

TEST_F(TlsClient, ReceivesFromGStreamerWithTheServersAuthority) {
    StartGStreamer(good);
    // Four runs: each transport with the host as an address and as a name, since the certificate
    // check matches an IP address and a host name differently.
    for (const bool tcp : {true, false}) {
        for (const std::string host : {"127.0.0.1", "localhost"}) {
            SCOPED_TRACE(std::string(tcp ? "TCP " : "UDP ") + host);
            PlayOptions options;
            options.tcp = tcp;
            options.configure = TrustFile(good.ca);
            ExpectFrames(PlayStream(manager.Get(), Url(host), options));
        }
    }
    // The authority given as text instead of a file.
    PlayOptions options;
    options.configure = [&](IClient* client) {
        EXPECT_EQ(TlsOf(client)->SetTrustedAuthoritiesPem(Text(good.caText)), S_OK);
    };
    ExpectFrames(PlayStream(manager.Get(), Url(), options));
}

// Each failed check: its code, a reason that says what the check found, no
// description and no frame.
TEST_F(TlsClient, ACertificateThatFailsTheCheckEndsTheRequestWithItsCode) {
    struct Case {
        const char* what;
        int server;  // 0: the good certificate, 1: the one for other.example, 2: an expired one
        // Goes into the URL and is therefore what the certificate is compared with: an address
        // gives "IP address mismatch", a name gives "hostname mismatch".
        std::string host;
        std::function<void(IClient*)> configure;
        HRESULT outcome;
        // Searched for as a part of the reported reason, so the text around it may vary.
        const char* reason;
    };
    // Each case breaks one condition and keeps the others satisfied, so the code can have only one
    // cause. The cases for another host, for example, trust other.ca: the chain passes and just
    // the name is wrong. The expired case likewise trusts expired.ca and uses a host the
    // certificate covers.
    const std::vector<Case> cases = {
        {"system authorities only", 0, "127.0.0.1", nullptr, TARPON_E_TLS_UNTRUSTED, "unable to get local issuer"},
        {"another authority", 0, "127.0.0.1", TrustFile(other.ca), TARPON_E_TLS_UNTRUSTED,
            "unable to get local issuer"},
        {"a certificate for another host", 1, "127.0.0.1", TrustFile(other.ca), TARPON_E_TLS_NAME_MISMATCH,
            "IP address mismatch"},
        {"another host name", 1, "localhost", TrustFile(other.ca), TARPON_E_TLS_NAME_MISMATCH, "hostname mismatch"},
        {"an expired certificate", 2, "localhost", TrustFile(expired.ca), TARPON_E_TLS_EXPIRED,
            "certificate has expired"},
        {"another pinned certificate", 0, "127.0.0.1",
            [&](IClient* client) { EXPECT_EQ(TlsOf(client)->SetPinnedCertificate(Text(other.certText)), S_OK); },
            TARPON_E_TLS_UNTRUSTED, "not the pinned certificate"},
    };
    // All three servers run side by side for the whole table, so they are held in locals instead
    // of the fixture's single peer.
    RunningPeer goodServer = StartGStreamerServer(dir, {"--tls-cert", good.cert, "--tls-key", good.key});
    RunningPeer otherServer = StartGStreamerServer(dir, {"--tls-cert", other.cert, "--tls-key", other.key});
    RunningPeer expiredServer = StartGStreamerServer(dir, {"--tls-cert", expired.cert, "--tls-key", expired.key});
    ASSERT_FALSE(goodServer.port.empty() || otherServer.port.empty() || expiredServer.port.empty());
    // The order must match the numbering of Case::server, which is the index into this array.
    const std::string ports[] = {goodServer.port, otherServer.port, expiredServer.port};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string url = "rtsps://" + c.host + ":" + ports[c.server] + "/test";
        const Outcome o = FailedDescribe(url, c.configure);
        EXPECT_EQ(o.outcome, c.outcome) << o.reason;
        // Zero means that no RTSP status was received: the request ended before any response.
        EXPECT_EQ(o.status, 0);
        EXPECT_NE(o.reason.find(c.reason), std::string::npos) << o.reason;
    }
}

TEST_F(TlsClient, APinnedCertificateIsAcceptedWithoutItsAuthority) {
    StartGStreamer(good);
    PlayOptions options;
    // No authority is set here, so the system's would apply, and the table above shows that those
    // reject this certificate. Frames can arrive only because the pin is enough by itself.
    options.configure = [&](IClient* client) {
        EXPECT_EQ(TlsOf(client)->SetPinnedCertificate(Text(good.certText)), S_OK);
    };
    ExpectFrames(PlayStream(manager.Get(), Url(), options));
}

TEST_F(TlsClient, TheOptOutIsExplicitAndWarnsOnEveryConnection) {
    // This certificate would fail twice by default, by its unknown authority and by its host name,
    // so frames prove that the opt-out covers both checks.
    StartGStreamer(other);
    DebugCapture capture;
    PlayOptions options;
    options.configure = [](IClient* client) {
        ComPtr<IClientTls> tls = TlsOf(client);
        VARIANT_BOOL verify = VARIANT_FALSE;
        EXPECT_EQ(tls->get_VerifyServer(&verify), S_OK);
        EXPECT_EQ(verify, VARIANT_TRUE);  // the default
        EXPECT_EQ(tls->put_VerifyServer(VARIANT_FALSE), S_OK);
    };
    ExpectFrames(PlayStream(manager.Get(), Url(), options));
    // The argument is a regular expression, hence the escaped dots. At least one match is asked
    // for, as the number of connections is not fixed here.
    EXPECT_GE(capture.Count("TLS warning: the certificate of 127\\.0\\.0\\.1 is NOT checked.*\n"), 1u);
}

TEST_F(TlsClient, TrustThatCannotBeReadIsRefusedAndTheTrustStays) {
    StartGStreamer(good);
    ComPtr<IClient> client;
    Text name("tarpon-tls-test");
    ASSERT_EQ(manager->CreateClient(name, 0, client.Receive()), S_OK);
    ComPtr<IClientTls> tls = TlsOf(client.Get());
    // A working trust comes first, so that the refused calls below have something they could
    // damage: a missing file, a file that holds a key and no certificate, and text that is not
    // PEM.
    ASSERT_EQ(tls->SetTrustedAuthorities(Text(good.ca)), S_OK);
    EXPECT_EQ(tls->SetTrustedAuthorities(Text(dir.File("missing.pem"))), TARPON_E_TLS_BAD_CERTIFICATE);
    EXPECT_EQ(tls->SetTrustedAuthorities(Text(good.key)), TARPON_E_TLS_BAD_CERTIFICATE);
    EXPECT_EQ(tls->SetTrustedAuthoritiesPem(Text("not a certificate")), TARPON_E_TLS_BAD_CERTIFICATE);
    EXPECT_EQ(tls->SetPinnedCertificate(Text("")), TARPON_E_TLS_BAD_CERTIFICATE);
    std::string sdp;
    // The proof that the first trust survived: had a refused call cleared it, the system's
    // authorities would apply and this DESCRIBE would fail as untrusted.
    ComPtr<IMediaSession> session = DescribeSession(manager.Get(), client.Get(), Url(), &sdp);
    EXPECT_TRUE(session);
    EXPECT_NE(sdp.find("m=video"), std::string::npos);
}

// rtsps:// to a server that speaks plain RTSP, and rtsp:// to one that
// speaks TLS.
TEST_F(TlsClient, TheWrongProtocolOnEitherSideFailsCleanly) {
    // Started without certificate options, so it speaks plain RTSP, while the fixture's peer
    // speaks TLS.
    RunningPeer plain = StartGStreamerServer(dir);
    StartGStreamer(good);
    ASSERT_FALSE(plain.port.empty());
    // The right authority is set, so the failure cannot come from the trust settings.
    Outcome o = FailedDescribe("rtsps://127.0.0.1:" + plain.port + "/test", TrustFile(good.ca));
    EXPECT_EQ(o.outcome, TARPON_E_TLS_HANDSHAKE_FAILED) << o.reason;
    EXPECT_NE(o.reason.find("TLS handshake failed"), std::string::npos) << o.reason;
    o = FailedDescribe("rtsp://127.0.0.1:" + peer.port + "/test", nullptr);
    EXPECT_EQ(o.outcome, TARPON_E_CONNECTION_RESET) << o.reason;
}

// A TLS server that prints what it receives (tests/client/peers/
// tls_recorder.py): after a failed check it has received nothing at all, while
// after a passed one it has the DESCRIBE.
TEST_F(TlsClient, NoRequestIsWrittenToAServerThatFailsTheCheck) {
    // The trusted pass is the control: it shows that the recorder does print a request when one
    // arrives, which gives the silence of the untrusted pass its meaning.
    for (const bool trusted : {false, true}) {
        SCOPED_TRACE(trusted ? "trusted" : "untrusted");
        ChildProcess server;
        ProgramOptions programOptions;
        programOptions.stderrToStdout = true;
        ASSERT_TRUE(
            server.Start({"/usr/bin/python3", std::string(TARPON_SOURCE_DIR) + "/tests/client/peers/tls_recorder.py",
                             "--cert", good.cert, "--key", good.key, "--seconds", "5"},
                programOptions));
        const std::optional<std::string> portLine = server.ReadLine(std::chrono::seconds(10));
        // rfind with position 0 tests for a prefix. For "PORT 40123", substr(5) below then yields
        // "40123".
        ASSERT_TRUE(portLine && portLine->rfind("PORT ", 0) == 0) << server.Stdout();
        ComPtr<IClient> client;
        Text name("tarpon-tls-test");
        ASSERT_EQ(manager->CreateClient(name, 0, client.Receive()), S_OK);
        ComPtr<IClientStatus> status;
        ASSERT_EQ(client->QueryInterface(IClientStatus::iid, status.ReceiveVoid()), S_OK);
        // The recorder reads the DESCRIBE but gives no answer, so the trusted pass ends by this
        // timeout; a short one keeps the test quick.
        ASSERT_EQ(status->put_RequestTimeout(1000), S_OK);
        if (trusted) {
            ASSERT_EQ(TlsOf(client.Get())->SetTrustedAuthorities(Text(good.ca)), S_OK);
        }
        // The path is a marker that can reach the recorder's output only through the request
        // itself.
        Text url("rtsps://127.0.0.1:" + portLine->substr(5) + "/secret-stream-name");
        BSTR sdp = nullptr;
        EXPECT_EQ(client->Describe(url, &sdp), trusted ? TARPON_E_TIMEOUT : S_FALSE);
        SysFreeString(sdp);
        const Outcome o = LastResult(client.Get());
        EXPECT_EQ(o.outcome, trusted ? TARPON_E_TIMEOUT : TARPON_E_TLS_UNTRUSTED) << o.reason;
        client.Reset();
        // The output is read after waiting for the program to end, so that late lines are
        // included. The wait is longer than the 5 seconds the recorder was given.
        server.Wait(std::chrono::seconds(10));
        const std::string seen = server.Stdout();
        // Comparing with trusted checks both directions: the text must be there in one pass and
        // absent in the other.
        EXPECT_EQ(seen.find("HANDSHAKE DONE") != std::string::npos, trusted) << seen;
        EXPECT_EQ(seen.find("DESCRIBE rtsps://127.0.0.1") != std::string::npos, trusted) << seen;
        EXPECT_EQ(seen.find("secret-stream-name") != std::string::npos, trusted) << seen;
    }
}
