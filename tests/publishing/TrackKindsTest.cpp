// The video and audio track kinds as a player sees them in the SDP of a
// published stream, and the factory rules that pick a kind.
#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <cmath>

#include "publishing/ServerMediaSubsessionAAC.h"
#include "support/DebugCapture.h"
#include "support/ServerTestKit.h"

using namespace tarpon_test;

namespace {

class Described : public ::testing::Test {
protected:
    void SetUp() override {
        for (int attempt = 0; attempt < 5 && mServer == nullptr; ++attempt) {
            mPort = FreePort();
            mManager->CreateServer(mPort, nullptr, 0, &mServer);
        }
        ASSERT_NE(mServer, nullptr);
    }
    void TearDown() override {
        mServer->Release();
        for (IServerMediaSession* s : mSessions) s->Release();
        for (IServerMediaSubsession* t : mTracks) t->Release();
    }
    // Publishes the tracks as stream `name` and returns its SDP.
    std::string Publish(const char* name, const std::vector<IServerMediaSubsession*>& tracks, const char* info = "i",
        const char* description = "d", bool nullTexts = false) {
        IServerMediaSession* session = nullptr;
        Text stream(name), i(info), d(description);
        EXPECT_EQ(mManager->CreateServerMediaSession(
                      stream, nullTexts ? nullptr : BSTR(i), nullTexts ? nullptr : BSTR(d), &session),
            S_OK);
        mSessions.push_back(session);
        for (IServerMediaSubsession* t : tracks) EXPECT_EQ(session->AddSubsession(t), S_OK);
        EXPECT_EQ(mServer->AddServerMediaSession(session), S_OK);
        const RtspAnswer answer = Describe(mPort, name);
        EXPECT_EQ(answer.status, 200);
        return answer.body;
    }
    IServerMediaSubsession* Video(const char* format, ULONG width, ULONG height, ULONG frequency) {
        IServerMediaSubsession* track = nullptr;
        Text f(format);
        EXPECT_EQ(mManager->CreateServerVideoSubsession(0, width, height, frequency, f, 0, 800, &track), S_OK);
        mTracks.push_back(track);
        return track;
    }
    IServerMediaSubsession* Aac(USHORT objectType, USHORT index, USHORT channels) {
        IServerMediaSubsession* track = nullptr;
        EXPECT_EQ(mManager->CreateServerAACSubsession(0, objectType, index, channels, 0, 96, &track), S_OK);
        mTracks.push_back(track);
        return track;
    }

    RunningManager mManager;
    unsigned short mPort = 0;
    IServer* mServer = nullptr;
    std::vector<IServerMediaSession*> mSessions;
    std::vector<IServerMediaSubsession*> mTracks;
};

int PayloadType(const std::string& sdp) {
    const auto media = SdpLines(sdp, "m=");
    if (media.empty()) return -1;
    return std::atoi(media[0].substr(media[0].rfind(' ') + 1).c_str());
}

}  // namespace

TEST_F(Described, VideoKindsCarryTheirClockRateAndADimensionsLineEndedByALineFeed) {
    struct Case {
        const char* format;
        const char* rtpmap;  // after the payload type
        const char* fmtp;    // after the payload type, before anything was fed; null for none
    };
    int n = 0;
    for (const Case& c :
        {Case{"H264", "H264/90000", "packetization-mode=1"}, Case{"MP4V-ES", "MP4V-ES/1000", nullptr}}) {
        SCOPED_TRACE(c.format);
        const std::string name = "video" + std::to_string(n++);
        const std::string sdp = Publish(name.c_str(), {Video(c.format, 640, 480, 1000)});
        const std::string pt = std::to_string(PayloadType(sdp));
        EXPECT_EQ(SdpLines(sdp, "a=rtpmap:"), std::vector<std::string>{"a=rtpmap:" + pt + " " + c.rtpmap});
        const std::string fmtp = c.fmtp == nullptr ? "" : "a=fmtp:" + pt + " " + c.fmtp + "\r\n";
        EXPECT_NE(sdp.find("\na=x-dimensions:640,480\n" + fmtp + "a=control:track1\r\n"), std::string::npos) << sdp;
        EXPECT_EQ(SdpLines(sdp, "a=fmtp:").size(), c.fmtp == nullptr ? 0u : 1u) << sdp;
        EXPECT_EQ(SdpLines(sdp, "b=AS:"), std::vector<std::string>{"b=AS:800"});
    }
}

