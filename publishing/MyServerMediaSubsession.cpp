// CMyServerMediaSubsession: the base of every track kind (SDP lines per address family, a push source per viewer).
#include "publishing/MyServerMediaSubsession.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include "core/ComError.h"
#include "publishing/PushSource.h"
#include "publishing/ServerMediaSubsessionImpl.h"

namespace tarpon {

CMyServerMediaSubsession::CMyServerMediaSubsession(
    UsageEnvironment& env, CServerMediaSubsession* owner, unsigned short portNum, unsigned estBitrate)
    : OnDemandServerMediaSubsession(env, False, portNum == 0 ? kDefaultInitialPortNum : portNum),
      mOwner(owner),
      mEstBitrate(estBitrate) {}

CMyServerMediaSubsession::~CMyServerMediaSubsession() {
    mOwner->LibrarySubsessionClosed(this);
    // May destroy the track, here on the loop thread; it no longer refers to us.
    mOwnerReference.Reset();
}

void CMyServerMediaSubsession::KeepOwnerAlive() {
    if (!mOwnerReference) mOwnerReference = ComPtr<IServerMediaSubsession>(mOwner);
}

char const* CMyServerMediaSubsession::sdpLines(int addressFamily) {
    return GuardOr("CMyServerMediaSubsession::sdpLines", static_cast<char const*>(nullptr), [&]() -> char const* {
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

FramedSource* CMyServerMediaSubsession::createNewStreamSource(unsigned, unsigned& estBitrate) {
    return GuardOr(
        "CMyServerMediaSubsession::createNewStreamSource", static_cast<FramedSource*>(nullptr), [&]() -> FramedSource* {
            estBitrate = mEstBitrate;
            return CPushSource::createNew(envir(), mOwner);
        });
}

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
            }
        } reset{*this};
        // Raw UDP (no RTCP port) keeps the library's search, which forgets
        // the groupsock of each failed attempt: those are deleted here.
        if (streamUsingTCP != False) {
            mPortSearch = PortSearch::AnyPort;
        } else if (clientRTCPPort.num() != 0) {
            mPortSearch = PortSearch::PastLastPair;
        } else {
            mPortSearch = PortSearch::RawUdp;
        }
        OnDemandServerMediaSubsession::getStreamParameters(clientSessionId, clientAddress, clientRTPPort,
            clientRTCPPort, streamUsingTCP, rtpChannelId, rtcpChannelId, tlsState, destinationAddress, destinationTTL,
            isMulticast, serverRTPPort, serverRTCPPort, streamToken);
        if (streamUsingTCP != False || streamToken == nullptr) return;
        const unsigned given = ntohs(serverRTPPort.num());
        // Near the end of the range the next search starts over from the
        // first port, where viewers that left have freed theirs.
        mNextServerPort = given != 0 && given < kLastSearchedPort ? given + 2 : 0;
    });
}

Groupsock* CMyServerMediaSubsession::createGroupsock(struct sockaddr_storage const& addr, Port port) {
    if (mPortSearch == PortSearch::AnyPort) return OnDemandServerMediaSubsession::createGroupsock(addr, Port(0));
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

}  // namespace tarpon
