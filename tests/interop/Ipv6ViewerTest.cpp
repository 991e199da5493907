// Our client and our server over IPv6 (::1): an IPv4 viewer and then an
// IPv6 viewer of one stream both receive every frame, over UDP, TCP and the
// HTTP tunnel, and each is described its own address family.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "support/ClientServerKit.h"
#include "support/HostObjects.h"
#include "support/TestKit.h"

using namespace tarpon_test;

namespace {

class Ipv6Viewers : public ::testing::TestWithParam<const char*> {
protected:
    RunningManager mServerManager;
    RunningManager mClientManager;
    TempDir mDir;
    FrameRecorder mRecorder4{1 << 20};  // outlive the viewers that play into them
    FrameRecorder mRecorder6{1 << 20};
    PublishedStream mStream;
    Viewer mViewer4;
    Viewer mViewer6;
};

}  // namespace

TEST_P(Ipv6Viewers, AnIpv4ThenAnIpv6ViewerBothReceiveEveryFrame) {
    const std::string transport = GetParam();
    const bool http = transport == "http";
    const std::vector<Bytes> clip = MakeMpeg4Clip(mDir, 160, 120, 40);
    ASSERT_GE(clip.size(), 30u) << "ffmpeg made no clip: is Debian's ffmpeg installed (scripts/install-packages.sh)?";
    ASSERT_EQ(mStream.Start(mServerManager.Get(), VideoTrack("MP4V-ES", 160, 120, 500), http), "");
    Viewer::Options options;
    options.tcp = transport == "tcp";
    options.http = http;
    const std::string port = std::to_string(mStream.Port(http));
    ASSERT_EQ(mViewer4.Open(mClientManager.Get(), "rtsp://127.0.0.1:" + port + "/live", options, &mRecorder4), "");
    ASSERT_EQ(mViewer6.Open(mClientManager.Get(), "rtsp://[::1]:" + port + "/live", options, &mRecorder6), "");
    EXPECT_NE(mViewer4.Sdp().find("c=IN IP4 "), std::string::npos) << mViewer4.Sdp();
    EXPECT_NE(mViewer6.Sdp().find("c=IN IP6 "), std::string::npos) << mViewer6.Sdp();
    EXPECT_EQ(mViewer6.Sdp().find("IN IP4"), std::string::npos) << mViewer6.Sdp();

    for (const Bytes& frame : clip) {
        mStream.Track()->AddFrame(const_cast<BYTE*>(frame.data()), ULONG(frame.size()), nullptr, 0, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (FrameRecorder* recorder : {&mRecorder4, &mRecorder6}) {
        const bool all =
            recorder->WaitFor([&](size_t count, uint64_t) { return count >= clip.size(); }, std::chrono::seconds(10));
        EXPECT_TRUE(all) << (recorder == &mRecorder4 ? "IPv4" : "IPv6") << " viewer got " << recorder->Count();
        const auto frames = recorder->Frames();
        for (size_t i = 0; i < frames.size() && i < clip.size(); ++i) {
            ASSERT_EQ(frames[i].data, clip[i]) << (recorder == &mRecorder4 ? "IPv4" : "IPv6") << " frame " << i;
        }
    }
    mViewer6.Close();
    mViewer4.Close();
}

INSTANTIATE_TEST_SUITE_P(Transports, Ipv6Viewers, ::testing::Values("udp", "tcp", "http"),
    [](const auto& info) { return std::string(info.param); });

namespace {

// Hears joins and leaves with the viewer's address as text.
class AddressLog : public HostObject<IServerMediaSessionCB, IServerMediaSessionAddressCB> {
public:
    HRESULT OnJoinSession(BSTR, ULONG) override { return Record("join (32-bit)"); }
    HRESULT OnLeaveSession(BSTR, ULONG) override { return Record("leave (32-bit)"); }
    HRESULT OnSetParameter(BSTR, BSTR) override { return S_OK; }
    HRESULT OnGetParameter(BSTR, BSTR*) override { return S_OK; }
    HRESULT OnJoinSessionFrom(BSTR userName, BSTR address) override {
        return Record("join " + tarpon_test::Narrow(userName) + " " + tarpon_test::Narrow(address));
    }
    HRESULT OnLeaveSessionFrom(BSTR userName, BSTR address) override {
        return Record("leave " + tarpon_test::Narrow(userName) + " " + tarpon_test::Narrow(address));
    }
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> hold(mLock);
        return mEvents;
    }

private:
    HRESULT Record(const std::string& event) {
        std::lock_guard<std::mutex> hold(mLock);
        mEvents.push_back(event);
        return S_OK;
    }
    std::mutex mLock;  // guards mEvents
    std::vector<std::string> mEvents;
};

}  // namespace

TEST(Ipv6ViewerAddresses, ReachTheHostAsText) {
    RunningManager serverManager;
    RunningManager clientManager;
    AddressLog log;  // outlives the stream that calls it
    ComPtr<IUserAuthenticationDatabase> users;
    Text realm("tarpon"), user("alice"), password("s3cret");
    ASSERT_EQ(serverManager->CreateUserAuthenticationDatabase(realm, users.Receive()), S_OK);
    ASSERT_EQ(users->AddUserRecord(user, password), S_OK);
    ComPtr<IServer> server;
    unsigned short port = 0;
    for (int attempt = 0; attempt < 5 && !server; ++attempt) {
        port = tarpon_test::FreePort();
        serverManager->CreateServer(port, users.Get(), 0, server.Receive());
    }
    ASSERT_TRUE(server);
    Text name("live"), info("i"), description("d"), format("MP4V-ES");
    ComPtr<IServerMediaSession> stream;
    ASSERT_EQ(serverManager->CreateServerMediaSession(name, info, description, stream.Receive()), S_OK);
    ComPtr<IServerMediaSubsession> track;
    ASSERT_EQ(serverManager->CreateServerVideoSubsession(0, 160, 120, 90000, format, 0, 500, track.Receive()), S_OK);
    ASSERT_EQ(stream->AddSubsession(track.Get()), S_OK);
    ASSERT_EQ(stream->SetCallback(&log), S_OK);
    ASSERT_EQ(server->AddServerMediaSession(stream.Get()), S_OK);

    FrameRecorder recorder4(1 << 20), recorder6(1 << 20);
    {
        Viewer viewer4, viewer6;
        const std::string p = std::to_string(port);
        ASSERT_EQ(
            viewer4.Open(clientManager.Get(), "rtsp://alice:s3cret@127.0.0.1:" + p + "/live", {}, &recorder4), "");
        ASSERT_EQ(viewer6.Open(clientManager.Get(), "rtsp://alice:s3cret@[::1]:" + p + "/live", {}, &recorder6), "");
        viewer4.Close();
        viewer6.Close();
    }
    // Sorted: the two leaves come in whichever order the teardowns arrive.
    const std::vector<std::string> expected{
        "join alice 127.0.0.1", "join alice ::1", "leave alice 127.0.0.1", "leave alice ::1"};
    for (int i = 0; i < 300 && log.Events().size() < expected.size(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<std::string> events = log.Events();
    std::sort(events.begin(), events.end());
    EXPECT_EQ(events, expected);
    stream->SetCallback(nullptr);
}
