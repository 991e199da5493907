// CTunnelMediaPipe: the way interleaved media pushed through an HTTP tunnel
// reaches the library.  Through a tunnel the pusher's RTP and RTCP come
// base64-encoded inside the POST half, which the library's RTP reader cannot
// read; the connection decodes them and writes each frame ('$', channel,
// length, packet) into one end of a local stream socket pair, whose other end
// the pushed tracks read with the library's own interleaved reader, exactly
// as they read a plain RTSP connection.  What the library writes back (its
// receiver reports, each an interleaved frame) is read whole and handed to
// the connection, which writes it into the tunnel's GET half, as the library
// writes it into a plain connection.
//
// Made by the tunnelled connection at its first interleaved SETUP of a push;
// shared by that connection (which writes into it) and the push session
// (whose tracks read it until they close).  Loop thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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
    // Gets each whole frame the library writes ('$', channel, length,
    // packet); null: they are dropped.  The connection clears it as it goes.
    using FrameWriter = std::function<void(const char* frame, size_t size)>;
    void SetReportWriter(FrameWriter writer) { mReportWriter = std::move(writer); }

private:
    void Flush();
    void ReadReports();
    static void OnOurEnd(void* self, int mask);

    UsageEnvironment& mEnv;
    int mSockets[2] = {-1, -1};  // [0] the library's, [1] ours
    std::set<uint8_t> mChannels;
    std::string mBacklog;      // whole frames not written yet
    std::string mFromLibrary;  // the library's frames read, the last one perhaps not whole
    FrameWriter mReportWriter;
    unsigned long mDropped = 0;
    bool mWaitingToWrite = false;
};

}  // namespace tarpon
