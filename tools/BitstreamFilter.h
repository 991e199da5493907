// BitstreamFilter: one of FFmpeg's bitstream filters (h264_mp4toannexb,
// aac_adtstoasc, dump_extra, ...) applied to the packets of one stream, so
// that tarpon-serve hands the library Annex B access units with their
// parameter sets, raw AAC access units and so on without converting them by
// hand.
//
// Made by a TrackFeeder for its stream and used on tarpon-serve's main
// thread only.
#pragma once

#include <functional>
#include <string>

extern "C" {
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
}

namespace tarpon_tools {

class BitstreamFilter {
public:
    BitstreamFilter() = default;
    ~BitstreamFilter();
    BitstreamFilter(const BitstreamFilter&) = delete;
    BitstreamFilter& operator=(const BitstreamFilter&) = delete;

    // Sets the filter `name` (with FFmpeg's option text, e.g.
    // "dump_extra=freq=keyframe") up for stream (borrowed).  False with the
    // reason for the user when FFmpeg lacks it or refuses the stream.
    bool Open(const char* name, const AVStream* stream, std::string& reason);

    // Passes packet (borrowed) through and calls out with each packet the
    // filter gives back (borrowed for the call).  False when the filter
    // refuses the packet, which is then dropped.
    bool Filter(const AVPacket& packet, const std::function<void(const AVPacket&)>& out);

private:
    AVBSFContext* mContext = nullptr;
    AVPacket* mIn = nullptr;
    AVPacket* mOut = nullptr;
};

}  // namespace tarpon_tools
