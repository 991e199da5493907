// CMyServerMediaSubsession: the library subsession of every track kind (SDP lines per address family, a push source per
// viewer, one clock and a BYE per viewer).
#include "publishing/MyServerMediaSubsession.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>

#include "core/ComError.h"
#include "core/Loop.h"
#include "publishing/PushSource.h"
#include "publishing/ServerMediaSubsessionImpl.h"
#include "publishing/SharedPacketSink.h"
#include "publishing/SharedPairGroupsock.h"
#include "publishing/SharedUdpPair.h"
#include "publishing/TrackKind.h"

namespace tarpon {

CMyServerMediaSubsession::CMyServerMediaSubsession(
    UsageEnvironment& env, CServerMediaSubsession* owner, CTrackKind& kind, unsigned short portNum, unsigned estBitrate)
    : OnDemandServerMediaSubsession(env, False, portNum == 0 ? kDefaultInitialPortNum : portNum),
      mOwner(owner),
      mKind(kind),
      mEstBitrate(estBitrate),
      mPortNum(portNum),
      mInitialPort(portNum == 0 ? kDefaultInitialPortNum : portNum) {
    // Made on another loop of the server than the track's: a copy, whose
    // viewers the track must be able to reach from its own loop.
    CLoop* current = CLoop::Current();
    if (current != nullptr && current != &owner->Loop() && current->Runs(env)) owner->LibraryCopyMade(this, *current);
}

CMyServerMediaSubsession::~CMyServerMediaSubsession() {
    mOwner->LibrarySubsessionClosed(this);
    // May destroy the track, here on the loop thread; it no longer refers to us.
    if (mKeepsOwner) mOwner->ReleaseLibraryRef();
}

void CMyServerMediaSubsession::KeepOwnerAlive() {
    if (mKeepsOwner) return;
    mKeepsOwner = true;
    mOwner->AddLibraryRef();
}

char const* CMyServerMediaSubsession::sdpLines(int addressFamily) {
    return GuardOr("CMyServerMediaSubsession::sdpLines", static_cast<char const*>(nullptr), [&]() -> char const* {
        if (mKind.DescriptionGeneration() != mDescribedGeneration) {
            // Lines made from older parameter sets, for either family.
            delete[] fSDPLines;
            fSDPLines = nullptr;
            mSDPLinesIPv4.clear();
            mSDPLinesIPv6.clear();
        }
        std::string& kept = addressFamily == AF_INET6 ? mSDPLinesIPv6 : mSDPLinesIPv4;
        if (fSDPLines != nullptr && addressFamily != mSDPLinesFamily) {
            delete[] fSDPLines;
            fSDPLines = kept.empty() ? nullptr : strDup(kept.c_str());
        }
        mSDPLinesFamily = addressFamily;
        char const* lines = OnDemandServerMediaSubsession::sdpLines(addressFamily);
        if (lines != nullptr && kept.empty()) kept = lines;
        return lines;
    });
}

char const* CMyServerMediaSubsession::getAuxSDPLine(RTPSink* rtpSink, FramedSource*) {
    return GuardOr("CMyServerMediaSubsession::getAuxSDPLine", static_cast<char const*>(nullptr), [&]() -> char const* {
        mAuxSDPLines = mKind.AuxSdpLines(rtpSink, &mDescribedGeneration);
        return mAuxSDPLines.c_str();
    });
}

FramedSource* CMyServerMediaSubsession::createNewStreamSource(unsigned, unsigned& estBitrate) {
    return GuardOr(
        "CMyServerMediaSubsession::createNewStreamSource", static_cast<FramedSource*>(nullptr), [&]() -> FramedSource* {
            estBitrate = mEstBitrate;
            CPushSource* source = CPushSource::createNew(envir(), mOwner);
            // Out of memory: the library refuses the SETUP for a null source,
            // and a source no framer took must be closed here or it holds the
            // track.
            if (source == nullptr) return nullptr;
            source->MadeFor(this);
            try {
                return mKind.NewFramer(envir(), source);
            } catch (...) {
                Medium::close(source);
                throw;
            }
        });
}

RTPSink* CMyServerMediaSubsession::createNewRTPSink(
    Groupsock* rtpGroupsock, unsigned char rtpPayloadTypeIfDynamic, FramedSource* inputSource) {
    return GuardOr("CMyServerMediaSubsession::createNewRTPSink", static_cast<RTPSink*>(nullptr), [&]() -> RTPSink* {
        RTPSink* sink = mKind.NewSink(envir(), rtpGroupsock, rtpPayloadTypeIfDynamic);
        // A viewer's source, read by the sink directly or through the
        // framer this subsession made for it, sends through the sink once it
        // has caught up, where the kind cuts its frames for all viewers.
        const CPayloadCutter* cutter = mKind.SharedCutter();
        auto* shared = dynamic_cast<CSharedPacketSink*>(sink);
        auto* source = dynamic_cast<CPushSource*>(inputSource);
        if (auto* framer = dynamic_cast<FramedFilter*>(inputSource); source == nullptr && framer != nullptr)
            source = dynamic_cast<CPushSource*>(framer->inputSource());
        if (cutter != nullptr && shared != nullptr && source != nullptr) source->ShareThrough(shared, cutter);
        return sink;
    });
}

namespace {

bool IsMulticast(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET) return IN_MULTICAST(ntohl(reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr));
    if (a.ss_family == AF_INET6) return IN6_IS_ADDR_MULTICAST(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr);
    return false;
}

// The send buffer a shared RTP socket asks for: room for a frame's packets
// to many viewers at once (the kernel caps it at its own maximum).
constexpr unsigned kSharedSendBuffer = 4u << 20;

}  // namespace

