// CSendBatch: gathers the packets that library senders hand to the module's
// send routines while it is open, and sends them together when it is
// flushed: a stream socket's interleaved frames in one vectored send, and
// consecutive datagrams of one socket in sendmmsg calls.  What a datagram
// the kernel refuses and what a full connection do is what the routines do
// for single packets (PacketSendRoutines.h): the refused datagram has its
// line, the connection's stall holds or drops whole frames.
//
// Opened on the stack by the one who sends a frame's packets to its viewers
// (CLiveEdgeFanOut), on the loop thread; at most one per thread is open.
// The routines look for it with Active().  A datagram's first kCopiedHead
// bytes (an RTP packet's fixed header) are copied, so that the next viewer's
// header may be written in the same place at once, and the datagrams of all
// viewers on one socket (a track's shared socket) leave in the same
// sendmmsg calls; the rest of each packet is not copied and must stay
// unchanged until Flush (or the destructor, which flushes).
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <vector>

class UsageEnvironment;
typedef struct ssl_st SSL;

namespace tarpon {

class CLoop;

class CSendBatch {
public:
    // Room for a batch's packets that one sender keeps from frame to frame
    // (a frame to a thousand viewers gathers thousands of datagrams), so
    // that its batches do not grow and free large blocks every frame.
    class Storage;

    // storage: borrowed for the batch's life; null: the batch's own.
    explicit CSendBatch(Storage* storage = nullptr);
    ~CSendBatch();
    CSendBatch(const CSendBatch&) = delete;
    CSendBatch& operator=(const CSendBatch&) = delete;

    // The batch open on this thread, or null.
    static CSendBatch* Active();

    // Called by the send routines in place of sending.  env, destination and
    // packet are borrowed until Flush; loop is the sender's (borrowed; may be
    // null, see SendInterleavedFrame).
    void AddDatagram(UsageEnvironment& env, int socket, const sockaddr_storage& destination, const uint8_t* packet,
        unsigned packetSize);
    // tls: the connection's TLS state (borrowed until Flush; null for plain TCP).
    void AddInterleaved(
        int socket, uint8_t channelId, const uint8_t* packet, unsigned packetSize, CLoop* loop, SSL* tls);

    static constexpr unsigned kCopiedHead = 12;

    // Sends everything gathered so far; the batch stays open.
    void Flush();
    // Sends the interleaved frames gathered so far and keeps the datagrams.
    void FlushConnections();
    // After Flush or FlushConnections: whether a stream socket it sent on is
    // now full (its stall holds bytes for it).
    bool StalledConnection() const { return mStalled; }

private:
    struct Datagram {
        UsageEnvironment* env;
        int socket;
        const sockaddr_storage* destination;
        const uint8_t* packet;
        unsigned size;
        uint8_t head[kCopiedHead];  // the packet's first bytes, as they were when added
    };
    struct Interleaved {
        int socket;
        const uint8_t* packet;
        unsigned size;
        uint8_t prefix[4];  // "$", channel, length
        CLoop* loop;
        SSL* tls;
    };
    void FlushDatagrams();
    void FlushInterleaved();

public:
    class Storage {
        friend class CSendBatch;
        std::vector<Datagram> datagrams;
        std::vector<Interleaved> interleaved;
        std::vector<mmsghdr> messages;  // reused between flushes
        std::vector<iovec> vectors;
    };

private:
    CSendBatch* mOuter;  // the batch this one hides, restored when it closes
    Storage mOwnStorage;
    Storage& mStorage;
    std::vector<Datagram>& mDatagrams;
    std::vector<Interleaved>& mInterleaved;
    std::vector<mmsghdr>& mMessages;
    std::vector<iovec>& mVectors;
    bool mStalled = false;
};

}  // namespace tarpon
