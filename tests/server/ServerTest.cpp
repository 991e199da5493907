// The RTSP server, its published sessions and the user table: results,
// refusals and the exact diagnostic lines.
#include <gtest/gtest.h>

#include <liveMedia.hh>

#include "publishing/ServerMediaSubsessionImpl.h"
#include "server/MyRTSPClientSession.h"
#include "server/MyServerMediaSession.h"
#include "server/ServerMediaSessionImpl.h"
#include "server/UserAuthenticationDatabaseImpl.h"
#include "support/DebugCapture.h"
#include "support/HostObjects.h"
#include "support/ServerTestKit.h"

using namespace tarpon_test;

namespace {

// Builds the whole line expected for a failed CreateServer. The words come from TarponFormatError,
// so the tests compare the full line without fixing its wording; the code is printed in hex, so
// 0x80004003 ends the line as "(hr=0x80004003)" and a newline.
std::string CreateServerLine(unsigned hr) {
    char words[256], line[400];
    TarponFormatError(HRESULT(hr), words, sizeof words);
    std::snprintf(line, sizeof line, "tarpon: CreateServer failed: %s (hr=0x%x)\n", words, hr);
    return line;
}

// Each helper files the pointer it hands out, and TearDown releases every pointer still listed. A
// test that releases one itself must also take it out of its vector, or it is released twice. The
// manager is a member, so it is destroyed only after TearDown has run and outlives what was made
// from it. Helpers given another manager do not have that protection.
class Servers : public ::testing::Test {
protected:
    // Returns a server listening on a port written to *port. The fixture's own manager is used
    // unless another is passed, and the reference belongs to mServers.
    IServer* NewServer(unsigned short* port, IManager* manager = nullptr) {
        IServer* server = nullptr;
        // A port that was free when FreePort returned can be taken before CreateServer binds it,
        // so up to five fresh ports are tried. The loop ends on a non-null server, which relies on
        // a failed call leaving the pointer alone.
        for (int attempt = 0; attempt < 5 && server == nullptr; ++attempt) {
            *port = FreePort();
            (manager != nullptr ? manager : mManager.Get())->CreateServer(*port, nullptr, 0, &server);
        }
        EXPECT_NE(server, nullptr);
        mServers.push_back(server);
        return server;
    }
    // A null name is passed on as a null BSTR, not as an empty string, so that a test can tell the
    // two inputs apart. The reference belongs to mSessions.
    IServerMediaSession* NewSession(const char* name, IManager* manager = nullptr) {
        IServerMediaSession* session = nullptr;
        Text stream(name), info("info"), description("description");
        EXPECT_EQ((manager != nullptr ? manager : mManager.Get())
                      ->CreateServerMediaSession(name != nullptr ? BSTR(stream) : nullptr, info, description, &session),
            S_OK);
        mSessions.push_back(session);
        return session;
    }
    // The track comes from the fixture's manager, so only sessions of that same manager accept it.
    // Its first argument is port number 0, which leaves the choice of server ports to the library.
    IServerMediaSubsession* NewTrack() {
        IServerMediaSubsession* track = nullptr;
        Text format("H264");
        EXPECT_EQ(mManager->CreateServerVideoSubsession(0, 640, 480, 90000, format, 0, 100, &track), S_OK);
        mTracks.push_back(track);
        return track;
    }
    void TearDown() override {
        // Releases the one reference the test holds on each object; a session or track may still
        // be in use by a server at that time.
        for (IServer* s : mServers) s->Release();
        for (IServerMediaSession* s : mSessions) s->Release();
        for (IServerMediaSubsession* t : mTracks) t->Release();
    }

    RunningManager mManager;
    std::vector<IServer*> mServers;
    std::vector<IServerMediaSession*> mSessions;
    std::vector<IServerMediaSubsession*> mTracks;
};

}  // namespace