void CMyServerMediaSubsession::getStreamParameters(unsigned clientSessionId,
    struct sockaddr_storage const& clientAddress, Port const& clientRTPPort, Port const& clientRTCPPort,
    Boolean streamUsingTCP, unsigned char rtpChannelId, unsigned char rtcpChannelId, TLSState* tlsState,
    struct sockaddr_storage& destinationAddress, u_int8_t& destinationTTL, Boolean& isMulticast, Port& serverRTPPort,
    Port& serverRTCPPort, void*& streamToken) {
    GuardVoid("CMyServerMediaSubsession::getStreamParameters", [&] {
        struct Reset {
            CMyServerMediaSubsession& self;
            ~Reset() {
                self.mPortSearch = PortSearch::Library;
                for (Groupsock* failed : self.mFailedAttempts) delete failed;
                self.mFailedAttempts.clear();
                // The search is over: the sockets the library's search
                // needed go, the shared ones are used from now on.
                for (size_t i = 0; i < self.mViewsHandedOut; ++i) self.mHandedViews[i]->DropOwnSocket();
                self.mViewsHandedOut = 0;
                for (auto& view : self.mReadyViews) view.reset();
                self.mSearchPair.reset();
            }
        } reset{*this};
        // Raw UDP (no RTCP port) keeps the library's search, which forgets
        // the groupsock of each failed attempt: those are deleted here.
        // The groupsocks handed out below are made here, where running out
        // of memory leaves nothing behind, and not while the library sets the
        // stream up.
        if (streamUsingTCP != False) {
            mPortSearch = MakeViews(clientAddress.ss_family, nullptr) ? PortSearch::NoSocket : PortSearch::AnyPort;
        } else if (clientRTCPPort.num() == 0) {
            mPortSearch = PortSearch::RawUdp;
        } else if (IsMulticast(destinationAddress) || (mSearchPair = SharedPair(clientAddress.ss_family)) == nullptr ||
                   !MakeViews(clientAddress.ss_family, mSearchPair)) {
            mPortSearch = PortSearch::PastLastPair;
        } else {
            mPortSearch = PortSearch::Shared;
        }
        const PortSearch search = mPortSearch;
        const std::shared_ptr<CSharedUdpPair> pair = mSearchPair;
        OnDemandServerMediaSubsession::getStreamParameters(clientSessionId, clientAddress, clientRTPPort,
            clientRTCPPort, streamUsingTCP, rtpChannelId, rtcpChannelId, tlsState, destinationAddress, destinationTTL,
            isMulticast, serverRTPPort, serverRTCPPort, streamToken);
        if (streamToken != nullptr && std::find(mStreams.begin(), mStreams.end(), streamToken) == mStreams.end()) {
            mStreams.push_back(streamToken);
        }
        if (streamToken == nullptr) return;
        if (search == PortSearch::Shared) {
            // The library names the first port it tried; the viewer's
            // packets come from the pair's.
            serverRTPPort = Port(portNumBits(pair->RtpPort()));
            serverRTCPPort = Port(portNumBits(pair->RtpPort() + 1));
            pair->GrowSendBuffer(kSharedSendBuffer);
            return;
        }
        if (search != PortSearch::PastLastPair) return;
        const unsigned given = ntohs(serverRTPPort.num());
        // Near the end of the range the next search starts over from the
        // first port, where viewers that left have freed theirs.
        mNextServerPort = given != 0 && given < kLastSearchedPort ? given + 2 : 0;
    });
}

