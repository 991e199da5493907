// A batch of packets sent together: sendmmsg for datagrams, one vectored send per connection.
#include "live555/SendBatch.h"

#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "live555/PacketSendRoutines.h"

namespace tarpon {

namespace {

thread_local CSendBatch* tActive = nullptr;

socklen_t AddressLength(const sockaddr_storage& a) {
    return a.ss_family == AF_INET6 ? socklen_t(sizeof(sockaddr_in6)) : socklen_t(sizeof(sockaddr_in));
}

// The most messages one sendmmsg takes, and the most pieces one sendmsg
// takes (both the kernel's UIO_MAXIOV).
constexpr size_t kMaxMessages = 1024;

}  // namespace

CSendBatch::CSendBatch(Storage* storage)
    : mOuter(tActive),
      mStorage(storage != nullptr ? *storage : mOwnStorage),
      mDatagrams(mStorage.datagrams),
      mInterleaved(mStorage.interleaved),
      mMessages(mStorage.messages),
      mVectors(mStorage.vectors) {
    // A storage left with packets by a batch that failed to send them.
    mDatagrams.clear();
    mInterleaved.clear();
    tActive = this;
}

CSendBatch::~CSendBatch() {
    // Normally flushed already; a batch left by an exception sends what it
    // can, and one that cannot (out of memory) is lost like a dropped frame.
    try {
        Flush();
    } catch (...) {
    }
    tActive = mOuter;
}

CSendBatch* CSendBatch::Active() { return tActive; }

void CSendBatch::AddDatagram(UsageEnvironment& env, int socket, const sockaddr_storage& destination,
    const uint8_t* packet, unsigned packetSize) {
    Datagram& d = mDatagrams.emplace_back();
    d.env = &env;
    d.socket = socket;
    d.destination = &destination;
    d.packet = packet;
    d.size = packetSize;
    std::memcpy(d.head, packet, std::min(packetSize, kCopiedHead));
}

void CSendBatch::AddInterleaved(
    int socket, uint8_t channelId, const uint8_t* packet, unsigned packetSize, CLoop* loop, SSL* tls) {
    Interleaved frame{
        socket, packet, packetSize, {'$', channelId, uint8_t(packetSize >> 8), uint8_t(packetSize)}, loop, tls};
    mInterleaved.push_back(frame);
}

void CSendBatch::Flush() {
    // The send routines must see no open batch while this one sends.
    tActive = mOuter;
    FlushDatagrams();
    FlushInterleaved();
    tActive = this;
}

void CSendBatch::FlushConnections() {
    tActive = mOuter;
    FlushInterleaved();
    tActive = this;
}

void CSendBatch::FlushDatagrams() {
    size_t first = 0;
    while (first < mDatagrams.size()) {
        // A run of datagrams on one socket goes in one call.
        size_t end = first + 1;
        while (
            end < mDatagrams.size() && end - first < kMaxMessages && mDatagrams[end].socket == mDatagrams[first].socket)
            ++end;
        const size_t count = end - first;
        mMessages.assign(count, mmsghdr{});
        mVectors.resize(2 * count);
        for (size_t i = 0; i < count; ++i) {
            Datagram& d = mDatagrams[first + i];
            const unsigned head = std::min(d.size, kCopiedHead);
            iovec* parts = &mVectors[2 * i];
            parts[0].iov_base = d.head;
            parts[0].iov_len = head;
            parts[1].iov_base = const_cast<uint8_t*>(d.packet + head);
            parts[1].iov_len = d.size - head;
            msghdr& h = mMessages[i].msg_hdr;
            h.msg_name = const_cast<sockaddr_storage*>(d.destination);
            h.msg_namelen = AddressLength(*d.destination);
            h.msg_iov = parts;
            h.msg_iovlen = d.size > head ? 2 : 1;
        }
        size_t at = 0;
        while (at < count) {
            const int n =
                ::sendmmsg(mDatagrams[first].socket, mMessages.data() + at, unsigned(count - at), MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n > 0) {
                at += size_t(n);
                continue;
            }
            // The message at `at` was refused: reported as a single send's
            // would be, and the batch goes on after it.
            const Datagram& d = mDatagrams[first + at];
            ReportRefusedDatagram(*d.env, d.socket, -1, d.size, errno);
            ++at;
        }
        first = end;
    }
    mDatagrams.clear();
}

void CSendBatch::FlushInterleaved() {
    mStalled = false;
    size_t first = 0;
    while (first < mInterleaved.size()) {
        size_t end = first + 1;
        while (end < mInterleaved.size() && end - first < kMaxMessages / 2 &&
               mInterleaved[end].socket == mInterleaved[first].socket)
            ++end;
        mVectors.resize(2 * (end - first));
        for (size_t i = first; i < end; ++i) {
            mVectors[2 * (i - first)] = {mInterleaved[i].prefix, 4};
            mVectors[2 * (i - first) + 1] = {const_cast<uint8_t*>(mInterleaved[i].packet), mInterleaved[i].size};
        }
        const int socket = mInterleaved[first].socket;
        SendInterleavedFrames(
            socket, mVectors.data(), mVectors.size(), mInterleaved[first].loop, mInterleaved[first].tls);
        if (ConnectionStalled(socket)) mStalled = true;
        first = end;
    }
    mInterleaved.clear();
}

}  // namespace tarpon