TEST_F(Servers, CreateServerWithNullRetWritesBothLines) {
    DebugCapture capture;
    EXPECT_EQ(mManager->CreateServer(FreePort(), nullptr, 0, nullptr), E_POINTER);
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 2u);
    // 0x80004003 is E_POINTER. The refusal is reported first by the manager's implementation and
    // then by the general CreateServer line, so the order of the two lines matters here.
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(ErrorLinePattern("ManagerImpl", 0x80004003))));
    EXPECT_EQ(lines[1], CreateServerLine(0x80004003));
}

TEST_F(Servers, SecondServerOnAPortInUseFailsAndLeavesRetAlone) {
    unsigned short port = 0;
    NewServer(&port);
    // Capturing starts once the first server is up, so only the output of the second attempt is
    // counted.
    DebugCapture capture;
    // A made-up address that is never dereferenced. Starting from null would not show whether the
    // failed call had overwritten the pointer with null.
    IServer* sentinel = reinterpret_cast<IServer*>(uintptr_t(0x1234));
    IServer* second = sentinel;
    EXPECT_EQ(mManager->CreateServer(port, nullptr, 0, &second), TARPON_E_ADDRESS_IN_USE);
    EXPECT_EQ(second, sentinel);
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "tarpon: cannot serve RTSP on port " + std::to_string(port) +
                            ": the port is already in use by another server or program\n");
    EXPECT_EQ(lines[1], CreateServerLine(0x80072740));
}

TEST_F(Servers, UserTableOfTheHostsOwnMakingIsRefused) {
    HostUserTable table;
    DebugCapture capture;
    IServer* server = nullptr;
    EXPECT_EQ(mManager->CreateServer(FreePort(), &table, 0, &server), E_POINTER);
    EXPECT_EQ(server, nullptr);
    // Exactly one line is expected here, where a null result pointer produces two.
    EXPECT_EQ(capture.Lines(), std::vector<std::string>{CreateServerLine(0x80004003)});
    // The count is back at the host's own reference, so the refused call kept none on the table.
    EXPECT_EQ(table.Refs(), 1u);
}

TEST_F(Servers, PublishedStreamIsDescribedUnderItsNameOnly) {
    unsigned short port = 0;
    IServer* server = NewServer(&port);
    IServerMediaSession* session = NewSession("cam/one");
    ASSERT_EQ(session->AddSubsession(NewTrack()), S_OK);
    EXPECT_EQ(Describe(port, "cam/one").status, 404);  // not yet published
    ASSERT_EQ(server->AddServerMediaSession(session), S_OK);
    const RtspAnswer answer = Describe(port, "cam/one");
    EXPECT_EQ(answer.status, 200);
    // The base ends in a slash, so a relative track address in the description resolves beneath
    // the stream name.
    EXPECT_NE(
        answer.headers.find("Content-Base: rtsp://127.0.0.1:" + std::to_string(port) + "/cam/one/"), std::string::npos)
        << answer.headers;
    // Names match whole and by case: neither a different spelling nor the leading part "cam" finds
    // "cam/one".
    EXPECT_EQ(Describe(port, "Cam/One").status, 404);
    EXPECT_EQ(Describe(port, "cam").status, 404);
}

TEST_F(Servers, NullStreamNameIsFiledUnderTheEmptyName) {
    unsigned short port = 0;
    IServer* server = NewServer(&port);
    IServerMediaSession* session = NewSession(nullptr);
    auto* impl = tarpon::ImplementationOf<tarpon::CServerMediaSession>(session);
    ASSERT_NE(impl->LibrarySession(), nullptr);
    // The library session must hold a real empty string, since a null name could not be compared
    // or looked up as text.
    EXPECT_STREQ(impl->LibrarySession()->streamName(), "");
    EXPECT_EQ(server->AddServerMediaSession(session), S_OK);
}