TEST_F(Described, SessionTextsBecomeTheNameAndInformationLines) {
    IServerMediaSubsession* track = Video("H264", 320, 240, 90000);
    const std::string given = Publish("given", {track}, "About this stream", "My Stream");
    EXPECT_EQ(SdpLines(given, "s="), std::vector<std::string>{"s=My Stream"});
    EXPECT_EQ(SdpLines(given, "i="), std::vector<std::string>{"i=About this stream"});
    EXPECT_EQ(SdpLines(given, "a=x-qt-text-nam:"), std::vector<std::string>{"a=x-qt-text-nam:My Stream"});
    EXPECT_EQ(SdpLines(given, "a=x-qt-text-inf:"), std::vector<std::string>{"a=x-qt-text-inf:About this stream"});

    const std::string empty = Publish("empty", {Video("H264", 320, 240, 90000)}, "", "");
    EXPECT_EQ(SdpLines(empty, "s="), std::vector<std::string>{"s="});
    EXPECT_EQ(SdpLines(empty, "i="), std::vector<std::string>{"i="});

    const std::string defaults = Publish("defaults", {Video("H264", 320, 240, 90000)}, nullptr, nullptr, true);
    ASSERT_EQ(SdpLines(defaults, "s=").size(), 1u);
    EXPECT_NE(SdpLines(defaults, "s=")[0].find("LIVE555 Streaming Media"), std::string::npos) << defaults;
    ASSERT_EQ(SdpLines(defaults, "i=").size(), 1u);
    EXPECT_NE(SdpLines(defaults, "i=")[0].find("LIVE555 Streaming Media"), std::string::npos) << defaults;
}

TEST_F(Described, TracksAreNamedInTheOrderAdded) {
    const std::string sdp =
        Publish("three", {Video("H264", 320, 240, 90000), Aac(2, 4, 2), Video("MP4V-ES", 320, 240, 30000)});
    EXPECT_EQ(SdpLines(sdp, "a=control:"),
        (std::vector<std::string>{"a=control:*", "a=control:track1", "a=control:track2", "a=control:track3"}));
    // A fresh description is the same text: the SDP of a track never changes.
    EXPECT_EQ(Describe(mPort, "three").body, sdp);
}

// The parameter sets and configuration header announced are the newest fed,
// whether as bare NAL units or inside an Annex B access unit; a description
// made before any were fed is rebuilt once they come, and again when the
// host changes them, and stays the same text while they do not change.
TEST_F(Described, VideoFmtpLinesFollowTheNewestSetsFed) {
    IServerMediaSubsession* h264 = Video("H264", 320, 240, 90000);
    IServerMediaSubsession* mpeg4 = Video("MP4V-ES", 320, 240, 30000);
    const std::string before = Publish("sets", {h264, mpeg4});
    const auto fmtp = [](const std::string& sdp) {
        std::vector<std::string> lines;
        for (const std::string& l : SdpLines(sdp, "a=fmtp:")) lines.push_back(l.substr(l.find(' ') + 1));
        return lines;
    };
    EXPECT_EQ(fmtp(before), std::vector<std::string>{"packetization-mode=1"});

    Bytes sps{0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x02, 0x80}, pps{0x68, 0xCE, 0x3C, 0x80};
    ASSERT_EQ(h264->AddFrame(sps.data(), ULONG(sps.size()), nullptr, 0, 0), S_OK);
    ASSERT_EQ(h264->AddFrame(pps.data(), ULONG(pps.size()), nullptr, 0, 0), S_OK);
    // VOS (profile and level 0xF5), VO, VOL, then a VOP that is not part of it.
    Bytes vop{0, 0, 1, 0xB0, 0xF5, 0, 0, 1, 0xB5, 0x09, 0, 0, 1, 0x20, 0x00, 0x84, 0, 0, 1, 0xB6, 0x10, 0x22};
    ASSERT_EQ(mpeg4->AddFrame(vop.data(), ULONG(vop.size()), nullptr, 0, 0), S_OK);
    const std::string fed = Describe(mPort, "sets").body;
    EXPECT_EQ(fmtp(fed), (std::vector<std::string>{
                             "packetization-mode=1;profile-level-id=42C01E;sprop-parameter-sets=Z0LAHtoCgA==,aM48gA==",
                             "profile-level-id=245;config=000001B0F5000001B509000001200084"}));
    EXPECT_EQ(Describe(mPort, "sets").body, fed);

    // New sets in one Annex B access unit with an IDR slice.
    Bytes unit{0, 0, 0, 1, 0x67, 0x64, 0x00, 0x28, 0xAC, 0, 0, 1, 0x68, 0xEE, 0x38, 0x30, 0, 0, 1, 0x65, 0x88, 0x80};
    ASSERT_EQ(h264->AddFrame(unit.data(), ULONG(unit.size()), nullptr, 0, 0), S_OK);
    // A repeat of the same sets changes nothing.
    ASSERT_EQ(h264->AddFrame(unit.data(), ULONG(unit.size()), nullptr, 0, 0), S_OK);
    const std::string changed = Describe(mPort, "sets").body;
    ASSERT_EQ(fmtp(changed).size(), 2u);
    EXPECT_EQ(fmtp(changed)[0], "packetization-mode=1;profile-level-id=640028;sprop-parameter-sets=Z2QAKKw=,aO44MA==");
    EXPECT_EQ(Describe(mPort, "sets").body, changed);
}

