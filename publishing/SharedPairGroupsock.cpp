// CSharedPairGroupsock: a viewer's groupsock that sends through its track's shared sockets.
#include "publishing/SharedPairGroupsock.h"

#include <cstring>

#include "live555/PacketSendRoutines.h"
#include "publishing/SharedUdpPair.h"

namespace tarpon {

namespace {

sockaddr_storage AnyAddress(int family) {
    sockaddr_storage any{};
    any.ss_family = sa_family_t(family);
    return any;
}

}  // namespace

CSharedPairGroupsock::CSharedPairGroupsock(UsageEnvironment& env, int family, std::shared_ptr<CSharedUdpPair> pair)
    : Groupsock(env, AnyAddress(family), Port(0), 255), mPair(std::move(pair)) {}

CSharedPairGroupsock::~CSharedPairGroupsock() {
    if (mPair != nullptr && mHeard != nullptr) mPair->Forget(mHeard);
}

bool CSharedPairGroupsock::HearReportsFrom(const sockaddr_storage& from, RTCPInstance* rtcp) {
    if (mPair == nullptr) return false;
    if (mHeard != nullptr && mHeard != rtcp) mPair->Forget(mHeard);
    if (!mPair->Listen(from, rtcp)) return false;
    mHeard = rtcp;
    return true;
}

Boolean CSharedPairGroupsock::write(
    struct sockaddr_storage const& addressAndPort, u_int8_t, unsigned char* buffer, unsigned bufferSize) {
    if (mPair == nullptr) return False;
    // Unicast only: a multicast viewer keeps a socket of its own, so the
    // time-to-live is never needed.
    const int socket = mRtcp ? mPair->RtcpSocket() : mPair->RtpSocket();
    return SendDatagram(env(), socket, addressAndPort, 0, buffer, bufferSize) ? True : False;
}

}  // namespace tarpon
