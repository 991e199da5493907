// Media sessions built from SDP text: the track list, enumeration, the track
// properties, rejected descriptions and the lifetime of tracks and
// enumerators after the session is released.
#include "receiving/EnumMediaSubsessionsImpl.h"
#include "receiving/MediaSessionImpl.h"
#include "support/ClientTestKit.h"
#include "support/DebugCapture.h"

using namespace tarpon_test;

namespace {

// The video track states neither a frame rate nor a channel count, and the audio track no
// dimensions; the property test below relies on the defaults for these.
const char kTwoTrackSdp[] =
    "v=0\r\n"
    "o=- 1 1 IN IP4 127.0.0.1\r\n"
    "s=Two tracks\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "t=0 0\r\n"
    "m=audio 0 RTP/AVP 97\r\n"
    "a=rtpmap:97 L16/44100/2\r\n"
    "a=control:track1\r\n"
    "m=video 0 RTP/AVP 96\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=x-dimensions:640,480\r\n"
    "a=control:track2\r\n";

// The manager must stay declared before the session: the session's initializer uses it, and
// reverse destruction releases the session first.
struct SessionTest : ::testing::Test {
    RunningManager manager;
    ComPtr<IMediaSession> session = MakeSession(manager.Get(), kTwoTrackSdp);

    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. On failure the
    // caller gets an empty pointer.
    ComPtr<IEnumMediaSubsessions> Enumerator() {
        ComPtr<IEnumMediaSubsessions> it;
        EXPECT_EQ(session->EnumMediaSubsessions(it.Receive()), S_OK);
        return it;
    }
};

// The getter hands over ownership of the string, so it is copied and then freed here.
std::string MediumOf(IMediaSubsession* track) {
    BSTR name = nullptr;
    EXPECT_EQ(track->get_MediumName(&name), S_OK);
    std::string s = Narrow(name);
    SysFreeString(name);
    return s;
}

}  // namespace