TEST_F(Described, DescribingMakesAndDropsOneSource) {
    IServerMediaSubsession* track = Video("H264", 320, 240, 90000);
    Publish("live", {track});
    tagSOURCE_INFO info{-1, -1, -1, -1, -1};
    ASSERT_EQ(track->get_SourceInfo(&info), S_OK);
    EXPECT_EQ(info.mNumClients, 0);
}

TEST_F(Described, AacTracksAnnounceTheirConfigurationClockRateAndChannels) {
    struct Case {
        USHORT objectType, index, channels;
        const char* config;
        const char* rtpmap;
    };
    const Case cases[] = {
        {2, 4, 2, "1210", "MPEG4-GENERIC/44100/2"},
        {2, 11, 5, "15a8", "MPEG4-GENERIC/8000/5"},
        {5, 6, 1, "2B08", "MPEG4-GENERIC/24000"},
        {2, 3, 1, "1188", "MPEG4-GENERIC/48000"},
        {2, 0, 7, "1038", "MPEG4-GENERIC/96000/8"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        EXPECT_EQ(tarpon::CServerMediaSubsession_AAC::ConfigText(c.objectType, c.index, c.channels), c.config);
        const std::string name = "aac" + std::to_string(n++);
        const std::string sdp = Publish(name.c_str(), {Aac(c.objectType, c.index, c.channels)});
        const std::string pt = std::to_string(PayloadType(sdp));
        EXPECT_EQ(SdpLines(sdp, "a=rtpmap:"), std::vector<std::string>{"a=rtpmap:" + pt + " " + c.rtpmap});
        EXPECT_EQ(SdpLines(sdp, "a=fmtp:"),
            std::vector<std::string>{"a=fmtp:" + pt +
                                     " streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;"
                                     "indexlength=3;indexdeltalength=3;config=" +
                                     c.config});
    }
}

TEST_F(Described, GenericAudioUsesTheHostsPayloadType) {
    IServerMediaSubsession* pcmu = nullptr;
    Text name("PCMU");
    ASSERT_EQ(mManager->CreateServerAudioSubsession(0, 0, 8000, name, 1, 0, 64, 0, &pcmu), S_OK);
    mTracks.push_back(pcmu);
    IServerMediaSubsession* l16 = nullptr;
    Text l16Name("L16");
    ASSERT_EQ(mManager->CreateServerAudioSubsession(0, 120, 48000, l16Name, 2, 0, 1536, 1, &l16), S_OK);
    mTracks.push_back(l16);
    const std::string sdp = Publish("audio", {pcmu, l16});
    EXPECT_EQ(SdpLines(sdp, "m=audio"), (std::vector<std::string>{"m=audio 0 RTP/AVP 0", "m=audio 0 RTP/AVP 120"}));
    EXPECT_EQ(SdpLines(sdp, "a=rtpmap:"), std::vector<std::string>{"a=rtpmap:120 L16/48000/2"});
}

namespace {

struct RtpPacket {
    uint8_t channel;
    std::vector<uint8_t> bytes;
    bool Marker() const { return bytes.size() > 1 && (bytes[1] & 0x80) != 0; }
    int PayloadType() const { return bytes.size() > 1 ? bytes[1] & 0x7F : -1; }
};

// One viewer over an interleaved connection: SETUP of every track given,
// PLAY, then the RTP packets (even channels; the RTCP ones of the odd
// channels too with keepRtcp) read until `enough` says so or 5 s have passed.
std::vector<RtpPacket> WatchInterleaved(unsigned short port, const std::string& stream, int tracks,
    const std::function<bool(const std::vector<RtpPacket>&)>& enough, bool keepRtcp = false) {
    std::vector<RtpPacket> packets;
    const int s = ConnectTcp(port);
    if (s < 0) return packets;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::string data;
    // Takes the interleaved frames (RTCP may come ahead of an answer) and
    // returns the next RTSP answer once it is whole, if one is.
    auto parse = [&]() -> std::string {
        for (;;) {
            if (data.size() >= 4 && data[0] == '$') {
                const size_t length = (size_t(uint8_t(data[2])) << 8) | uint8_t(data[3]);
                if (data.size() < 4 + length) return std::string();
                if (keepRtcp || uint8_t(data[1]) % 2 == 0) {
                    packets.push_back(
                        {uint8_t(data[1]), std::vector<uint8_t>(data.begin() + 4, data.begin() + 4 + length)});
                }
                data.erase(0, 4 + length);
                continue;
            }
            const size_t end = data.find("\r\n\r\n");
            if (data.rfind("RTSP/1.0", 0) != 0 || end == std::string::npos) return std::string();
            const std::string text = data.substr(0, end + 4);
            data.erase(0, end + 4);
            return text;
        }
    };
    auto readMore = [&] {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) return true;
        char buffer[65536];
        const ssize_t n = recv(s, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        data.append(buffer, size_t(n));
        return true;
    };
    auto answer = [&]() -> std::string {
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string text = parse();
            if (!text.empty()) return text;
            if (!readMore()) break;
        }
        return std::string();
    };
    const std::string base = "rtsp://127.0.0.1:" + std::to_string(port) + "/" + stream;
    std::string session;
    for (int track = 1; track <= tracks; ++track) {
        std::string request = "SETUP " + base + "/track" + std::to_string(track) +
                              " RTSP/1.0\r\nCSeq: " + std::to_string(track) +
                              "\r\nTransport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(2 * track - 2) + "-" +
                              std::to_string(2 * track - 1) + "\r\n";
        if (!session.empty()) request += "Session: " + session + "\r\n";
        request += "\r\n";
        send(s, request.data(), request.size(), MSG_NOSIGNAL);
        const std::string setup = answer();
        EXPECT_EQ(setup.rfind("RTSP/1.0 200", 0), 0u) << setup;
        const size_t at = setup.find("Session: ");
        if (at != std::string::npos) session = setup.substr(at + 9, setup.find_first_of(";\r", at) - at - 9);
    }
    const std::string play = "PLAY " + base + " RTSP/1.0\r\nCSeq: 9\r\nSession: " + session + "\r\n\r\n";
    send(s, play.data(), play.size(), MSG_NOSIGNAL);
    const std::string played = answer();
    EXPECT_EQ(played.rfind("RTSP/1.0 200", 0), 0u) << played;
    while (std::chrono::steady_clock::now() < deadline && !enough(packets)) {
        parse();
        if (!enough(packets) && !readMore()) break;
    }
    close(s);
    return packets;
}

}  // namespace

