// CSharedPairGroupsock: a viewer's RTP or RTCP groupsock without a socket of
// its own.  It keeps the library's bookkeeping of the viewer's destination,
// and sends what the viewer's sink and RTCP instance give it through the
// track's shared socket (CSharedUdpPair); for a viewer of RTP over its RTSP
// connection (no pair) nothing is sent through it at all.  The library's
// reading of a groupsock's socket finds no socket here, so the RTCP
// instance of a viewer never takes the shared RTCP socket's reading over:
// the pair reads it and hands each report on.
//
// Made by CMyServerMediaSubsession::createGroupsock while the library sets
// a viewer's stream up, with a socket of the kernel's choosing, because the
// library's port search takes a groupsock without one as a port in use and
// tries again; DropOwnSocket closes it once the search is over.  Owned by the
// library's stream state, which deletes it on the loop thread.
#pragma once

#include <memory>

#include <Groupsock.hh>

class RTCPInstance;

namespace tarpon {

class CSharedUdpPair;

class CSharedPairGroupsock : public Groupsock {
public:
    // pair: shared with the track's other viewers (null: nothing is sent).
    CSharedPairGroupsock(UsageEnvironment& env, int family, std::shared_ptr<CSharedUdpPair> pair);
    ~CSharedPairGroupsock() override;

    void DropOwnSocket() { reset(); }

    // The viewer's RTCP instance (borrowed: the library closes it before
    // this groupsock) hears the reports that come from `from` to the shared
    // RTCP socket.  False when another viewer's instance hears that address.
    bool HearReportsFrom(const sockaddr_storage& from, RTCPInstance* rtcp);

    const std::shared_ptr<CSharedUdpPair>& Pair() const { return mPair; }

    // Sends through the pair's RTP or RTCP socket, as this groupsock was
    // made for; false without a pair.
    Boolean write(struct sockaddr_storage const& addressAndPort, u_int8_t ttl, unsigned char* buffer,
        unsigned bufferSize) override;

    // Which of the pair's sockets write uses.
    void SendsRtcp() { mRtcp = true; }

private:
    std::shared_ptr<CSharedUdpPair> mPair;
    bool mRtcp = false;
    RTCPInstance* mHeard = nullptr;  // borrowed, see HearReportsFrom
};

}  // namespace tarpon