TEST_F(Servers, AddServerMediaSessionRefusesNullForeignAndRepeatedSessions) {
    unsigned short port = 0, otherPort = 0;
    IServer* server = NewServer(&port);
    IServer* other = NewServer(&otherPort);
    HostSession foreign;
    IServerMediaSession* session = NewSession("live");
    ASSERT_EQ(session->AddSubsession(NewTrack()), S_OK);

    // Null and foreign sessions are refused without a line, while a repeated one writes a line, so
    // the capture is first checked empty and counted later.
    DebugCapture capture;
    EXPECT_EQ(server->AddServerMediaSession(nullptr), E_POINTER);
    EXPECT_EQ(server->AddServerMediaSession(&foreign), E_POINTER);
    EXPECT_TRUE(capture.Lines().empty());
    ASSERT_EQ(server->AddServerMediaSession(session), S_OK);
    // Filing it again, here or on another server, would let one of them close
    // it while it is still served.
    EXPECT_EQ(server->AddServerMediaSession(session), E_INVALIDARG);
    EXPECT_EQ(other->AddServerMediaSession(session), E_INVALIDARG);
    // One line for each of the two repeats, whichever server refused it; 0x80070057 is
    // E_INVALIDARG.
    EXPECT_EQ(capture.Count(ErrorLinePattern("ServerImpl", 0x80070057)), 2u);
    // The refusals leave the first publication as it was and file nothing on the other server.
    EXPECT_EQ(Describe(port, "live").status, 200);
    EXPECT_EQ(Describe(otherPort, "live").status, 404);
}

TEST_F(Servers, SessionOfAnotherManagerIsRefused) {
    // Local to the test body, so this manager is gone before TearDown runs. Whatever is made from
    // it has to be released inside the body.
    RunningManager second;
    unsigned short port = 0;
    IServer* server = NewServer(&port);
    IServerMediaSession* foreignLoop = NewSession("live", second.Get());
    EXPECT_EQ(server->AddServerMediaSession(foreignLoop), E_INVALIDARG);
    // Released here, before its manager.
    foreignLoop->Release();
    // The foreign session was the last one filed, so this removes exactly its entry and TearDown
    // does not release it again.
    mSessions.pop_back();
}

TEST_F(Servers, SecondSessionUnderTheSameNameReplacesTheFirst) {
    unsigned short port = 0;
    IServer* server = NewServer(&port);
    IServerMediaSession* first = NewSession("live");
    IServerMediaSubsession* firstTrack = NewTrack();
    ASSERT_EQ(first->AddSubsession(firstTrack), S_OK);
    ASSERT_EQ(server->AddServerMediaSession(first), S_OK);

    IServerMediaSession* second = NewSession("live");
    IServerMediaSubsession* a = NewTrack();
    IServerMediaSubsession* b = NewTrack();
    ASSERT_EQ(second->AddSubsession(a), S_OK);
    ASSERT_EQ(second->AddSubsession(b), S_OK);
    // A name already in use is no error: the new session takes it over, and the library session
    // filed before it is closed along with its tracks.
    ASSERT_EQ(server->AddServerMediaSession(second), S_OK);
    const RtspAnswer answer = Describe(port, "live");
    ASSERT_EQ(answer.status, 200);
    // The first session had one track and the second has two, so two video lines show which of
    // them is being described.
    EXPECT_EQ(SdpLines(answer.body, "m=video").size(), 2u);

    // The first session and its track went with the library session: using
    // them again is refused rather than touching closed objects.
    EXPECT_EQ(server->AddServerMediaSession(first), E_INVALIDARG);
    IServerMediaSession* third = NewSession("other");
    // The track object still exists but its library part is closed, so there is nothing left to
    // add and the result is E_POINTER, not E_INVALIDARG.
    EXPECT_EQ(third->AddSubsession(firstTrack), E_POINTER);
    EXPECT_EQ(firstTrack->AddFrame(nullptr, 0, nullptr, 0, 0), S_OK);  // the track object itself stays usable
}

TEST_F(Servers, ReleasedPublishedSessionKeepsBeingServedAndItsTracksStayAlive) {
    unsigned short port = 0;
    IServer* server = NewServer(&port);
    IServerMediaSession* session = NewSession("live");
    IServerMediaSubsession* track = NewTrack();
    ASSERT_EQ(session->AddSubsession(track), S_OK);
    ASSERT_EQ(server->AddServerMediaSession(session), S_OK);
    HostCallback callback;
    ASSERT_EQ(session->SetCallback(&callback), S_OK);
    // The host lets go of both while the server still serves them.
    session->Release();
    // It was the only session listed, so clearing the vector keeps TearDown from releasing it a
    // second time.
    mSessions.clear();
    // The count falls from two to one: the session gives up the callback when the host releases
    // it, even though the stream goes on being served.
    EXPECT_EQ(callback.Refs(), 1u);
    track->Release();
    mTracks.clear();
    // A description needs both session and track, so a 200 shows that the server's side keeps them
    // alive without any reference from the host.
    EXPECT_EQ(Describe(port, "live").status, 200);
}

