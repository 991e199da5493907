// CSharedUdpPair: one RTP and one RTCP socket for every UDP viewer of a track, reports dispatched by their sender.
#include "publishing/SharedUdpPair.h"

#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <GroupsockHelper.hh>
#include <RTCP.hh>
#include <UsageEnvironment.hh>

namespace tarpon {

namespace {

// The most reports one readable event takes, so that a flood on the RTCP
// port cannot keep the loop from everything else.
constexpr int kReportsPerWake = 64;
// Larger than any RTCP compound packet the library takes (it cuts what it
// is given to its own maximum).
constexpr size_t kReportBufferSize = 2048;

// The bytes that name a sender: family, port and address (and an IPv6
// address's scope, which tells link-local senders apart).
std::string SenderKey(const sockaddr_storage& a) {
    std::string key(1, char(a.ss_family));
    if (a.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
        key.append(reinterpret_cast<const char*>(&v4.sin_port), sizeof v4.sin_port);
        key.append(reinterpret_cast<const char*>(&v4.sin_addr), sizeof v4.sin_addr);
    } else if (a.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
        key.append(reinterpret_cast<const char*>(&v6.sin6_port), sizeof v6.sin6_port);
        key.append(reinterpret_cast<const char*>(&v6.sin6_addr), sizeof v6.sin6_addr);
        key.append(reinterpret_cast<const char*>(&v6.sin6_scope_id), sizeof v6.sin6_scope_id);
    }
    return key;
}

}  // namespace

std::shared_ptr<CSharedUdpPair> CSharedUdpPair::Open(UsageEnvironment& env, int family, unsigned firstPort) {
    // Made before any socket, so that running out of memory leaves none open.
    std::shared_ptr<CSharedUdpPair> pair(new CSharedUdpPair(env, family));
    // As the library's own search: no address reuse, so that a port another
    // socket holds is skipped and never shared with it.
    NoReuse noReuse(env);
    for (unsigned port = firstPort & ~1u; port != 0 && port < 65535; port += 2) {
        pair->mRtp = setupDatagramSocket(env, Port(portNumBits(port)), family);
        if (pair->mRtp < 0) continue;
        pair->mRtcp = setupDatagramSocket(env, Port(portNumBits(port + 1)), family);
        if (pair->mRtcp < 0) {
            ::close(pair->mRtp);
            pair->mRtp = -1;
            continue;
        }
        pair->mRtpPort = port;
        env.taskScheduler().setBackgroundHandling(pair->mRtcp, SOCKET_READABLE, &ReportsReadable, pair.get());
        pair->mReading = true;
        return pair;
    }
    return nullptr;
}

CSharedUdpPair::CSharedUdpPair(UsageEnvironment& env, int family) : mEnv(env), mFamily(family) {}

CSharedUdpPair::~CSharedUdpPair() {
    if (mReading) mEnv.taskScheduler().disableBackgroundHandling(mRtcp);
    if (mRtcp >= 0) ::close(mRtcp);
    if (mRtp >= 0) ::close(mRtp);
}

bool CSharedUdpPair::Listen(const sockaddr_storage& from, RTCPInstance* rtcp) {
    auto [it, added] = mListeners.try_emplace(SenderKey(from), rtcp);
    return added || it->second == rtcp;
}

void CSharedUdpPair::Forget(RTCPInstance* rtcp) {
    for (auto it = mListeners.begin(); it != mListeners.end();) {
        if (it->second == rtcp) {
            it = mListeners.erase(it);
        } else {
            ++it;
        }
    }
}

void CSharedUdpPair::GrowSendBuffer(unsigned bytes) {
    if (bytes <= mSendBuffer) return;
    mSendBuffer = increaseSendBufferTo(mEnv, mRtp, bytes);
    // What the kernel gave is all it will give: no second round of calls.
    if (mSendBuffer < bytes) mSendBuffer = bytes;
}

void CSharedUdpPair::ReportsReadable(void* clientData, int) { static_cast<CSharedUdpPair*>(clientData)->ReadReports(); }

void CSharedUdpPair::ReadReports() {
    // A report may end the last viewer's stream, and this pair with it.
    const std::shared_ptr<CSharedUdpPair> keep = shared_from_this();
    uint8_t buffer[kReportBufferSize];
    for (int i = 0; i < kReportsPerWake; ++i) {
        sockaddr_storage from{};
        socklen_t length = sizeof from;
        const ssize_t n =
            ::recvfrom(mRtcp, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;
        if (n == 0) continue;
        const auto it = mListeners.find(SenderKey(from));
        if (it == mListeners.end()) continue;
        it->second->injectReport(buffer, unsigned(n), from);
    }
}

}  // namespace tarpon