std::shared_ptr<CSharedUdpPair> CMyServerMediaSubsession::SharedPair(int family) {
    std::weak_ptr<CSharedUdpPair>& kept = family == AF_INET6 ? mSharedIPv6 : mSharedIPv4;
    std::shared_ptr<CSharedUdpPair> pair = kept.lock();
    if (pair == nullptr && (family == AF_INET || family == AF_INET6)) {
        pair = CSharedUdpPair::Open(envir(), family, mInitialPort);
        kept = pair;
    }
    return pair;
}

bool CMyServerMediaSubsession::MakeViews(int family, const std::shared_ptr<CSharedUdpPair>& pair) {
    for (auto& view : mReadyViews) {
        view.reset(new CSharedPairGroupsock(envir(), family, pair));
        // No socket to be had (out of descriptors): the library's own search.
        if (view->socketNum() < 0) {
            for (auto& made : mReadyViews) made.reset();
            return false;
        }
    }
    mReadyViews[1]->SendsRtcp();
    return true;
}

Groupsock* CMyServerMediaSubsession::createGroupsock(struct sockaddr_storage const& addr, Port port) {
    if (mPortSearch == PortSearch::NoSocket || mPortSearch == PortSearch::Shared) {
        // The RTP groupsock, then the RTCP one; neither is refused, so the
        // library asks for no more.
        for (auto& view : mReadyViews) {
            if (view == nullptr) continue;
            mHandedViews[mViewsHandedOut++] = view.get();
            return view.release();
        }
    }
    if (mPortSearch != PortSearch::PastLastPair && mPortSearch != PortSearch::RawUdp &&
        mPortSearch != PortSearch::Library)
        return OnDemandServerMediaSubsession::createGroupsock(addr, Port(0));
    const unsigned wanted = ntohs(port.num());
    if (mPortSearch == PortSearch::PastLastPair && wanted != 0 && wanted < mNextServerPort) {
        // No socket of this family can be made: the attempt fails in one
        // system call, and the library goes on to the next port.
        sockaddr_storage none{};
        none.ss_family = AF_UNSPEC;
        return OnDemandServerMediaSubsession::createGroupsock(none, port);
    }
    Groupsock* made = OnDemandServerMediaSubsession::createGroupsock(addr, port);
    if (mPortSearch == PortSearch::RawUdp && made != nullptr && made->socketNum() < 0) mFailedAttempts.push_back(made);
    return made;
}

namespace {

// The sink's own conversion from a presentation time to its RTP time, which
// the library keeps for its RTCP code and the sinks' subclasses.  Called on
// a sink whose next timestamp was preset, it takes the preset: the time
// given gets the preset RTP time and every later one follows from it.
struct RtpClock : RTPSink {
    static u_int32_t RtpTimeOf(RTPSink& sink, struct timeval time) {
        return (sink.*(&RtpClock::convertToRTPTimestamp))(time);
    }
    // The ticks the sink's conversion adds for a time, its own arithmetic.
    static u_int32_t TicksOf(struct timeval time, unsigned frequency) {
        u_int32_t ticks = u_int32_t(frequency * time.tv_sec);
        return ticks + u_int32_t(frequency * (time.tv_usec / 1000000.0) + 0.5);
    }
    // A time for which the conversion adds exactly `ticks` (modulo 2^32).
    static struct timeval TimeOfTicks(u_int32_t ticks, unsigned frequency) {
        if (frequency == 0) return timeval{0, 0};
        const u_int32_t rest = ticks % frequency;
        const int64_t guess = (int64_t(rest) * 1000000 + frequency / 2) / frequency;
        struct timeval time {
            time_t(ticks / frequency), 0
        };
        for (int64_t usec : {guess, guess - 1, guess + 1, guess - 2, guess + 2}) {
            if (usec < 0 || usec >= 1000000) continue;
            time.tv_usec = suseconds_t(usec);
            if (TicksOf(time, frequency) == ticks) return time;
        }
        time.tv_usec = suseconds_t(std::min<int64_t>(std::max<int64_t>(guess, 0), 999999));
        return time;  // a clock above 1 MHz: within a tick
    }
};

}  // namespace

Boolean CMyServerMediaSubsession::deleteStream(unsigned clientSessionId, void*& streamToken) {
    return GuardOr("CMyServerMediaSubsession::deleteStream", Boolean(False), [&]() -> Boolean {
        void* const stream = streamToken;
        const Boolean result = OnDemandServerMediaSubsession::deleteStream(clientSessionId, streamToken);
        if (streamToken == nullptr)
            mStreams.erase(std::remove(mStreams.begin(), mStreams.end(), stream), mStreams.end());
        return result;
    });
}

