// The manager: its states, the packet-buffer property, the factory pattern's
// error lines, and what releasing a running manager does.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <thread>

#include <tarpon/ComPtr.h>

#include "module/ManagerImpl.h"
#include "support/DebugCapture.h"

using tarpon::ComPtr;
using tarpon_test::ErrorLinePattern;

namespace {

// Drives the manager from outside, through the module's class object, and checks the HRESULTs and
// debug lines its calls produce. A test takes a fresh, stopped manager from the helper below, or
// builds a CManager directly when it needs the test hooks, and calls Run before anything that must
// reach the loop thread. DebugCapture is opened ahead of the calls whose lines are counted, so
// earlier output stays out. The packet-buffer limit belongs to the process and not to one manager,
// so the test that changes it puts the starting value back.
ComPtr<IManager> CreateManager() {
    ComPtr<IClassFactory> factory;
    EXPECT_EQ(DllGetClassObject(CLSID_Manager, IClassFactory::iid, factory.ReceiveVoid()), S_OK);
    ComPtr<IManager> manager;
    EXPECT_EQ(factory->CreateInstance(nullptr, IManager::iid, manager.ReceiveVoid()), S_OK);
    return manager;
}

// Counts this process's threads: Linux keeps one directory per live thread in /proc/self/task.
// Gives -1 if that directory cannot be opened.
int ThreadCount() {
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr) return -1;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    return n;
}

}  // namespace

// One manager goes through the whole table, so each expected answer depends on the steps before
// it. A call that changes the state gives S_OK and one that finds the state already reached gives
// S_FALSE: Stop before any Run is S_FALSE, the first Run S_OK, the second S_FALSE. The last two
// steps show that a stopped manager can run again.
TEST(Manager, RunAndStopAnswerByState) {
    ComPtr<IManager> m = CreateManager();
    ASSERT_TRUE(m);
    const struct {
        bool run;
        HRESULT expected;
    } steps[] = {
        {false, S_FALSE}, {true, S_OK}, {true, S_FALSE}, {false, S_OK}, {false, S_FALSE}, {true, S_OK}, {false, S_OK}};
    for (const auto& s : steps) EXPECT_EQ(s.run ? m->Run() : m->Stop(), s.expected);
}

TEST(Manager, PacketBufferLimitIsProcessWide) {
    tarpon_test::DebugCapture capture;
    ComPtr<IManager> a = CreateManager();
    ComPtr<IManager> b = CreateManager();
    ULONG value = 0;
    // This reading holds only if no earlier test in the process left another limit behind.
    ASSERT_EQ(a->get_OutPacketBufferMaxSize(&value), S_OK);
    EXPECT_EQ(value, 3110400u);
    EXPECT_EQ(a->put_OutPacketBufferMaxSize(100000), S_OK);
    // Written through one manager and read through the other, which shows that the value is
    // shared.
    ASSERT_EQ(b->get_OutPacketBufferMaxSize(&value), S_OK);
    EXPECT_EQ(value, 100000u);
    // No range test: whatever is put is read back.
    EXPECT_EQ(b->put_OutPacketBufferMaxSize(0), S_OK);
    ASSERT_EQ(a->get_OutPacketBufferMaxSize(&value), S_OK);
    EXPECT_EQ(value, 0u);
    // The limit outlives both managers, so later tests would read 0 without this.
    EXPECT_EQ(a->put_OutPacketBufferMaxSize(3110400), S_OK);
    EXPECT_TRUE(capture.Lines().empty());

    EXPECT_EQ(a->get_OutPacketBufferMaxSize(nullptr), E_POINTER);
    EXPECT_EQ(capture.Count(ErrorLinePattern("ManagerImpl", 0x80004003)), 1u);
    EXPECT_EQ(capture.Lines().size(), 1u);
}