TEST_F(Servers, SetupRTSPOverHTTPOpensOnePortUsingItsLow16Bits) {
    unsigned short port = 0;
    IServer* server = NewServer(&port);
    DebugCapture capture;
    EXPECT_EQ(server->SetupRTSPOverHTTP(FreePort(), nullptr), E_POINTER);
    EXPECT_TRUE(capture.Lines().empty());

    // A port someone else listens on (for IPv4 and IPv6 alike) cannot be opened.
    int blocker = socket(AF_INET6, SOCK_STREAM, 0);
    unsigned short blocked = 0;
    if (blocker >= 0) {
        int no = 0;
        setsockopt(blocker, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        // The address was bound with port 0, so the system chose the port; it has to be read back
        // before it can be used.
        getsockname(blocker, reinterpret_cast<sockaddr*>(&a), &len);
        blocked = ntohs(a.sin6_port);
    } else {
        blocker = ListenTcp(INADDR_ANY, 0, &blocked, 1);
        ASSERT_GE(blocker, 0);
    }
    ASSERT_EQ(listen(blocker, 1), 0);
    // Preset to the opposite of the expected answer, here and before the later calls, so a call
    // that never writes it fails the test.
    VARIANT_BOOL opened = VARIANT_TRUE;
    // A port that cannot be opened is an ordinary answer: the result is S_OK and only the flag
    // says no.
    EXPECT_EQ(server->SetupRTSPOverHTTP(blocked, &opened), S_OK);
    EXPECT_EQ(opened, VARIANT_FALSE);
    close(blocker);

    // A port held on IPv4 only: IPv4 players could not reach it, so it does
    // not count as opened even where the IPv6 socket would open.
    uint16_t held = 0;
    const int v4 = ListenTcp(INADDR_ANY, 0, &held, 1);
    ASSERT_GE(v4, 0);
    opened = VARIANT_TRUE;
    EXPECT_EQ(server->SetupRTSPOverHTTP(held, &opened), S_OK);
    EXPECT_EQ(opened, VARIANT_FALSE);
    close(v4);

    const unsigned short httpPort = FreePort();
    opened = VARIANT_FALSE;
    // Only the low 16 bits count. With port 8080 the argument would be 73616, or 0x11F90, whose
    // low 16 bits are 0x1F90, which is 8080 again. It also shows that the two failed attempts
    // above did not use up the server's one tunnelling port.
    EXPECT_EQ(server->SetupRTSPOverHTTP(LONG(65536 + httpPort), &opened), S_OK);
    EXPECT_EQ(opened, VARIANT_TRUE);
    // Connecting checks that something really listens there, not just that the flag was set.
    const int probe = ConnectTcp(httpPort);
    EXPECT_GE(probe, 0);
    if (probe >= 0) close(probe);

    // One tunnelling port per server: a second one is refused, not leaked.
    opened = VARIANT_TRUE;
    EXPECT_EQ(server->SetupRTSPOverHTTP(FreePort(), &opened), S_FALSE);
    EXPECT_EQ(opened, VARIANT_FALSE);
    // Nothing but the announcement of the probe's connection.
    for (const std::string& line : capture.Lines()) EXPECT_EQ(line.rfind("RTSPClientSession: ", 0), 0u) << line;
}

TEST_F(Servers, ObjectsFromTheClassFactoryHaveNoManager) {
    IClassFactory* factory = nullptr;
    ASSERT_EQ(DllGetClassObject(CLSID_Server, IClassFactory::iid, reinterpret_cast<void**>(&factory)), S_OK);
    IServer* bare = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IServer::iid, reinterpret_cast<void**>(&bare)), S_OK);
    VARIANT_BOOL opened = VARIANT_FALSE;
    // The tunnelling port cannot be opened on a server with no manager behind it, so the call is
    // refused with E_POINTER even though its arguments are valid.
    EXPECT_EQ(bare->SetupRTSPOverHTTP(8080, &opened), E_POINTER);
    EXPECT_EQ(bare->AddServerMediaSession(nullptr), E_POINTER);
    bare->Release();
    // Released before the same variable receives the next factory, which would otherwise overwrite
    // the only pointer to this one.
    factory->Release();

    ASSERT_EQ(
        DllGetClassObject(CLSID_ServerMediaSubsession, IClassFactory::iid, reinterpret_cast<void**>(&factory)), S_OK);
    IServerMediaSubsession* track = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IServerMediaSubsession::iid, reinterpret_cast<void**>(&track)), S_OK);
    EXPECT_EQ(track->AddFrame(nullptr, 0, nullptr, 0, 0), S_OK);  // a queue works without a manager
    IServerMediaSession* session = NewSession("live");
    EXPECT_EQ(session->AddSubsession(track), E_POINTER);  // but it has nothing to publish
    // This track was not made by NewTrack, so TearDown does not know of it.
    track->Release();
    factory->Release();
}