// Frames are queued before PLAY, so the viewer receives them as its backlog.
TEST_F(Described, PacketsCarryTheKindsPayloadTypesAndNoH264MarkerBit) {
    IServerMediaSubsession* video = Video("H264", 320, 240, 1000);
    // The whole backlog, not only the newest IDR picture onwards.
    IServerMediaSubsessionStart* start = nullptr;
    ASSERT_EQ(video->QueryInterface(IServerMediaSubsessionStart::iid, reinterpret_cast<void**>(&start)), S_OK);
    ASSERT_EQ(start->put_StartMode(TARPON_START_OLDEST), S_OK);
    start->Release();
    IServerMediaSubsession* pcmu = nullptr;
    Text name("PCMU");
    ASSERT_EQ(mManager->CreateServerAudioSubsession(0, 0, 8000, name, 1, 0, 64, 0, &pcmu), S_OK);
    mTracks.push_back(pcmu);
    Publish("packets", {video, pcmu});

    std::vector<BYTE> small(100, 0x11), large(100000, 0x22), audio(160, 0xFF);
    small[0] = 0x65;
    large[0] = 0x41;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(video->AddFrame(small.data(), ULONG(small.size()), nullptr, 0, 0), S_OK);
        ASSERT_EQ(video->AddFrame(large.data(), ULONG(large.size()), nullptr, 0, 0), S_OK);
    }
    // Audio frames are packed several to a packet: enough for a few.
    for (int i = 0; i < 30; ++i) ASSERT_EQ(pcmu->AddFrame(audio.data(), ULONG(audio.size()), nullptr, 0, 0), S_OK);
    size_t videoSingles = 0, fragments = 0, audioPackets = 0;
    const auto packets = WatchInterleaved(mPort, "packets", 2, [&](const std::vector<RtpPacket>& got) {
        videoSingles = fragments = audioPackets = 0;
        for (const RtpPacket& p : got) {
            if (p.channel == 2) {
                ++audioPackets;
            } else if (p.bytes.size() > 12 && (p.bytes[12] & 0x1F) == 28) {
                ++fragments;
            } else {
                ++videoSingles;
            }
        }
        return videoSingles >= 3 && fragments >= 6 && audioPackets >= 1;
    });
    EXPECT_GE(videoSingles, 3u);
    EXPECT_GE(fragments, 6u);
    EXPECT_GE(audioPackets, 1u);
    for (const RtpPacket& p : packets) {
        if (p.channel == 0) {
            EXPECT_GE(p.PayloadType(), 96);
            EXPECT_FALSE(p.Marker()) << "an H.264 packet of " << p.bytes.size() << " bytes";
        } else {
            EXPECT_EQ(p.PayloadType(), 0);
        }
    }
}