// The manager runs first because a stopped one turns a marshalled call away with
// TARPON_E_NOT_RUNNING before the null result pointer is looked at.
TEST(Manager, FactoriesWithANullResultLeaveTheirErrorLines) {
    ComPtr<IManager> m = CreateManager();
    ASSERT_EQ(m->Run(), S_OK);
    tarpon_test::DebugCapture capture;
    const std::string nullLine = ErrorLinePattern("ManagerImpl", 0x80004003);

    EXPECT_EQ(m->CreateServer(0, nullptr, 0, nullptr), E_POINTER);
    auto lines = capture.Lines();
    // CreateServer leaves the general error line and then a sentence in plain words; the factories
    // in the table further down leave only the general line.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(nullLine))) << lines[0];
    EXPECT_EQ(lines[1],
        "tarpon: CreateServer failed: a required pointer is null, or the object is no longer attached to a running "
        "manager (hr=0x80004003)\n");

    struct Factory {
        const char* name;
        // A lambda without captures converts to this plain function pointer, so factories with
        // different argument lists fit in one table.
        HRESULT (*call)(IManager*);
    };
    const Factory others[] = {
        {"CreateClient", [](IManager* m) { return m->CreateClient(nullptr, 0, nullptr); }},
        {"CreateMediaSession", [](IManager* m) { return m->CreateMediaSession(nullptr, nullptr); }},
        {"CreateServerMediaSession",
            [](IManager* m) { return m->CreateServerMediaSession(nullptr, nullptr, nullptr, nullptr); }},
        {"CreateServerVideoSubsession",
            [](IManager* m) { return m->CreateServerVideoSubsession(0, 0, 0, 90000, nullptr, 0, 0, nullptr); }},
        {"CreateServerAudioSubsession",
            [](IManager* m) { return m->CreateServerAudioSubsession(0, 96, 8000, nullptr, 1, 0, 0, 0, nullptr); }},
        {"CreateServerAACSubsession",
            [](IManager* m) { return m->CreateServerAACSubsession(0, 2, 4, 2, 0, 0, nullptr); }},
        {"CreateUserAuthenticationDatabase",
            [](IManager* m) { return m->CreateUserAuthenticationDatabase(nullptr, nullptr); }},
    };
    for (const Factory& f : others) {
        // Empties the capture for each factory; otherwise the check for a single line would fail
        // from the first entry on, as CreateServer's two lines are still there.
        capture.Clear();
        EXPECT_EQ(f.call(m.Get()), E_POINTER) << f.name;
        lines = capture.Lines();
        ASSERT_EQ(lines.size(), 1u) << f.name;
        EXPECT_TRUE(std::regex_match(lines[0], std::regex(nullLine))) << f.name << ": " << lines[0];
    }
}

// The null result pointer tells the two outcomes apart: E_POINTER means the method body ran on the
// loop, TARPON_E_NOT_RUNNING that the call was turned away before it. The same call is tried
// before the first Run, while running and after Stop.
TEST(Manager, MarshalledCallsOfAStoppedManagerFailAtOnce) {
    ComPtr<IManager> m = CreateManager();
    tarpon_test::DebugCapture capture;
    EXPECT_EQ(m->CreateClient(nullptr, 0, nullptr), TARPON_E_NOT_RUNNING);
    ASSERT_EQ(m->Run(), S_OK);
    EXPECT_EQ(m->CreateClient(nullptr, 0, nullptr), E_POINTER);
    ASSERT_EQ(m->Stop(), S_OK);
    EXPECT_EQ(m->CreateClient(nullptr, 0, nullptr), TARPON_E_NOT_RUNNING);
    // Only the call that reached the loop left a line.
    EXPECT_EQ(capture.Lines().size(), 1u);
}