TEST_F(SessionTest, TracksComeInSdpOrderThenSFalse) {
    auto it = Enumerator();
    IMediaSubsession* track = nullptr;
    ASSERT_EQ(it->Next(1, &track, nullptr), S_OK);
    EXPECT_EQ(MediumOf(track), "audio");
    track->Release();
    ASSERT_EQ(it->Next(1, &track, nullptr), S_OK);
    EXPECT_EQ(MediumOf(track), "video");
    track->Release();
    // The 9 proves that the count is really written at the end of the list. The pointer is cleared
    // as well, since it still holds the released video track.
    ULONG fetched = 9;
    track = nullptr;
    EXPECT_EQ(it->Next(1, &track, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 0u);
    EXPECT_EQ(track, nullptr);
}

TEST_F(SessionTest, NextCountsAndPointerRules) {
    auto it = Enumerator();
    IMediaSubsession* tracks[5] = {};
    ULONG fetched = 0;
    // Asking for five of two tracks delivers both and reports the shortfall as S_FALSE. Each
    // delivered pointer carries its own reference, which the caller must release.
    EXPECT_EQ(it->Next(5, tracks, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 2u);
    EXPECT_NE(tracks[0], nullptr);
    EXPECT_NE(tracks[1], nullptr);
    EXPECT_EQ(tracks[2], nullptr);
    tracks[0]->Release();
    tracks[1]->Release();

    ASSERT_EQ(it->Reset(), S_OK);
    EXPECT_EQ(it->Next(0, tracks, nullptr), E_POINTER);  // celt != 1 needs pceltFetched
    EXPECT_EQ(it->Next(2, tracks, nullptr), E_POINTER);
    EXPECT_EQ(it->Next(1, nullptr, &fetched), E_POINTER);
    fetched = 7;
    // Asking for none is valid once there is a count to write to: it succeeds, sets the 7 to 0 and
    // stays at the first track. The three refused calls before it did not move the position
    // either.
    EXPECT_EQ(it->Next(0, tracks, &fetched), S_OK);
    EXPECT_EQ(fetched, 0u);
    IMediaSubsession* one = nullptr;
    EXPECT_EQ(it->Next(1, &one, nullptr), S_OK);  // the position did not move
    EXPECT_EQ(MediumOf(one), "audio");
    one->Release();
}

TEST_F(SessionTest, SkipResetAndClone) {
    auto it = Enumerator();
    EXPECT_EQ(it->Skip(0), S_OK);
    // Skipping exactly to the end still succeeds, because both tracks existed; only the following
    // Next finds nothing.
    EXPECT_EQ(it->Skip(2), S_OK);
    IMediaSubsession* track = nullptr;
    ULONG fetched = 5;
    EXPECT_EQ(it->Next(1, &track, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 0u);
    ASSERT_EQ(it->Reset(), S_OK);
    // One more than the list holds: S_FALSE, and the position stops at the end instead of running
    // past it.
    EXPECT_EQ(it->Skip(3), S_FALSE);
    EXPECT_EQ(it->Skip(1), S_FALSE);  // stays at the end

    // Reset after exhaustion starts again from the first track.
    ASSERT_EQ(it->Reset(), S_OK);
    ASSERT_EQ(it->Next(1, &track, nullptr), S_OK);
    EXPECT_EQ(MediumOf(track), "audio");
    track->Release();

    // A clone starts at the first track whatever the original's position.
    ComPtr<IEnumMediaSubsessions> clone;
    EXPECT_EQ(it->Clone(nullptr), E_POINTER);
    ASSERT_EQ(it->Clone(clone.Receive()), S_OK);
    ASSERT_EQ(clone->Next(1, &track, nullptr), S_OK);
    EXPECT_EQ(MediumOf(track), "audio");
    track->Release();
    // The original had already given out the audio track and goes on with video, so neither making
    // the clone nor reading from it moved the original.
    ASSERT_EQ(it->Next(1, &track, nullptr), S_OK);
    EXPECT_EQ(MediumOf(track), "video");
    track->Release();
}

// Two separate enumerations must give identical pointers, not just equal tracks, so a caller can
// recognise a track by its address.
TEST_F(SessionTest, TheSameTrackObjectEveryTime) {
    auto a = Tracks(session.Get());
    auto b = Tracks(session.Get());
    ASSERT_EQ(a.size(), 2u);
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(a[0].Get(), b[0].Get());
    EXPECT_EQ(a[1].Get(), b[1].Get());
}

TEST_F(SessionTest, PropertiesFromTheSdpLines) {
    auto tracks = Tracks(session.Get());
    ASSERT_EQ(tracks.size(), 2u);
    // One row per track, in SDP order. A value the description leaves out is 0, except the channel
    // count, which is 1: H264/90000 has no third part, while L16/44100/2 gives 2.
    struct Expected {
        const char* medium;
        const char* codec;
        USHORT width, height;
        ULONG fps, channels, frequency;
    } const expected[] = {
        {"audio", "L16", 0, 0, 0, 2, 44100},
        {"video", "H264", 640, 480, 0, 1, 90000},
    };
    for (size_t i = 0; i < 2; ++i) {
        IMediaSubsession* t = tracks[i].Get();
        const Expected& e = expected[i];
        BSTR codec = nullptr;
        ASSERT_EQ(t->get_CodecName(&codec), S_OK);
        EXPECT_EQ(Narrow(codec), e.codec);
        SysFreeString(codec);
        EXPECT_EQ(MediumOf(t), e.medium);
        // Each start value differs from what either track should return, so a getter that succeeds
        // without writing its output is caught.
        USHORT w = 1, h = 1;
        ULONG fps = 1, channels = 0, frequency = 0;
        EXPECT_EQ(t->get_VideoWidth(&w), S_OK);
        EXPECT_EQ(t->get_VideoHeight(&h), S_OK);
        EXPECT_EQ(t->get_VideoFPS(&fps), S_OK);
        EXPECT_EQ(t->get_NumChannels(&channels), S_OK);
        EXPECT_EQ(t->get_RTPTimestampFrequency(&frequency), S_OK);
        EXPECT_EQ(w, e.width) << e.medium;
        EXPECT_EQ(h, e.height) << e.medium;
        EXPECT_EQ(fps, e.fps) << e.medium;
        EXPECT_EQ(channels, e.channels) << e.medium;
        EXPECT_EQ(frequency, e.frequency) << e.medium;
        EXPECT_EQ(t->SetPacketReorderingThresholdTime(0), S_OK);
    }
}

TEST_F(SessionTest, NullPropertyPointersLeaveOneLineEach) {
    auto tracks = Tracks(session.Get());
    ASSERT_FALSE(tracks.empty());
    IMediaSubsession* t = tracks[0].Get();
    // Starts after the tracks were fetched, so that only lines from the calls below are counted.
    DebugCapture capture;
    EXPECT_EQ(t->get_MediumName(nullptr), E_POINTER);
    EXPECT_EQ(t->get_CodecName(nullptr), E_POINTER);
    EXPECT_EQ(t->get_VideoWidth(nullptr), E_POINTER);
    EXPECT_EQ(t->get_VideoHeight(nullptr), E_POINTER);
    EXPECT_EQ(t->get_VideoFPS(nullptr), E_POINTER);
    EXPECT_EQ(t->get_NumChannels(nullptr), E_POINTER);
    EXPECT_EQ(t->get_RTPTimestampFrequency(nullptr), E_POINTER);
    // Seven lines in all and seven that match 0x80004003, the value of E_POINTER: one for each
    // getter and nothing else.
    EXPECT_EQ(capture.Lines().size(), 7u);
    EXPECT_EQ(capture.Count(ErrorLinePattern("MediaSubsessionImpl", 0x80004003)), 7u);
}

// The tracks of a session from MakeSession already have their read source, so the port can no
// longer be chosen, not even as 0. Unlike a null pointer, this refusal writes no debug line; the
// cause is left in the environment's result message, and the port in use stays as it was.
TEST_F(SessionTest, SetPortNumberOnAnInitiatedTrackIsRefused) {
    auto tracks = Tracks(session.Get());
    ASSERT_EQ(tracks.size(), 2u);
    const uint16_t before = ClientPort(tracks[0].Get());
    DebugCapture capture;
    EXPECT_EQ(tracks[0]->SetPortNumber(40000), E_INVALIDARG);
    EXPECT_EQ(tracks[1]->SetPortNumber(0), E_INVALIDARG);
    EXPECT_EQ(capture.Lines().size(), 0u);
    EXPECT_EQ(ClientPort(tracks[0].Get()), before);
    EXPECT_STREQ(manager.Impl()->EnvironmentForTesting()->getResultMsg(), "A read source has already been created");
}

TEST_F(SessionTest, TracksDetachWhenTheSessionGoes) {
    auto tracks = Tracks(session.Get());
    ASSERT_EQ(tracks.size(), 2u);
    auto it = Enumerator();
    // Drops only the test's own reference. The enumerator made just before holds another, so it
    // must be created before this line.
    session.Reset();
    // The enumerator keeps the session alive: the tracks still answer.
    EXPECT_EQ(MediumOf(tracks[0].Get()), "audio");
    IMediaSubsession* t = nullptr;
    ASSERT_EQ(it->Next(1, &t, nullptr), S_OK);
    t->Release();
    // Releases the last reference to the session. The track objects themselves survive, because
    // the vector still holds them.
    it.Reset();
    // Now the session is gone: its tracks are detached.
    DebugCapture capture;
    BSTR name = nullptr;
    USHORT width = 0;
    FrameRecorder callback;
    EXPECT_EQ(tracks[0]->get_MediumName(&name), E_POINTER);
    EXPECT_EQ(tracks[1]->get_VideoWidth(&width), E_POINTER);
    EXPECT_EQ(tracks[1]->StartPlaying(&callback), E_POINTER);
    EXPECT_EQ(tracks[1]->StopPlaying(), E_POINTER);
    EXPECT_EQ(tracks[1]->SetPacketReorderingThresholdTime(5), E_POINTER);
    EXPECT_EQ(name, nullptr);
    // Five calls were made on detached tracks and each leaves one line. StartPlaying fails before
    // it asks the callback for a buffer.
    EXPECT_EQ(capture.Count(ErrorLinePattern("MediaSubsessionImpl", 0x80004003)), 5u);
    EXPECT_EQ(callback.GetBufferCalls(), 0);
}

// A description without m= lines is valid: the session is created and its enumerator is simply at
// the end from the start.
TEST(MediaSession, ASessionWithoutMediaLinesHasNoTracks) {
    RunningManager manager;
    auto session = MakeSession(manager.Get(), "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=Empty\r\nt=0 0\r\n");
    ASSERT_TRUE(session);
    ComPtr<IEnumMediaSubsessions> it;
    ASSERT_EQ(session->EnumMediaSubsessions(it.Receive()), S_OK);
    IMediaSubsession* t = nullptr;
    EXPECT_EQ(it->Next(1, &t, nullptr), S_FALSE);
}

TEST(MediaSession, RejectedDescriptionsHandOutNothing) {
    RunningManager manager;
    // The last field is the number of extra debug lines expected from a track that fails its
    // initiation. It is 0 where parsing already fails, since no track is reached.
    struct Case {
        const char* what;
        std::string sdp;
        size_t initiateLines;
    } const cases[] = {
        // A dynamic payload type without a codec name is rejected by the parser.
        {"no rtpmap for a dynamic type",
            "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=Bad\r\nt=0 0\r\nm=audio 0 RTP/AVP 0\r\n"
            "m=video 0 RTP/AVP 96\r\n",
            0},
        // A payload format the library cannot receive fails its initiation,
        // and the track already initiated goes with the session.
        {"unknown format", AudioSdp() + "m=video 0 RTP/AVP 98\r\na=rtpmap:98 X-NOT-A-FORMAT/90000\r\n", 1},
    };
    for (const Case& c : cases) {
        DebugCapture capture;
        Text sdp(c.sdp.c_str());
        // A marker that is never dereferenced. It must come back unchanged, which shows that a
        // failed call does not touch the output pointer, not even to null it.
        IMediaSession* session = reinterpret_cast<IMediaSession*>(0x1);
        EXPECT_EQ(manager->CreateMediaSession(sdp, &session), E_FAIL) << c.what;
        EXPECT_EQ(session, reinterpret_cast<IMediaSession*>(0x1)) << c.what;
        EXPECT_EQ(capture.Count(ErrorLinePattern("MediaSessionImpl", 0x80004005)), 1u) << c.what;
        EXPECT_EQ(capture.Count("CMediaSession::Initialize error: failed to initiate subsession for video "
                                "X-NOT-A-FORMAT, .+\n"),
            c.initiateLines)
            << c.what;
        // Rules out further lines: 1 + 0 for the description the parser rejects, 1 + 1 for the
        // unknown format, whose initiation line comes on top of the general E_FAIL line.
        EXPECT_EQ(capture.Lines().size(), 1 + c.initiateLines) << c.what;
    }
    DebugCapture capture;
    // Null arguments are refused by the manager itself, so the line names ManagerImpl and not
    // MediaSessionImpl.
    EXPECT_EQ(manager->CreateMediaSession(nullptr, nullptr), E_POINTER);
    EXPECT_EQ(capture.Count(ErrorLinePattern("ManagerImpl", 0x80004003)), 1u);
}

// Objects are built directly with new, without the setup they get through the manager. A bare
// session counts as an empty one, but an enumerator without a session fails.
TEST(MediaSession, EnumeratorEdgeCasesOfObjectsNeverSetUp) {
    ComPtr<IMediaSession> bare(new tarpon::CMediaSession());
    ComPtr<IEnumMediaSubsessions> it;
    {
        DebugCapture capture;
        EXPECT_EQ(bare->EnumMediaSubsessions(nullptr), E_POINTER);
        EXPECT_EQ(capture.Count(ErrorLinePattern("MediaSessionImpl", 0x80004003)), 1u);
    }
    ASSERT_EQ(bare->EnumMediaSubsessions(it.Receive()), S_OK);
    IMediaSubsession* t = nullptr;
    EXPECT_EQ(it->Next(1, &t, nullptr), S_FALSE);  // an empty list

    ComPtr<IEnumMediaSubsessions> detached(new tarpon::CEnumMediaSubsessions());
    // The 3 shows that the count is cleared even when Next fails.
    ULONG fetched = 3;
    EXPECT_EQ(detached->Next(1, &t, &fetched), E_FAIL);
    EXPECT_EQ(fetched, 0u);
    EXPECT_EQ(detached->Skip(1), E_FAIL);
    EXPECT_EQ(detached->Reset(), E_FAIL);
    ComPtr<IEnumMediaSubsessions> clone;
    // Cloning succeeds without a session, but the copy is just as detached and fails in the same
    // way.
    EXPECT_EQ(detached->Clone(clone.Receive()), S_OK);
    EXPECT_EQ(clone->Reset(), E_FAIL);
}