TEST_F(Servers, AddSubsessionRefusesNullAndForeignAndIgnoresTracksAlreadyAdded) {
    unsigned short port = 0;
    IServer* server = NewServer(&port);
    IServerMediaSession* session = NewSession("one");
    IServerMediaSession* other = NewSession("two");
    IServerMediaSubsession* track = NewTrack();
    HostTrack foreign;
    DebugCapture capture;
    EXPECT_EQ(session->AddSubsession(nullptr), E_POINTER);
    EXPECT_EQ(session->AddSubsession(&foreign), E_POINTER);
    EXPECT_TRUE(capture.Lines().empty());
    ASSERT_EQ(session->AddSubsession(track), S_OK);
    // Adding a track twice succeeds but changes nothing, which the single m= line below confirms.
    EXPECT_EQ(session->AddSubsession(track), S_OK);
    // This also returns S_OK, yet the track stays with the session that got it first: "one" is
    // described with one media line and "two" with none. S_OK therefore does not prove that a
    // track was added.
    EXPECT_EQ(other->AddSubsession(track), S_OK);
    ASSERT_EQ(server->AddServerMediaSession(session), S_OK);
    ASSERT_EQ(server->AddServerMediaSession(other), S_OK);
    EXPECT_EQ(SdpLines(Describe(port, "one").body, "m=").size(), 1u);
    EXPECT_EQ(SdpLines(Describe(port, "two").body, "m=").size(), 0u);
}

TEST_F(Servers, SetCallbackHoldsOneReferenceToTheCurrentCallback) {
    IServerMediaSession* session = NewSession("live");
    HostCallback first, second;
    EXPECT_EQ(session->SetCallback(&first), S_OK);
    // One reference is the host's own and the other is the session's.
    EXPECT_EQ(first.Refs(), 2u);
    EXPECT_EQ(session->SetCallback(&first), S_OK);
    // Setting the same callback again must leave the count at two; a reference taken without
    // giving up the old one would make it three.
    EXPECT_EQ(first.Refs(), 2u);
    EXPECT_EQ(session->SetCallback(&second), S_OK);
    EXPECT_EQ(first.Refs(), 1u);
    EXPECT_EQ(second.Refs(), 2u);
    EXPECT_EQ(session->SetCallback(nullptr), S_OK);
    EXPECT_EQ(second.Refs(), 1u);
    EXPECT_EQ(session->SetCallback(&first), S_OK);
    // The callbacks are locals of this test, so the session holding one has to go before the body
    // ends. Left to TearDown, it would release a callback that is already destroyed.
    session->Release();
    mSessions.clear();
    EXPECT_EQ(first.Refs(), 1u);
}