TEST(Manager, ReleasingARunningManagerEndsItsLoopThread) {
    // Some runtimes (the thread sanitizer's) start a helper thread with the
    // first thread created; let that happen before counting.
    std::thread([] {}).join();
    const int before = ThreadCount();
    {
        // Leaving this block drops the last reference with no Stop call, so the release itself has
        // to end the loop.
        ComPtr<IManager> m = CreateManager();
        ASSERT_EQ(m->Run(), S_OK);
        EXPECT_EQ(ThreadCount(), before + 1);
    }
    // Counted at once, with no waiting, so the thread must be gone before the release returns.
    EXPECT_EQ(ThreadCount(), before);
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

TEST(Manager, RunOnLoopUsesTheLoopThreadWhileRunningAndTheCallerOtherwise) {
    auto* impl = new tarpon::CManager();
    ComPtr<IManager> m(impl);
    struct Where {
        tarpon::CManager* manager;
        bool onLoop = false;
        std::thread::id thread;
    } where{impl, false, {}};
    // Has no captures, so it can be passed as a plain function with the address of where as its
    // context.
    auto probe = [](void* c) {
        auto* w = static_cast<Where*>(c);
        w->onLoop = w->manager->SchedulerForTesting().IsLoopThread();
        w->thread = std::this_thread::get_id();
    };
    impl->RunOnLoopForTesting(probe, &where);
    EXPECT_FALSE(where.onLoop);
    EXPECT_EQ(where.thread, std::this_thread::get_id());

    ASSERT_EQ(m->Run(), S_OK);
    impl->RunOnLoopForTesting(probe, &where);
    // There is no lock around where: reading it here relies on RunOnLoopForTesting returning only
    // after the probe has run.
    EXPECT_TRUE(where.onLoop);
    EXPECT_NE(where.thread, std::this_thread::get_id());
    // From another thread as well, while the host thread is free.
    std::thread other([&] { impl->RunOnLoopForTesting(probe, &where); });
    // Joined before where is read again, so this thread never reads it while the probe is writing.
    other.join();
    EXPECT_TRUE(where.onLoop);
}

// A host that keeps objects past their manager, or past its Stop, gets the
// documented code from every public call, not a crash: TARPON_E_NOT_RUNNING
// from a marshalled method, the usual answer from a direct one (they need no
// loop); and it can still release them.
TEST(Manager, ObjectsKeptPastTheirManagerRefuseCallsAndReleaseCleanly) {
    // The first round stops the manager but keeps it; the second releases it while it is still
    // running. The kept objects must give the same answers in both.
    for (const bool release : {false, true}) {
        SCOPED_TRACE(release ? "manager released" : "manager stopped");
        ComPtr<IManager> manager = CreateManager();
        ASSERT_EQ(manager->Run(), S_OK);
        BSTR name = SysAllocString(u"live");
        BSTR h264 = SysAllocString(u"H264");
        // Describes a single H264 video track, so the enumerator below has one subsession to hand
        // out.
        BSTR sdpText = SysAllocString(
            u"v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=Kept\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
            u"m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:track1\r\n");
        ComPtr<IServer> server;
        ASSERT_EQ(manager->CreateServer(0, nullptr, 0, server.Receive()), S_OK);
        ComPtr<IServerMediaSession> session;
        ASSERT_EQ(manager->CreateServerMediaSession(name, name, name, session.Receive()), S_OK);
        ComPtr<IServerMediaSubsession> track;
        ASSERT_EQ(manager->CreateServerVideoSubsession(0, 640, 480, 90000, h264, 0, 500, track.Receive()), S_OK);
        ComPtr<IClient> client;
        ASSERT_EQ(manager->CreateClient(name, 0, client.Receive()), S_OK);
        ComPtr<IMediaSession> received;
        ASSERT_EQ(manager->CreateMediaSession(sdpText, received.Receive()), S_OK);
        ComPtr<IEnumMediaSubsessions> tracks;
        ASSERT_EQ(received->EnumMediaSubsessions(tracks.Receive()), S_OK);
        ComPtr<IMediaSubsession> receivedTrack;
        ULONG fetched = 0;
        ASSERT_EQ(tracks->Next(1, receivedTrack.Receive(), &fetched), S_OK);
        ComPtr<IUserAuthenticationDatabase> users;
        ASSERT_EQ(manager->CreateUserAuthenticationDatabase(name, users.Receive()), S_OK);

        if (release) {
            manager.Reset();  // misuse: the objects are still held
        } else {
            ASSERT_EQ(manager->Stop(), S_OK);
            ComPtr<IClient> another;
            EXPECT_EQ(manager->CreateClient(name, 0, another.Receive()), TARPON_E_NOT_RUNNING);
            EXPECT_EQ(another.Get(), nullptr);
        }

        // Marshalled.
        VARIANT_BOOL tunnelled = VARIANT_TRUE;
        EXPECT_EQ(server->AddServerMediaSession(session.Get()), TARPON_E_NOT_RUNNING);
        EXPECT_EQ(server->SetupRTSPOverHTTP(0, &tunnelled), TARPON_E_NOT_RUNNING);
        EXPECT_EQ(session->AddSubsession(track.Get()), TARPON_E_NOT_RUNNING);
        // Must still be null after the refused calls below, which shows that none of them wrote a
        // result.
        BSTR text = nullptr;
        EXPECT_EQ(client->Describe(name, &text), TARPON_E_NOT_RUNNING);
        EXPECT_EQ(client->PlayMediaSession(received.Get()), TARPON_E_NOT_RUNNING);
        EXPECT_EQ(client->SetupMediaSubsession(receivedTrack.Get(), 0), TARPON_E_NOT_RUNNING);
        EXPECT_EQ(client->TeardownMediaSession(received.Get()), TARPON_E_NOT_RUNNING);
        EXPECT_EQ(receivedTrack->get_CodecName(&text), TARPON_E_NOT_RUNNING);
        EXPECT_EQ(receivedTrack->StopPlaying(), TARPON_E_NOT_RUNNING);
        EXPECT_EQ(text, nullptr);
        EXPECT_EQ(users->AddUserRecord(name, name), TARPON_E_NOT_RUNNING);
        EXPECT_EQ(users->LookupPassword(name, &text), TARPON_E_NOT_RUNNING);
        EXPECT_EQ(text, nullptr);

        // Direct.
        BYTE unit[] = {0x41, 0x01, 0x02};
        EXPECT_EQ(track->AddFrame(unit, sizeof unit, nullptr, 0, 0), S_OK);  // queued; nobody reads it
        tagSOURCE_INFO info{};
        EXPECT_EQ(track->get_SourceInfo(&info), S_OK);
        EXPECT_EQ(session->SetCallback(nullptr), S_OK);
        EXPECT_EQ(tracks->Reset(), S_OK);
        ComPtr<IEnumMediaSubsessions> copy;
        EXPECT_EQ(tracks->Clone(copy.Receive()), S_OK);

        receivedTrack.Reset();
        copy.Reset();
        tracks.Reset();
        received.Reset();
        users.Reset();
        client.Reset();
        server.Reset();
        session.Reset();
        track.Reset();
        // Does nothing in the release round, where the pointer is already empty; in the stop round
        // the manager outlives the objects it made.
        manager.Reset();
        SysFreeString(sdpText);
        SysFreeString(h264);
        SysFreeString(name);
    }
}