TEST(TrackFactories, RejectUnknownKindsAndOutOfRangeAacParametersWithoutALine) {
    RunningManager manager;
    DebugCapture capture;
    IServerMediaSubsession* sentinel = reinterpret_cast<IServerMediaSubsession*>(uintptr_t(0x1234));
    for (const char* name : {"h264", "MP4V-ES ", "", "h265", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(name == nullptr ? "(null)" : name);
        IServerMediaSubsession* track = sentinel;
        Text format(name);
        EXPECT_EQ(manager->CreateServerVideoSubsession(0, 640, 480, 90000, format, 0, 100, &track), E_INVALIDARG);
        EXPECT_EQ(track, sentinel);
    }
    struct Aac {
        USHORT index, channels;
    };
    for (const Aac& a : {Aac{13, 2}, Aac{4, 8}, Aac{0xFFFF, 0xFFFF}}) {
        IServerMediaSubsession* track = sentinel;
        EXPECT_EQ(manager->CreateServerAACSubsession(0, 2, a.index, a.channels, 0, 96, &track), E_INVALIDARG);
        EXPECT_EQ(track, sentinel);
    }
    EXPECT_TRUE(capture.Lines().empty());
}

TEST(TrackFactories, NullRetGivesOneManagerLine) {
    RunningManager manager;
    Text h264("H264"), l16("L16"), stream("s");
    const std::function<HRESULT()> calls[] = {
        [&] { return manager->CreateServerVideoSubsession(0, 1, 1, 90000, h264, 0, 1, nullptr); },
        [&] { return manager->CreateServerAudioSubsession(0, 97, 8000, l16, 1, 0, 1, 0, nullptr); },
        [&] { return manager->CreateServerAACSubsession(0, 2, 4, 2, 0, 1, nullptr); },
        [&] { return manager->CreateServerMediaSession(stream, stream, stream, nullptr); },
        [&] { return manager->CreateUserAuthenticationDatabase(stream, nullptr); },
    };
    for (const auto& call : calls) {
        DebugCapture capture;
        EXPECT_EQ(call(), E_POINTER);
        EXPECT_EQ(capture.Lines().size(), 1u);
        EXPECT_EQ(capture.Count(ErrorLinePattern("ManagerImpl", 0x80004003)), 1u);
    }
}

namespace {

// The NAL units in H.264 RTP packets (single units and FU-A fragments put
// back together), each with whether its last packet was marked, and the RTP
// timestamp.
struct WireUnit {
    Bytes bytes;
    bool marked;
    uint32_t timestamp;
};

std::vector<WireUnit> Reassemble(const std::vector<RtpPacket>& packets) {
    std::vector<WireUnit> units;
    for (const RtpPacket& p : packets) {
        if (p.channel != 0 || p.bytes.size() <= 12) continue;
        const uint32_t ts =
            (uint32_t(p.bytes[4]) << 24) | (uint32_t(p.bytes[5]) << 16) | (uint32_t(p.bytes[6]) << 8) | p.bytes[7];
        const uint8_t* payload = p.bytes.data() + 12;
        const size_t size = p.bytes.size() - 12;
        if ((payload[0] & 0x1F) == 28 && size >= 2) {
            if ((payload[1] & 0x80) != 0) {
                units.push_back({Bytes{uint8_t((payload[0] & 0xE0) | (payload[1] & 0x1F))}, false, ts});
            }
            if (units.empty()) continue;
            units.back().bytes.insert(units.back().bytes.end(), payload + 2, payload + size);
            units.back().marked = p.Marker();
        } else {
            units.push_back({Bytes(payload, payload + size), p.Marker(), ts});
        }
    }
    return units;
}

}  // namespace

// Annex B access units fed whole: a new viewer's first packet begins the
// newest one with an IDR picture (SPS first), every NAL unit arrives without
// start code, and only the last unit of each access unit is marked.
TEST_F(Described, AnnexBAccessUnitsLeaveAsMarkedNalUnitsFromTheNewestIdr) {
    IServerMediaSubsession* video = Video("H264", 320, 240, 90000);
    Publish("annexb", {video});
    const Bytes sps{0x67, 0x42, 0xC0, 0x1E, 0xDA}, pps{0x68, 0xCE, 0x3C, 0x80};
    Bytes idr(3000, 0x5A), p1(200, 0x33), p2(100, 0x44);
    idr[0] = 0x65;
    idr[1] = 0x88;  // first_mb_in_slice 0: the first slice of the picture
    p1[0] = p2[0] = 0x41;
    const std::vector<std::vector<Bytes>> accessUnits = {{sps, pps, idr}, {p1}, {sps, pps, idr}, {p1, p2}};
    hyper pts = -4 * 400000;
    for (const auto& au : accessUnits) {
        Bytes buffer = JoinAnnexB(au);
        ASSERT_EQ(video->AddFrame(buffer.data(), ULONG(buffer.size()), nullptr, 0, pts), S_OK);
        pts += 400000;  // 40 ms
    }
    const auto packets = WatchInterleaved(mPort, "annexb", 1,
        [](const std::vector<RtpPacket>& got) { return Reassemble(got).size() >= 5 && Reassemble(got).back().marked; });
    const std::vector<WireUnit> units = Reassemble(packets);
    ASSERT_EQ(units.size(), 5u);
    const std::vector<Bytes> expected = {sps, pps, idr, p1, p2};
    const std::vector<bool> marks = {false, false, true, false, true};
    ASSERT_FALSE(packets.empty());
    EXPECT_EQ(packets[0].bytes[12], 0x67) << "the first packet is the SPS";
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(units[i].bytes, expected[i]);
        EXPECT_EQ(units[i].marked, marks[i]);
    }
    // One access unit, one timestamp; the next 40 ms (3600 ticks) later,
    // give or take the microseconds between the two AddFrame calls.
    EXPECT_EQ(units[0].timestamp, units[2].timestamp);
    EXPECT_NEAR(double(units[3].timestamp - units[2].timestamp), 3600.0, 9.0);
    EXPECT_EQ(units[4].timestamp, units[3].timestamp);
}

