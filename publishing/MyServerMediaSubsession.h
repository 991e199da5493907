// CMyServerMediaSubsession: the library subsession behind a published track,
// the same class for every kind: it asks the track's kind (CTrackKind) for
// the SDP lines after the rtpmap line, the framer and the RTP sink.  It makes
// one CPushSource per viewer stream (reuseFirstSource is false) reading the
// track's queue, and builds its description again when the kind's
// description generation changes (new parameter sets).  It keeps every viewer's RTP clock on the frames'
// presentation times (see startStream), and can tell every viewer that the
// track has ended (RTCP BYE).
//
// Created by the track's set-up on the loop thread; owned by the track until
// a server media session takes it over, then by that session.  The library
// calls it on the loop thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <liveMedia.hh>
#include <tarpon/ComPtr.h>
#include <tarpon/Tarpon.h>

namespace tarpon {

class CServerMediaSubsession;
class CSharedPairGroupsock;
class CSharedUdpPair;
class CTrackKind;

class CMyServerMediaSubsession : public OnDemandServerMediaSubsession {
public:
    // The first server port tried for a stream's RTP and RTCP sockets when
    // the host gives 0: the library would otherwise bind RTP to an ephemeral
    // port, announce it as port 0 and try RTCP on port 1 and up.
    static constexpr unsigned short kDefaultInitialPortNum = 6970;

    // owner and kind are borrowed (see mOwner; the owner owns the kind).
    static CMyServerMediaSubsession* createNew(UsageEnvironment& env, CServerMediaSubsession* owner, CTrackKind& kind,
        unsigned short portNum, unsigned estBitrate) {
        return new CMyServerMediaSubsession(env, owner, kind, portNum, estBitrate);
    }

    // What createNew was given, for a subsession of the same track on
    // another loop (a server spreading its viewers over several loops has
    // one per loop).
    CTrackKind& Kind() const { return mKind; }
    unsigned short InitialPort() const { return mPortNum; }
    unsigned EstBitrate() const { return mEstBitrate; }

    // The track (borrowed).
    CServerMediaSubsession* Owner() const { return mOwner; }
    // The published stream this track belongs to, or null before it is added.
    ServerMediaSession* ParentSession() const { return fParentSession; }

    // The session that now owns this subsession also keeps the track alive
    // through it (a reference taken here), so that the sources this
    // subsession makes never point at a released track.
    void KeepOwnerAlive();

    // Sends RTCP BYE to every viewer of this track now, before their streams
    // are torn down (the library sends its own only after it has removed the
    // viewer's address, so it reaches nobody).  reason is borrowed for the
    // call and may be null.
    void SayGoodbye(char const* reason);
    // The track's host let go of it: every viewer hears BYE on this track and
    // its stream of it ends (sink, source and sockets closed).
    void EndViewers();

protected:
    CMyServerMediaSubsession(UsageEnvironment& env, CServerMediaSubsession* owner, CTrackKind& kind,
        unsigned short portNum, unsigned estBitrate);
    ~CMyServerMediaSubsession() override;

    // The track's SDP lines for a viewer of this address family.  The library
    // keeps the lines of the first DESCRIBE and would hand an IPv4 c= line
    // to an IPv6 viewer after an IPv4 one (or the other way round); the
    // lines are kept per family instead, and dropped for both families when
    // the kind's description changes.
    char const* sdpLines(int addressFamily) override;
    char const* getAuxSDPLine(RTPSink* rtpSink, FramedSource* inputSource) override;

    // A CPushSource for the owner's queue behind the kind's framer, and the
    // estimated bit rate.
    FramedSource* createNewStreamSource(unsigned clientSessionId, unsigned& estBitrate) override;
    RTPSink* createNewRTPSink(
        Groupsock* rtpGroupsock, unsigned char rtpPayloadTypeIfDynamic, FramedSource* inputSource) override;

    // The viewer streams are kept here, for SayGoodbye.
    //
    // The library finds a viewer's pair of server ports from the first one
    // up, creating and binding a socket for every port in turn, so that each
    // SETUP cost one failed bind (four system calls and an error text) per
    // viewer already there.  A viewer of RTP over its RTSP connection, whose
    // pair nothing is sent to, takes any free port instead; for a UDP viewer
    // the ports below the last pair given out are taken to be in use, and
    // their attempts fail at once (one failing system call), until the
    // search passes the end of the range and starts over.
    //
    // Unicast UDP viewers of RTP share one pair of this subsession per
    // address family (CSharedUdpPair), which the SETUP answer names, and
    // viewers of RTP over their RTSP connection get groupsocks without a
    // socket: a viewer holds no descriptor but its connection.  Multicast
    // destinations and raw UDP keep a socket of their own per viewer, found
    // as above.
    void getStreamParameters(unsigned clientSessionId, struct sockaddr_storage const& clientAddress,
        Port const& clientRTPPort, Port const& clientRTCPPort, Boolean streamUsingTCP, unsigned char rtpChannelId,
        unsigned char rtcpChannelId, TLSState* tlsState, struct sockaddr_storage& destinationAddress,
        u_int8_t& destinationTTL, Boolean& isMulticast, Port& serverRTPPort, Port& serverRTCPPort,
        void*& streamToken) override;
    Boolean deleteStream(unsigned clientSessionId, void*& streamToken) override;