TEST_F(Servers, ReleasingAnUnpublishedSessionClosesItsTracksLibraryParts) {
    IServerMediaSession* session = NewSession("live");
    IServerMediaSubsession* track = NewTrack();
    ASSERT_EQ(session->AddSubsession(track), S_OK);
    // A borrowed pointer. It stays valid after the session is released because mTracks still holds
    // a reference to the track.
    tarpon::CServerMediaSubsession* impl = tarpon::ImplementationOf<tarpon::CServerMediaSubsession>(track);
    EXPECT_NE(impl->LibrarySubsession(), nullptr);
    session->Release();
    mSessions.clear();
    // Closing the session also clears the track's pointer to its library part, so later calls find
    // null and not a deleted object.
    EXPECT_EQ(impl->LibrarySubsession(), nullptr);
    EXPECT_EQ(track->AddFrame(nullptr, 0, nullptr, 0, 0), S_OK);
}

// ---- User table ----

class UserTable : public ::testing::Test {
protected:
    // The null realm asks for the default one.
    void SetUp() override { ASSERT_EQ(mManager->CreateUserAuthenticationDatabase(nullptr, &mTable), S_OK); }
    void TearDown() override {
        // TearDown also runs when SetUp has failed, and then there may be no table to release.
        if (mTable != nullptr) mTable->Release();
    }
    // Returns the stored password as plain text, or "(null)" for a user who is not in the table.
    // An empty result means something else: the user exists and the password is empty.
    std::string Lookup(const char* name) {
        // A non-null start value, so that "(null)" can only appear if the call itself wrote null
        // for an unknown user.
        BSTR password = reinterpret_cast<BSTR>(uintptr_t(1));
        Text user(name);
        EXPECT_EQ(mTable->LookupPassword(user, &password), S_OK);
        const std::string result = Narrow(password);
        // The returned string belongs to the caller; SysFreeString accepts null, so an unknown
        // user needs no separate path.
        SysFreeString(password);
        return result;
    }

    RunningManager mManager;
    IUserAuthenticationDatabase* mTable = nullptr;
};

TEST_F(UserTable, RecordsAreAddedReplacedAndRemovedByExactName) {
    Text alice("alice"), Alice("Alice"), one("one"), two("two"), empty(""), nobody("nobody");
    EXPECT_EQ(Lookup("alice"), "(null)");
    ASSERT_EQ(mTable->AddUserRecord(alice, one), S_OK);
    // A second record under the same name replaces the first, so the lookup below gives "two".
    ASSERT_EQ(mTable->AddUserRecord(alice, two), S_OK);
    // Differs from the first user only in case and has an empty password, which checks exact
    // matching and the difference between empty and absent together.
    ASSERT_EQ(mTable->AddUserRecord(Alice, empty), S_OK);
    EXPECT_EQ(Lookup("alice"), "two");
    EXPECT_EQ(Lookup("Alice"), "");
    // Removing a user who is not there counts as success.
    EXPECT_EQ(mTable->RemoveUserRecord(nobody), S_OK);
    EXPECT_EQ(mTable->RemoveUserRecord(alice), S_OK);
    EXPECT_EQ(Lookup("alice"), "(null)");
    EXPECT_EQ(Lookup("Alice"), "");
}

TEST_F(UserTable, NullOutPointerAndDefaultRealm) {
    DebugCapture capture;
    Text alice("alice");
    EXPECT_EQ(mTable->LookupPassword(alice, nullptr), E_POINTER);
    EXPECT_EQ(capture.Lines().size(), 1u);
    EXPECT_EQ(capture.Count(ErrorLinePattern("UserAuthenticationDatabaseImpl", 0x80004003)), 1u);
    auto* impl = tarpon::ImplementationOf<tarpon::CUserAuthenticationDatabase>(mTable);
    ASSERT_NE(impl->Database()->realm(), nullptr);
    // The default realm's wording is left open; it only has to exist and not be empty.
    EXPECT_GT(std::strlen(impl->Database()->realm()), 0u);

    IUserAuthenticationDatabase* named = nullptr;
    Text realm("Studio");
    ASSERT_EQ(mManager->CreateUserAuthenticationDatabase(realm, &named), S_OK);
    EXPECT_STREQ(tarpon::ImplementationOf<tarpon::CUserAuthenticationDatabase>(named)->Database()->realm(), "Studio");
    named->Release();
}

