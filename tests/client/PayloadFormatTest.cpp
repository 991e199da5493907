// A received track's payload format through IMediaSubsessionFormat: the
// codec name, the payload type and the a=fmtp parameters as the description
// states them, for a host that parses no SDP itself.
#include "receiving/FmtpParameters.h"
#include "support/ClientTestKit.h"

using namespace tarpon_test;

namespace {

// Each track tests a different rule. The first has a name in mixed case, a space after a
// semicolon, values with their own equals signs and empty pieces at the end. The second is
// preceded by an a=fmtp line for payload type 96, which is not its own. The third has a static
// payload type and no a=rtpmap line at all.
const char kSdp[] =
    "v=0\r\n"
    "o=- 1 1 IN IP4 127.0.0.1\r\n"
    "s=Formats\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "t=0 0\r\n"
    "m=video 0 RTP/AVP 98\r\n"
    "a=rtpmap:98 H265/90000\r\n"
    "a=fmtp:98 profile-id=1; Sprop-VPS=QAEMAf//AWAAAAMAkAAAAwAAAwB4lZgJ;sprop-sps=QgEBAWAAAAMAkAAAAwAAAwB4oAPAgBDl;"
    "sprop-pps=RAHBcrRiQA==;;\r\n"
    "a=control:track1\r\n"
    "m=audio 0 RTP/AVP 97\r\n"
    "a=rtpmap:97 mpeg4-generic/44100/2\r\n"
    "a=fmtp:96 config=0000\r\n"
    "a=fmtp:97 streamtype=5;mode=AAC-hbr;config=1210;sizelength=13\r\n"
    "a=control:track2\r\n"
    "m=audio 0 RTP/AVP 0\r\n"
    "a=control:track3\r\n";

// The result is empty if the interface is missing, so callers that go on to use it check it first.
ComPtr<IMediaSubsessionFormat> FormatOf(IMediaSubsession* track) {
    ComPtr<IMediaSubsessionFormat> format;
    EXPECT_EQ(track->QueryInterface(IMediaSubsessionFormat::iid, format.ReceiveVoid()), S_OK);
    return format;
}

// Asks for the count alone, passing null for the outputs it does not need, then reads by index.
// Both strings of each pair belong to the caller and are freed once copied.
std::vector<std::pair<std::string, std::string>> Parameters(IMediaSubsessionFormat* format) {
    ULONG count = 0;
    EXPECT_EQ(format->GetPayloadFormat(nullptr, nullptr, &count), S_OK);
    std::vector<std::pair<std::string, std::string>> parameters;
    for (ULONG i = 0; i < count; ++i) {
        BSTR name = nullptr, value = nullptr;
        EXPECT_EQ(format->GetParameter(i, &name, &value), S_OK);
        parameters.emplace_back(Narrow(name), Narrow(value));
        SysFreeString(name);
        SysFreeString(value);
    }
    return parameters;
}

}  // namespace

TEST(PayloadFormat, EachTrackGivesItsCodecPayloadTypeAndFmtpParameters) {
    RunningManager manager;
    ComPtr<IMediaSession> session = MakeSession(manager.Get(), kSdp);
    ASSERT_TRUE(session);
    const auto tracks = Tracks(session.Get());
    ASSERT_EQ(tracks.size(), 3u);
    struct Expected {
        const char* codec;
        BYTE payloadType;
        std::vector<std::pair<std::string, std::string>> parameters;
    };
    // Codec names come back in upper case and parameter names in lower case, while values keep
    // their case. Order follows the line, and empty pieces yield no entry. PCMU follows from
    // payload type 0 alone.
    const Expected expected[] = {
        {"H265", 98,
            {{"profile-id", "1"}, {"sprop-vps", "QAEMAf//AWAAAAMAkAAAAwAAAwB4lZgJ"},
                {"sprop-sps", "QgEBAWAAAAMAkAAAAwAAAwB4oAPAgBDl"}, {"sprop-pps", "RAHBcrRiQA=="}}},
        // The a=fmtp line of the track's own payload type, not the first one.
        {"MPEG4-GENERIC", 97, {{"streamtype", "5"}, {"mode", "AAC-hbr"}, {"config", "1210"}, {"sizelength", "13"}}},
        {"PCMU", 0, {}},
    };
    for (size_t i = 0; i < tracks.size(); ++i) {
        SCOPED_TRACE(expected[i].codec);
        ComPtr<IMediaSubsessionFormat> format = FormatOf(tracks[i].Get());
        ASSERT_TRUE(format);
        BSTR codec = nullptr;
        // Start values that no row expects, so an output left unwritten shows up.
        BYTE payloadType = 0xFF;
        ULONG count = 99;
        ASSERT_EQ(format->GetPayloadFormat(&codec, &payloadType, &count), S_OK);
        EXPECT_EQ(Narrow(codec), expected[i].codec);
        SysFreeString(codec);
        EXPECT_EQ(payloadType, expected[i].payloadType);
        EXPECT_EQ(count, expected[i].parameters.size());
        EXPECT_EQ(Parameters(format.Get()), expected[i].parameters);
        BSTR name = reinterpret_cast<BSTR>(uintptr_t(1)), value = reinterpret_cast<BSTR>(uintptr_t(1));
        // Valid indexes run from 0 to count - 1, so count itself is the first one refused. For
        // PCMU that is index 0. The marker in name must survive the failed call.
        EXPECT_EQ(format->GetParameter(count, &name, &value), E_INVALIDARG);
        EXPECT_EQ(name, reinterpret_cast<BSTR>(uintptr_t(1)));
    }
}