namespace {

uint32_t Be32(const Bytes& b, size_t at) {
    return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}

// The presentation time, in seconds of the server's wall clock, of the first
// RTP packet on channel 2k, by the first sender report on channel 2k + 1.
// NaN when either is missing.
double FirstPresentationTime(const std::vector<RtpPacket>& packets, uint8_t channel, double clock) {
    const RtpPacket* first = nullptr;
    const RtpPacket* report = nullptr;
    for (const RtpPacket& p : packets) {
        if (first == nullptr && p.channel == channel && p.bytes.size() > 12) first = &p;
        if (report == nullptr && p.channel == channel + 1 && p.bytes.size() >= 20 && p.bytes[1] == 200) report = &p;
    }
    if (first == nullptr || report == nullptr) return std::nan("");
    const double ntp = double(Be32(report->bytes, 8)) - 2208988800.0 + double(Be32(report->bytes, 12)) / 4294967296.0;
    const int32_t ticks = int32_t(Be32(first->bytes, 4) - Be32(report->bytes, 16));
    return ntp + double(ticks) / clock;
}

}  // namespace

// A viewer of a video and an audio track joining a stream that has run for
// 2.5 s (a keyframe every second) gets first packets whose presentation
// times, by the server's sender reports, lie within one audio frame.
TEST_F(Described, TwoTrackViewerStartsAudioAndVideoTogether) {
    IServerMediaSubsession* video = Video("H264", 320, 240, 90000);
    IServerMediaSubsession* audio = Aac(2, 4, 2);  // 44100 Hz: a frame is 1024 samples, 23.2 ms
    Publish("av", {video, audio});
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        const Bytes sps{0x67, 0x42, 0xC0, 0x1E, 0xDA}, pps{0x68, 0xCE, 0x3C, 0x80};
        Bytes idr(2000, 0x5A), p(300, 0x33), aac(200, 0x21);
        idr[0] = 0x65;
        idr[1] = 0x88;
        p[0] = 0x41;
        const auto begin = std::chrono::steady_clock::now();
        int videoFrames = 0, audioFrames = 0;
        while (!stop && std::chrono::steady_clock::now() - begin < std::chrono::seconds(9)) {
            const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
            if (elapsed >= videoFrames * 0.040) {
                Bytes unit;
                for (const Bytes* part : videoFrames % 25 == 0 ? std::vector<const Bytes*>{&sps, &pps, &idr}
                                                               : std::vector<const Bytes*>{&p}) {
                    unit.insert(unit.end(), {0, 0, 0, 1});
                    unit.insert(unit.end(), part->begin(), part->end());
                }
                video->AddFrame(unit.data(), ULONG(unit.size()), nullptr, 0, 0);
                ++videoFrames;
            }
            if (elapsed >= audioFrames * 1024.0 / 44100.0) {
                audio->AddFrame(aac.data(), ULONG(aac.size()), nullptr, 0, 0);
                ++audioFrames;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const auto packets = WatchInterleaved(
        mPort, "av", 2,
        [](const std::vector<RtpPacket>& got) {
            return !std::isnan(FirstPresentationTime(got, 0, 90000)) &&
                   !std::isnan(FirstPresentationTime(got, 2, 44100));
        },
        true);
    stop = true;
    feeder.join();
    const double videoStart = FirstPresentationTime(packets, 0, 90000);
    const double audioStart = FirstPresentationTime(packets, 2, 44100);
    ASSERT_FALSE(std::isnan(videoStart)) << "no video packet or sender report";
    ASSERT_FALSE(std::isnan(audioStart)) << "no audio packet or sender report";
    EXPECT_LE(std::fabs(audioStart - videoStart), 1024.0 / 44100.0)
        << "audio starts " << (audioStart - videoStart) * 1000 << " ms after the video";
    // The video starts with the SPS of the newest keyframe.
    const auto firstVideo = std::find_if(
        packets.begin(), packets.end(), [](const RtpPacket& p) { return p.channel == 0 && p.bytes.size() > 12; });
    ASSERT_NE(firstVideo, packets.end());
    EXPECT_EQ(firstVideo->bytes[12] & 0x1F, 7);
}

// ---- H.265 ----

namespace {

// An x265 stream's parameter sets (Main 4:4:4, tier 0, level 2: its SPS
// carries emulation prevention bytes inside profile_tier_level).
const Bytes kH265Vps = {0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF, 0x04, 0x08, 0x00, 0x00, 0x03, 0x00, 0x9E, 0x08, 0x00, 0x00,
    0x03, 0x00, 0x00, 0x3C, 0x95, 0x98, 0x09};
const Bytes kH265Sps = {0x42, 0x01, 0x01, 0x04, 0x08, 0x00, 0x00, 0x03, 0x00, 0x9E, 0x08, 0x00, 0x00, 0x03, 0x00, 0x00,
    0x3C, 0x90, 0x01, 0x41, 0x01, 0xE2, 0xCB, 0x2B, 0x34, 0x92, 0x65, 0x78, 0x0B, 0x70, 0x20, 0x20, 0x00, 0x40, 0x00,
    0x00, 0x03, 0x00, 0x40, 0x00, 0x00, 0x06, 0x42};
const Bytes kH265Pps = {0x44, 0x01, 0xC1, 0x72, 0x86, 0x0C, 0x46, 0x24};

// A unit of H.265 type `type` (layer 0, temporal id 1), size bytes long; a
// slice segment's first byte after the header says whether it is the first
// of its picture.
Bytes H265Unit(uint8_t type, size_t size, bool firstSegment = true, uint8_t fill = 0x5A) {
    Bytes unit(std::max<size_t>(size, 3), fill);
    unit[0] = uint8_t(type << 1);
    unit[1] = 0x01;
    unit[2] = firstSegment ? 0xAF : 0x2F;
    return unit;
}

// The NAL units in H.265 RTP packets (single units and FU fragments put back
// together), each with whether its last packet was marked.
std::vector<WireUnit> ReassembleH265(const std::vector<RtpPacket>& packets) {
    std::vector<WireUnit> units;
    for (const RtpPacket& p : packets) {
        if (p.channel != 0 || p.bytes.size() <= 14) continue;
        const uint32_t ts = Be32(p.bytes, 4);
        const uint8_t* payload = p.bytes.data() + 12;
        const size_t size = p.bytes.size() - 12;
        if (((payload[0] >> 1) & 0x3F) == 49 && size >= 3) {
            if ((payload[2] & 0x80) != 0) {
                units.push_back(
                    {Bytes{uint8_t((payload[0] & 0x81) | ((payload[2] & 0x3F) << 1)), payload[1]}, false, ts});
            }
            if (units.empty()) continue;
            units.back().bytes.insert(units.back().bytes.end(), payload + 3, payload + size);
            units.back().marked = p.Marker();
        } else {
            units.push_back({Bytes(payload, payload + size), p.Marker(), ts});
        }
    }
    return units;
}

}  // namespace

// The description before any set was fed has no fmtp line; then it carries
// profile-id, tier-flag and level-id of the SPS (read past its emulation
// prevention bytes) and the three sets, and follows a change of them.
TEST_F(Described, H265FmtpLineFollowsTheNewestSetsFed) {
    IServerMediaSubsession* h265 = Video("H265", 320, 240, 1000);
    const std::string before = Publish("hevc", {h265});
    const std::string pt = std::to_string(PayloadType(before));
    EXPECT_EQ(SdpLines(before, "a=rtpmap:"), std::vector<std::string>{"a=rtpmap:" + pt + " H265/90000"});
    EXPECT_NE(before.find("\na=x-dimensions:320,240\na=control:track1\r\n"), std::string::npos) << before;
    EXPECT_TRUE(SdpLines(before, "a=fmtp:").empty()) << before;

    const Bytes unit = JoinAnnexB({kH265Vps, kH265Sps, kH265Pps, H265Unit(19, 40)});
    ASSERT_EQ(h265->AddFrame(const_cast<BYTE*>(unit.data()), ULONG(unit.size()), nullptr, 0, 0), S_OK);
    const std::string fed = Describe(mPort, "hevc").body;
    EXPECT_EQ(SdpLines(fed, "a=fmtp:"),
        std::vector<std::string>{"a=fmtp:" + pt +
                                 " profile-id=4;tier-flag=0;level-id=60;sprop-vps=QAEMAf//BAgAAAMAnggAAAMAADyVmAk=;"
                                 "sprop-sps=QgEBBAgAAAMAnggAAAMAADyQAUEB4ssrNJJleAtwICAAQAAAAwBAAAAGQg==;"
                                 "sprop-pps=RAHBcoYMRiQ="});
    EXPECT_EQ(Describe(mPort, "hevc").body, fed);

    // A Main profile SPS at tier 1, level 93, fed as a bare unit.
    Bytes main = kH265Sps;
    main[3] = 0x21;
    main[16] = 93;
    ASSERT_EQ(h265->AddFrame(main.data(), ULONG(main.size()), nullptr, 0, 0), S_OK);
    const auto changed = SdpLines(Describe(mPort, "hevc").body, "a=fmtp:");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].find("a=fmtp:" + pt + " profile-id=1;tier-flag=1;level-id=93;sprop-vps="), 0u) << changed[0];
}

