// The local socket pair through which a tunnel's decoded media reaches the library's interleaved reader.
#include "server/TunnelMediaPipe.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <UsageEnvironment.hh>

#include "core/ComError.h"
#include "core/DebugPrintf.h"

namespace tarpon {

namespace {

constexpr char kSourceFile[] = "TunnelMediaPipe";

// About four seconds of a 16 Mbit/s push waiting for the library to read:
// more means the loop is stuck, and a bounded loss beats unbounded memory.
constexpr size_t kMaxBacklogBytes = size_t(8) << 20;

}  // namespace

CTunnelMediaPipe::CTunnelMediaPipe(UsageEnvironment& env) : mEnv(env) {
    CHECK_HR(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, mSockets) == 0 ? S_OK : E_FAIL);
    // Room for a burst of frames decoded from one read of the tunnel.
    const int size = 1 << 20;
    ::setsockopt(mSockets[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(mSockets[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::fcntl(mSockets[1], F_SETFL, ::fcntl(mSockets[1], F_GETFL) | O_NONBLOCK);
    mEnv.taskScheduler().setBackgroundHandling(mSockets[1], SOCKET_READABLE, &OnOurEnd, this);
}

CTunnelMediaPipe::~CTunnelMediaPipe() {
    mEnv.taskScheduler().disableBackgroundHandling(mSockets[1]);
    ::close(mSockets[1]);
    ::close(mSockets[0]);
}

void CTunnelMediaPipe::Deliver(uint8_t channel, const unsigned char* packet, size_t size) {
    if (mChannels.count(channel) == 0 || size > 0xFFFF) return;
    if (mBacklog.size() + 4 + size > kMaxBacklogBytes) {
        if (mDropped++ == 0) DebugPrintf("CTunnelMediaPipe: the library does not read; frames dropped\n");
        return;
    }
    const char header[4] = {'$', char(channel), char(size >> 8), char(size & 0xFF)};
    mBacklog.append(header, 4);
    mBacklog.append(reinterpret_cast<const char*>(packet), size);
    Flush();
}

void CTunnelMediaPipe::Flush() {
    while (!mBacklog.empty()) {
        const ssize_t sent = ::send(mSockets[1], mBacklog.data(), mBacklog.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent <= 0) break;
        mBacklog.erase(0, size_t(sent));
    }
    const bool waiting = !mBacklog.empty();
    if (waiting == mWaitingToWrite) return;
    mWaitingToWrite = waiting;
    mEnv.taskScheduler().setBackgroundHandling(
        mSockets[1], SOCKET_READABLE | (waiting ? SOCKET_WRITABLE : 0), &OnOurEnd, this);
}

void CTunnelMediaPipe::ReadReports() {
    char bytes[4096];
    ssize_t got;
    while ((got = ::recv(mSockets[1], bytes, sizeof bytes, MSG_DONTWAIT)) > 0) {
        mFromLibrary.append(bytes, size_t(got));
    }
    // The library writes whole frames, but perhaps in more than one write.
    while (mFromLibrary.size() >= 4) {
        if (mFromLibrary[0] != '$') {
            mFromLibrary.clear();  // never written by the library: nothing to keep in step with
            break;
        }
        const size_t size = 4 + ((size_t(uint8_t(mFromLibrary[2])) << 8) | uint8_t(mFromLibrary[3]));
        if (mFromLibrary.size() < size) break;
        if (mReportWriter) mReportWriter(mFromLibrary.data(), size);
        mFromLibrary.erase(0, size);
    }
}

// Keeps nothing alive: the pipe turns the handler off as it goes.
void CTunnelMediaPipe::OnOurEnd(void* self, int mask) {
    auto* pipe = static_cast<CTunnelMediaPipe*>(self);
    if ((mask & SOCKET_READABLE) != 0) pipe->ReadReports();
    if ((mask & SOCKET_WRITABLE) != 0) pipe->Flush();
}

}  // namespace tarpon