    // One clock per viewer stream: RTP time = a fixed base + the frame's
    // presentation time as fed.  The library presets the next timestamp to
    // "now" at every PLAY, so the first frame (a keyframe from the backlog)
    // got the RTP time of the PLAY's moment while the sender report sent at
    // the PLAY, and every later one, mapped wall-clock time to RTP time
    // without that shift: the reports contradicted each other by the
    // backlog.  Here the preset is undone at once, so that the report sent
    // at PLAY and every later one say the same, and the PLAY answer's
    // RTP-Info rtptime is the RTP time of the PLAY's instant, the same
    // instant for every track of the viewer.
    void startStream(unsigned clientSessionId, void* streamToken, int tcpSocketNum, TaskFunc* rtcpRRHandler,
        void* rtcpRRHandlerClientData, unsigned short& rtpSeqNum, unsigned& rtpTimestamp,
        ServerRequestAlternativeByteHandler* serverRequestAlternativeByteHandler,
        void* serverRequestAlternativeByteHandlerClientData) override;
    Groupsock* createGroupsock(struct sockaddr_storage const& addr, Port port) override;

private:
    // The shared pair of this family, opened if no viewer has one; null
    // when no pair of ports is free.
    std::shared_ptr<CSharedUdpPair> SharedPair(int family);
    // The groupsocks of a viewer's search, without a socket once it is
    // over and sending through pair (null: nothing is sent).  False when
    // none could be made.
    bool MakeViews(int family, const std::shared_ptr<CSharedUdpPair>& pair);
    // Reports to the shared RTCP socket from the viewer's RTCP address go
    // to its RTCP instance (borrowed; may be null).
    void HearReports(unsigned clientSessionId, RTCPInstance* rtcp);

    // The track, borrowed: it owns this subsession and closes it before it
    // goes, until a session takes the subsession over; from then on one
    // library reference (mKeepsOwner) keeps it.
    CServerMediaSubsession* mOwner;
    CTrackKind& mKind;         // borrowed: the track's, which outlives this subsession
    unsigned mEstBitrate;      // kilobits per second
    unsigned short mPortNum;   // as given to createNew
    bool mKeepsOwner = false;  // owns one library reference on the track once a session owns us
    // The library's lines once made for an IPv4 and an IPv6 viewer ("": not
    // yet), and the family of those in fSDPLines.  Loop thread only.
    std::string mSDPLinesIPv4;
    std::string mSDPLinesIPv6;
    int mSDPLinesFamily = AF_UNSPEC;
    // The kind's lines of the newest description and the generation they
    // were made from.  Loop thread only.
    std::string mAuxSDPLines;
    uint64_t mDescribedGeneration = 0;
    // The library's stream states of the viewers (borrowed: the library
    // deletes each in deleteStream, where it leaves this list).  Loop thread only.
    std::vector<void*> mStreams;
    static constexpr unsigned kLastSearchedPort = 65000;
    // How createGroupsock answers, within getStreamParameters.
    enum class PortSearch { Library, AnyPort, NoSocket, Shared, PastLastPair, RawUdp };
    PortSearch mPortSearch = PortSearch::Library;
    // The shared pairs of UDP viewers, while one of them has a stream (the
    // viewers' groupsocks own them).  Loop thread only.
    std::weak_ptr<CSharedUdpPair> mSharedIPv4;
    std::weak_ptr<CSharedUdpPair> mSharedIPv6;
    std::shared_ptr<CSharedUdpPair> mSearchPair;  // the pair the current search hands out
    // The current search's RTP and RTCP groupsocks, until the library takes
    // them (then borrowed: the library owns them; their search sockets are
    // closed when it is over).
    std::unique_ptr<CSharedPairGroupsock> mReadyViews[2];
    CSharedPairGroupsock* mHandedViews[2] = {};
    size_t mViewsHandedOut = 0;
    unsigned mInitialPort;
    std::vector<Groupsock*> mFailedAttempts;  // owned: the raw UDP search's, which the library forgets
    unsigned mNextServerPort = 0;             // host order; 0: the search tries every port
};

}  // namespace tarpon