// Annex B access units fed whole: a new viewer starts at the VPS before the
// newest IRAP picture (a CRA here), a unit over the packet size leaves as FU
// packets, and only the last unit of each access unit is marked.
TEST_F(Described, H265AccessUnitsLeaveAsMarkedNalUnitsFromTheNewestIrapPicture) {
    IServerMediaSubsession* video = Video("H265", 320, 240, 90000);
    Publish("hevc", {video});
    const Bytes idr = H265Unit(19, 3000, true, 0x11), cra = H265Unit(21, 5000, true, 0x22),
                second = H265Unit(21, 200, false, 0x33), sei = H265Unit(39, 20, true, 0x44),
                trail = H265Unit(1, 300, true, 0x55);
    const std::vector<std::vector<Bytes>> accessUnits = {
        {kH265Vps, kH265Sps, kH265Pps, idr}, {trail}, {kH265Vps, kH265Sps, kH265Pps, sei, cra, second}, {trail}};
    for (const auto& au : accessUnits) {
        const Bytes buffer = JoinAnnexB(au);
        ASSERT_EQ(video->AddFrame(const_cast<BYTE*>(buffer.data()), ULONG(buffer.size()), nullptr, 0, 0), S_OK);
    }
    const auto packets = WatchInterleaved(mPort, "hevc", 1, [](const std::vector<RtpPacket>& got) {
        const auto units = ReassembleH265(got);
        return units.size() >= 7 && units.back().marked;
    });
    const std::vector<WireUnit> units = ReassembleH265(packets);
    const std::vector<Bytes> expected = {kH265Vps, kH265Sps, kH265Pps, sei, cra, second, trail};
    const std::vector<bool> marks = {false, false, false, false, false, true, true};
    ASSERT_EQ(units.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(units[i].bytes, expected[i]);
        EXPECT_EQ(units[i].marked, marks[i]);
    }
    size_t fragments = 0;
    for (const RtpPacket& p : packets) {
        if (p.channel == 0 && p.bytes.size() > 12 && ((p.bytes[12] >> 1) & 0x3F) == 49) ++fragments;
    }
    EXPECT_GE(fragments, 4u) << "a 5000-byte CRA unit leaves in FU packets";
}
