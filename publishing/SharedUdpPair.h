// CSharedUdpPair: the one RTP and one RTCP socket (adjacent ports, RTP's
// even) through which every UDP viewer of a track of one address family is
// served, as GStreamer's RTSP server serves its viewers: a viewer costs the
// server no descriptor beyond its RTSP connection, and a frame's packets to
// all viewers leave through one socket.  The RTCP socket is read here, once
// for everyone: a report goes to the RTCP instance of the viewer whose
// address and RTCP port it came from, and one from any other address is
// dropped unread by anybody (so a stranger can neither keep a viewer's
// session alive nor change what its sender reports say).
//
// Opened by the track's library subsession (CMyServerMediaSubsession) for
// its first UDP viewer of a family; each viewer's groupsocks
// (CSharedPairGroupsock) own a reference, and the last one to go closes the
// sockets.  Loop thread of the subsession's environment only (its
// scheduler, which every handler change here goes through, checks).
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

class UsageEnvironment;
class RTCPInstance;

namespace tarpon {

class CSharedUdpPair : public std::enable_shared_from_this<CSharedUdpPair> {
public:
    // The first free pair from firstPort (host order) up, bound on the
    // library's receiving interface, or null when no pair up to 65535 is
    // free.  env is borrowed: it outlives every viewer's groupsock.
    static std::shared_ptr<CSharedUdpPair> Open(UsageEnvironment& env, int family, unsigned firstPort);
    ~CSharedUdpPair();
    CSharedUdpPair(const CSharedUdpPair&) = delete;
    CSharedUdpPair& operator=(const CSharedUdpPair&) = delete;

    int Family() const { return mFamily; }
    int RtpSocket() const { return mRtp; }
    int RtcpSocket() const { return mRtcp; }
    unsigned RtpPort() const { return mRtpPort; }  // host order; RTCP's is the next

    // Reports from `from` (its address and port) go to rtcp, borrowed until
    // Forget(rtcp).  False, and nothing changes, when another viewer's RTCP
    // instance already listens there: the first one keeps it.
    bool Listen(const sockaddr_storage& from, RTCPInstance* rtcp);
    // No report goes to rtcp any more.
    void Forget(RTCPInstance* rtcp);

    // Asks the kernel for at least this much room for outgoing RTP.
    void GrowSendBuffer(unsigned bytes);

private:
    CSharedUdpPair(UsageEnvironment& env, int family);
    static void ReportsReadable(void* clientData, int mask);
    void ReadReports();

    UsageEnvironment& mEnv;
    const int mFamily;
    int mRtp = -1;   // owned
    int mRtcp = -1;  // owned
    unsigned mRtpPort = 0;
    bool mReading = false;  // the scheduler reads mRtcp for us
    unsigned mSendBuffer = 0;
    // Address and port bytes -> the RTCP instance of the viewer there
    // (borrowed: each is forgotten before it goes).
    std::unordered_map<std::string, RTCPInstance*> mListeners;
};

}  // namespace tarpon
