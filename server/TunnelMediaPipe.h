// CTunnelMediaPipe: the way interleaved media pushed through an HTTP tunnel
// reaches the library.  Through a tunnel the pusher's RTP and RTCP come
// base64-encoded inside the POST half, which the library's RTP reader cannot
// read; the connection decodes them and writes each frame ('$', channel,
// length, packet) into one end of a local stream socket pair, whose other end
// the pushed tracks read with the library's own interleaved reader, exactly
// as they read a plain RTSP connection.  What the library writes back (its
// receiver reports) is read and dropped: the tunnel's GET half carries the
// library's answers, and the pusher needs no reports to go on.
//
// Made by the tunnelled connection at its first interleaved SETUP of a push;
// shared by that connection (which writes into it) and the push session
// (whose tracks read it until they close).  Loop thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

class UsageEnvironment;

namespace tarpon {

class CTunnelMediaPipe {
public:
    // Throws ComError when no socket pair can be made.
    explicit CTunnelMediaPipe(UsageEnvironment& env);
    ~CTunnelMediaPipe();
    CTunnelMediaPipe(const CTunnelMediaPipe&) = delete;
    CTunnelMediaPipe& operator=(const CTunnelMediaPipe&) = delete;

    // The end the tracks read (RTPSource/RTCPInstance::setStreamSocket).
    int LibrarySocket() const { return mSockets[0]; }
    // Frames of channel are passed on from now on; others are dropped, since
    // the library's reader loses its place at a channel it does not know.
    void AddChannel(uint8_t channel) { mChannels.insert(channel); }
    // One whole frame's packet.  Written at once, or kept (up to a bound,
    // beyond which whole frames are dropped) until the library has read.
    void Deliver(uint8_t channel, const unsigned char* packet, size_t size);
    unsigned long Dropped() const { return mDropped; }

private:
    void Flush();
    static void OnOurEnd(void* self, int mask);

    UsageEnvironment& mEnv;
    int mSockets[2] = {-1, -1};  // [0] the library's, [1] ours
    std::set<uint8_t> mChannels;
    std::string mBacklog;  // whole frames not written yet
    unsigned long mDropped = 0;
    bool mWaitingToWrite = false;
};

}  // namespace tarpon