TEST_F(UserTable, NullUserNameIsTheEmptyName) {
    Text secret("secret");
    // Stored under a null name but looked up under an empty, non-null one, so both must lead to
    // the same record.
    ASSERT_EQ(mTable->AddUserRecord(nullptr, secret), S_OK);
    EXPECT_EQ(Lookup(""), "secret");
}

TEST(ClientSessionTransport, LongUdpFormIsPassedAsTheShortOne) {
    using Session = tarpon::CMyRTSPServer::CMyRTSPClientSession;
    struct Case {
        const char* request;
        const char* passed;
    };
    // RTP/AVP already means UDP in RTSP, so dropping "/UDP" keeps the meaning. The cases cover
    // every alternative in a comma-separated list, a header name in lower case, a TCP transport
    // left alone, the same text in another header left alone, and an empty request.
    const Case cases[] = {
        {"SETUP x RTSP/1.0\r\nTransport: RTP/AVP/UDP;unicast;client_port=5000-5001\r\n\r\n",
            "SETUP x RTSP/1.0\r\nTransport: RTP/AVP;unicast;client_port=5000-5001\r\n\r\n"},
        {"SETUP x RTSP/1.0\r\ntransport: RTP/AVP/UDP;unicast,RTP/AVP/UDP;multicast\r\n\r\n",
            "SETUP x RTSP/1.0\r\ntransport: RTP/AVP;unicast,RTP/AVP;multicast\r\n\r\n"},
        {"SETUP x RTSP/1.0\r\nTransport: RTP/AVP/TCP;interleaved=0-1\r\n\r\n",
            "SETUP x RTSP/1.0\r\nTransport: RTP/AVP/TCP;interleaved=0-1\r\n\r\n"},
        {"SETUP x RTSP/1.0\r\nX-Note: RTP/AVP/UDP\r\nTransport: RTP/AVP;unicast\r\n\r\n",
            "SETUP x RTSP/1.0\r\nX-Note: RTP/AVP/UDP\r\nTransport: RTP/AVP;unicast\r\n\r\n"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(Session::NormalizeTransport(c.request), c.passed);
}

TEST_F(Servers, TrackOfAnotherManagerIsRefused) {
    // Destroyed at the end of the body, before TearDown, so the track made from it is released by
    // hand below and never filed in mTracks.
    RunningManager second;
    IServerMediaSession* session = NewSession("live");
    IServerMediaSubsession* track = nullptr;
    Text format("H264");
    ASSERT_EQ(second->CreateServerVideoSubsession(0, 640, 480, 90000, format, 0, 100, &track), S_OK);
    // The track is a real one of the library's own, unlike a host-made one, so the refusal is
    // E_INVALIDARG and not E_POINTER.
    EXPECT_EQ(session->AddSubsession(track), E_INVALIDARG);
    track->Release();
}

TEST_F(Servers, PortNumberZeroLetsTheLibraryPickRealServerPorts) {
    unsigned short port = 0;
    IServer* server = NewServer(&port);
    IServerMediaSession* session = NewSession("live");
    ASSERT_EQ(session->AddSubsession(NewTrack()), S_OK);  // made with portNum 0
    ASSERT_EQ(server->AddServerMediaSession(session), S_OK);
    const RtspAnswer answer = RtspRequest(
        port, "SETUP rtsp://127.0.0.1:" + std::to_string(port) +
                  "/live/track1 RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP;unicast;client_port=40000-40001\r\n\r\n");
    ASSERT_EQ(answer.status, 200) << answer.headers;
    const size_t at = answer.headers.find("server_port=");
    ASSERT_NE(at, std::string::npos) << answer.headers;
    // The 12 skips "server_port=", and strtoul stops at the dash: "server_port=6970-6971" gives
    // 6970.
    const unsigned rtpPort = std::strtoul(answer.headers.c_str() + at + 12, nullptr, 10);
    // Had the 0 been passed on as a port number, the answer would fall below this bound.
    EXPECT_GE(rtpPort, 6970u) << answer.headers;
}
