// TrackWriter: writes the frames of one received track to a file that
// ffmpeg can read: H.264 and H.265 as an Annex B stream (the parameter sets
// of the track's fmtp line first, a start code before each NAL unit), AAC as
// ADTS frames whose header is rebuilt from the fmtp line's
// AudioSpecificConfig, anything else as received.  The track's format comes
// from the library (IMediaSubsessionFormat), not from the tool's own reading
// of the SDP.
//
// Created by tarpon-play's main thread before playing; Write is called on
// the module's loop thread from inside Receive, one frame at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace tarpon_play {

// A received track's payload format: the codec name (upper case) and the
// fmtp parameters (names lower case), as IMediaSubsessionFormat gives them.
struct TrackFormat {
    std::string codec;
    std::vector<std::pair<std::string, std::string>> parameters;

    // The value of one parameter ("" if absent).
    std::string Parameter(const std::string& name) const;
};

class TrackWriter {
public:
    // The file name's extension for the format: "h264", "h265", "aac" or "raw".
    static std::string Extension(const TrackFormat& format);

    TrackWriter() = default;
    ~TrackWriter();
    TrackWriter(const TrackWriter&) = delete;
    TrackWriter& operator=(const TrackWriter&) = delete;

    // Opens path for the format; false with a message.
    bool Open(const std::string& path, const TrackFormat& format, std::string* error);
    // False once writing has failed (the message stays in Error()).
    bool Write(const uint8_t* data, size_t size);
    const std::string& Error() const { return mError; }

private:
    enum class Kind { Raw, AnnexB, Aac };
    bool Put(const void* data, size_t size);
    // Writes each NAL unit of a comma-separated list of base64 texts, a
    // start code before each.
    void PutParameterSets(const std::string& sets);

    Kind mKind = Kind::Raw;
    FILE* mFile = nullptr;
    std::string mPath;
    std::string mError;
    uint8_t mAdtsProfile = 1, mAdtsFrequencyIndex = 4, mAdtsChannels = 2;
};

}  // namespace tarpon_play