TEST(PayloadFormat, FindParameterIgnoresCaseAndSaysWhenOneIsMissing) {
    RunningManager manager;
    ComPtr<IMediaSession> session = MakeSession(manager.Get(), kSdp);
    // The vector of tracks is gone after this statement, but format keeps its track alive. The
    // session has to stay held as well, since a track without one answers E_POINTER.
    ComPtr<IMediaSubsessionFormat> format = FormatOf(Tracks(session.Get()).at(0).Get());
    BSTR value = nullptr;
    Text upper("SPROP-PPS"), missing("sprop-sei");
    ASSERT_EQ(format->FindParameter(upper, &value), S_OK);
    EXPECT_EQ(Narrow(value), "RAHBcrRiQA==");
    SysFreeString(value);
    // Unlike GetParameter with a bad index, a search that finds nothing does write its output: the
    // marker is replaced by null, and the result is S_FALSE.
    value = reinterpret_cast<BSTR>(uintptr_t(1));
    EXPECT_EQ(format->FindParameter(missing, &value), S_FALSE);
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(format->FindParameter(upper, nullptr), E_POINTER);
}

// A track made through the class factory belongs to no session. It still offers the interface, but
// its calls fail with E_POINTER.
TEST(PayloadFormat, ATrackOfNoSessionHasNone) {
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(DllGetClassObject(CLSID_MediaSubsession, IClassFactory::iid, factory.ReceiveVoid()), S_OK);
    ComPtr<IMediaSubsession> track;
    ASSERT_EQ(factory->CreateInstance(nullptr, IMediaSubsession::iid, track.ReceiveVoid()), S_OK);
    ComPtr<IMediaSubsessionFormat> format = FormatOf(track.Get());
    ASSERT_TRUE(format);
    ULONG count = 0;
    EXPECT_EQ(format->GetPayloadFormat(nullptr, nullptr, &count), E_POINTER);
}

// Traced by piece: "A=1" gives a and 1; "b = x=y" is split at the first equals sign only, giving b
// and x=y; "flag" gets an empty value; the blank piece and "=lost", which has no name, are
// dropped. The attribute name itself matches in any case. No matching line, or null text, gives an
// empty list.
TEST(FmtpParameters, PiecesAreTrimmedAndNamesLowerCased) {
    const auto parameters =
        tarpon::FmtpParameters::Parse("m=video 0 RTP/AVP 96\r\na=FMTP:96  A=1 ;b = x=y ;flag; ;=lost\r\n", 96);
    EXPECT_EQ(parameters, (std::vector<tarpon::FmtpParameters::Parameter>{{"a", "1"}, {"b", "x=y"}, {"flag", ""}}));
    EXPECT_TRUE(tarpon::FmtpParameters::Parse("m=video 0 RTP/AVP 96\r\n", 96).empty());
    EXPECT_TRUE(tarpon::FmtpParameters::Parse(nullptr, 96).empty());
}