void CMyServerMediaSubsession::startStream(unsigned clientSessionId, void* streamToken, int tcpSocketNum,
    TaskFunc* rtcpRRHandler, void* rtcpRRHandlerClientData, unsigned short& rtpSeqNum, unsigned& rtpTimestamp,
    ServerRequestAlternativeByteHandler* serverRequestAlternativeByteHandler,
    void* serverRequestAlternativeByteHandlerClientData) {
    GuardVoid("CMyServerMediaSubsession::startStream", [&] {
        RTPSink* sink = nullptr;
        RTCPInstance* rtcp = nullptr;
        getRTPSinkandRTCP(streamToken, sink, rtcp);
        // The clock's base, read while no preset is pending (a conversion of
        // time zero changes nothing then).
        const bool known = sink != nullptr && !sink->nextTimestampHasBeenPreset();
        const u_int32_t base = known ? RtpClock::RtpTimeOf(*sink, timeval{0, 0}) : 0;
        OnDemandServerMediaSubsession::startStream(clientSessionId, streamToken, tcpSocketNum, rtcpRRHandler,
            rtcpRRHandlerClientData, rtpSeqNum, rtpTimestamp, serverRequestAlternativeByteHandler,
            serverRequestAlternativeByteHandlerClientData);
        getRTPSinkandRTCP(streamToken, sink, rtcp);
        // Last, after the clock: a table entry that cannot be made for want
        // of memory leaves the viewer without its reports, and so to time
        // out, but never with a wrong clock.
        struct Hear {
            CMyServerMediaSubsession& self;
            unsigned id;
            RTCPInstance* rtcp;
            ~Hear() {
                try {
                    self.HearReports(id, rtcp);
                } catch (...) {
                }
            }
        } hear{*this, clientSessionId, rtcp};
        if (!known || sink == nullptr || !sink->nextTimestampHasBeenPreset()) return;
        // The preset gave the next frame the RTP time of its moment, base +
        // (that moment's ticks); the preset is taken by a time of exactly
        // those ticks, which leaves the clock on its base.
        RtpClock::RtpTimeOf(*sink, RtpClock::TimeOfTicks(rtpTimestamp - base, sink->rtpTimestampFrequency()));
        // RTP-Info names the RTP time of the PLAY's instant, the start of
        // its Range, and not of this track's first frame: each track of a
        // viewer starts at another frame (video at a picture, audio at the
        // first frame after it), and a player that times packets from
        // RTP-Info until its first sender report (ffmpeg) would see the
        // tracks shifted against each other, and at that report one track
        // jump back by up to a frame, two pictures of it on one time.  A
        // frame from the backlog simply comes before the PLAY's time.
        struct timeval now {};
        gettimeofday(&now, nullptr);
        rtpTimestamp = RtpClock::RtpTimeOf(*sink, now);
    });
}

void CMyServerMediaSubsession::HearReports(unsigned clientSessionId, RTCPInstance* rtcp) {
    auto* view = rtcp != nullptr ? dynamic_cast<CSharedPairGroupsock*>(rtcp->RTCPgs()) : nullptr;
    if (view == nullptr || view->Pair() == nullptr) return;
    const auto* destinations = static_cast<Destinations*>(
        fDestinationsHashTable->Lookup(reinterpret_cast<char const*>(uintptr_t(clientSessionId))));
    if (destinations == nullptr || destinations->isTCP) return;
    // Reports come from the address the viewer's RTCP goes to, its RTCP port.
    sockaddr_storage from = destinations->addr;
    if (from.ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6&>(from).sin6_port = destinations->rtcpPort.num();
    } else {
        reinterpret_cast<sockaddr_in&>(from).sin_port = destinations->rtcpPort.num();
    }
    view->HearReportsFrom(from, rtcp);
}

void CMyServerMediaSubsession::EndViewers() {
    // Each stream's library objects go as when its source ends (the
    // library's own path): the RTCP instance's destructor sends BYE while
    // the viewer is still a destination, then the sink and the source go.
    // The stream state stays, empty, until the viewer's session deletes it.
    for (void* stream : std::vector<void*>(mStreams)) static_cast<StreamState*>(stream)->reclaim();
}

void CMyServerMediaSubsession::SayGoodbye(char const* reason) {
    for (void* stream : std::vector<void*>(mStreams)) {
        RTPSink* sink = nullptr;
        RTCPInstance* rtcp = nullptr;
        getRTPSinkandRTCP(stream, sink, rtcp);
        if (rtcp != nullptr) rtcp->sendBYE(reason);
    }
}

}  // namespace tarpon
