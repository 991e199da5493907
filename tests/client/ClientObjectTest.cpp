// CClient without a server: the tunnelling port read from the name, and the
// E_POINTER paths with the lines they leave.
#include "client/ClientImpl.h"
#include "receiving/MediaSessionImpl.h"
#include "receiving/MediaSubsessionImpl.h"
#include "support/ClientTestKit.h"
#include "support/DebugCapture.h"

using namespace tarpon_test;

TEST(TunnelPortFromName, ReadsThePortOnlyFromAUrlWithPortAndPath) {
    struct Case {
        const char* name;
        USHORT port;
    } const cases[] = {
        {"rtsp://camera:554/live", 554}, {"rtsp://h:554/s", 554}, {"rtsp://h:8080/", 8080}, {"http://h:80/a/b/c", 80},
        {"rtsp://camera:554", 0},        // no '/' after the port
        {"rtsp://camera/live", 0},       // no port
        {"rtsp://camera:/live", 0},      // no digits
        {"rtsp://camera:55a4/live", 0},  // not a number
        {"rtsp://h:65616/s", 80},        // 65536 + 80: the low 16 bits
        {"rtsp://h:65536/s", 0}, {"rtsp://h:0000000000000000000000000554/s", 554},
        {"rtsp://user:pw@h:554/s", 0},  // the first ':' after the host starts the port
        {"player", 0}, {"", 0}, {nullptr, 0}, {"rtsp:", 0}, {"rtsp:/", 0}, {"rtsp://", 0},
        {"a:x/y/h:99/", 99},               // anything may stand between the slashes
        {"rtsp://[::1]:8554/live", 8554},  // an IPv6 address's colons are not the port's
        {"rtsp://[fe80::1%25eth0]:80/", 80}, {"rtsp://[::1]/live", 0}, {"rtsp://[::1:554/live", 0},  // never closed
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tarpon::TunnelPortFromName(c.name), c.port) << (c.name ? c.name : "(null)");
    }
}

TEST(ClientObject, CreateClientWithNullRetLeavesOneManagerLine) {
    RunningManager manager;
    DebugCapture capture;
    Text name("player");
    EXPECT_EQ(manager->CreateClient(name, 0, nullptr), E_POINTER);
    EXPECT_EQ(capture.Lines().size(), 1u);
    EXPECT_EQ(capture.Count(ErrorLinePattern("ManagerImpl", 0x80004003)), 1u);
}

TEST(ClientObject, NullOutPointersAndArgumentsGiveEPointer) {
    RunningManager manager;
    ComPtr<IClient> client;
    Text name("player");
    ASSERT_EQ(manager->CreateClient(name, 0, client.Receive()), S_OK);
    Text url("rtsp://127.0.0.1:1/x");
    {
        DebugCapture capture;
        EXPECT_EQ(client->Describe(url, nullptr), E_POINTER);
        EXPECT_EQ(capture.Lines().size(), 1u);
        EXPECT_EQ(capture.Count(ErrorLinePattern("ClientImpl", 0x80004003)), 1u);
    }
    {
        // Null or foreign objects: E_POINTER without a line.
        DebugCapture capture;
        EXPECT_EQ(client->SetupMediaSubsession(nullptr, 0), E_POINTER);
        EXPECT_EQ(client->PlayMediaSession(nullptr), E_POINTER);
        EXPECT_EQ(client->TeardownMediaSession(nullptr), E_POINTER);
        EXPECT_EQ(client->SetMediaSessionParameter(nullptr, nullptr, nullptr), E_POINTER);
        EXPECT_EQ(capture.Lines().size(), 0u);
    }
    {
        DebugCapture capture;
        BSTR value = reinterpret_cast<BSTR>(0x1);
        EXPECT_EQ(client->GetMediaSessionParameter(nullptr, nullptr, nullptr), E_POINTER);
        EXPECT_EQ(capture.Count(ErrorLinePattern("ClientImpl", 0x80004003)), 1u);
        EXPECT_EQ(client->GetMediaSessionParameter(nullptr, nullptr, &value), E_POINTER);
        EXPECT_EQ(value, reinterpret_cast<BSTR>(0x1));
        EXPECT_EQ(capture.Lines().size(), 1u);
    }
    {
        // A session or track that was never set up (made by the class factory).
        ComPtr<IMediaSession> bare(new tarpon::CMediaSession());
        ComPtr<IMediaSubsession> bareTrack(new tarpon::CMediaSubsession());
        DebugCapture capture;
        EXPECT_EQ(client->PlayMediaSession(bare.Get()), E_POINTER);
        EXPECT_EQ(client->SetupMediaSubsession(bareTrack.Get(), 1), E_POINTER);
        EXPECT_EQ(capture.Count(ErrorLinePattern("ClientImpl", 0x80004003)), 2u);
    }
}

TEST(ClientObject, ObjectsFromTheClassFactoryHaveNoManager) {
    ComPtr<IClient> client;
    CLSID clsid;
    ASSERT_EQ(TarponCLSIDFromProgID("Tarpon.Client.1", &clsid), S_OK);
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(DllGetClassObject(clsid, IClassFactory::iid, factory.ReceiveVoid()), S_OK);
    ASSERT_EQ(factory->CreateInstance(nullptr, IClient::iid, client.ReceiveVoid()), S_OK);
    DebugCapture capture;
    BSTR sdp = nullptr;
    Text url("rtsp://127.0.0.1:1/x");
    EXPECT_EQ(client->Describe(url, &sdp), E_POINTER);
    EXPECT_EQ(sdp, nullptr);
    EXPECT_EQ(capture.Lines().size(), 0u);

    for (const char* progId : {"Tarpon.MediaSession", "Tarpon.MediaSubsession", "Tarpon.EnumMediaSubsessions"}) {
        ASSERT_EQ(TarponCLSIDFromProgID(progId, &clsid), S_OK) << progId;
        ComPtr<IClassFactory> f;
        ASSERT_EQ(DllGetClassObject(clsid, IClassFactory::iid, f.ReceiveVoid()), S_OK) << progId;
        ComPtr<IUnknown> object;
        EXPECT_EQ(f->CreateInstance(nullptr, IUnknown::iid, object.ReceiveVoid()), S_OK) << progId;
    }
}

TEST(ClientObject, DescribeOfARefusedConnectionIsSFalse) {
    RunningManager manager;
    // A port nobody listens on: bind one, read it back, close it.
    FakeRtspServer* probe = new FakeRtspServer([](const FakeRtspServer::Request&) { return std::string(); });
    const uint16_t port = probe->Port();
    delete probe;

    ComPtr<IClient> client;
    Text name("player");
    ASSERT_EQ(manager->CreateClient(name, 0, client.Receive()), S_OK);
    DebugCapture capture;
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/x";
    Text bstrUrl(url.c_str());
    BSTR sdp = reinterpret_cast<BSTR>(0x1);
    EXPECT_EQ(client->Describe(bstrUrl, &sdp), S_FALSE);
    EXPECT_EQ(sdp, reinterpret_cast<BSTR>(0x1));
    // A null URL is an empty one, which the library rejects.
    EXPECT_EQ(client->Describe(nullptr, &sdp), S_FALSE);
    EXPECT_EQ(sdp, reinterpret_cast<BSTR>(0x1));
    EXPECT_EQ(capture.Lines().size(), 0u);
}
