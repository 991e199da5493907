// TrackFeeder: how the packets of one demuxed stream become the frames of one
// published track.  ForStream() picks the kind from the stream's codec:
// H.264 and H.265 (Annex B access units, parameter sets before each keyframe),
// MPEG-4 Visual (configuration before each keyframe), AAC (raw access units)
// and 16-bit PCM (L16 in pieces of at most 20 ms).
//
// Created, used and destroyed on the main thread of tarpon-serve, which is the
// only thread that calls the library (AddFrame included).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <tarpon/ComPtr.h>
#include <tarpon/Tarpon.h>

extern "C" {
#include <libavformat/avformat.h>
}

namespace tarpon_tools {

class BitstreamFilter;

class TrackFeeder {
public:
    virtual ~TrackFeeder() = default;

    // A feeder for stream, or null with the reason why it cannot be served
    // in skipReason.  trackIndex counts the tracks made so far (0 for the first).
    static std::unique_ptr<TrackFeeder> ForStream(const AVStream* stream, unsigned trackIndex, std::string& skipReason);

    // Makes the library track with manager (borrowed).  maxQueued 0 keeps the
    // library's default.  The reference in track is handed over to the caller.
    virtual HRESULT CreateTrack(
        IManager* manager, uint32_t maxQueued, tarpon::ComPtr<IServerMediaSubsession>& track) = 0;

    // Feeds one packet to track (borrowed).  pts is the packet's presentation
    // time as an offset from now in 100-nanosecond units.  Returns the first
    // failed AddFrame result, or S_OK.
    virtual HRESULT Feed(IServerMediaSubsession* track, const AVPacket& packet, int64_t pts) = 0;

    // "H.264 640x360" and the like, for the user.
    const std::string& Description() const { return mDescription; }

    // Counts for the user, kept by Feed.
    uint64_t FramesFed() const { return mFramesFed; }
    uint64_t PacketsMalformed() const { return mPacketsMalformed; }

protected:
    HRESULT AddFrame(IServerMediaSubsession* track, const uint8_t* data, size_t size, int64_t pts);
    // AddFrame for each packet that filter makes of packet, counting a packet
    // it refuses as malformed; the first failed AddFrame result, or S_OK.
    HRESULT FeedFiltered(BitstreamFilter& filter, IServerMediaSubsession* track, const AVPacket& packet, int64_t pts);

    std::string mDescription;
    uint64_t mFramesFed = 0;
    uint64_t mPacketsMalformed = 0;
};

}  // namespace tarpon_tools
