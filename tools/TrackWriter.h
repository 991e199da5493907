// TrackWriter: writes the frames of one received track to a file that
// ffmpeg can read: H.264 as an Annex B stream (the SDP's parameter sets
// first, a start code before each NAL unit), AAC as ADTS frames whose header
// is rebuilt from the SDP's AudioSpecificConfig, anything else as received.
//
// Created by tarpon-play's main thread before playing; Write is called on
// the module's loop thread from inside Receive, one frame at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tarpon_play {

// The lines of an SDP that describe its n-th m= section (n from 1).
std::string SdpMediaSection(const std::string& sdp, size_t n);
// The value of one parameter of the section's a=fmtp: line ("" if absent).
std::string FmtpParameter(const std::string& section, const std::string& name);

class TrackWriter {
public:
    // The file name's extension for the codec: "h264", "aac" or "raw".
    static std::string Extension(const std::string& codec, const std::string& section);

    TrackWriter() = default;
    ~TrackWriter();
    TrackWriter(const TrackWriter&) = delete;
    TrackWriter& operator=(const TrackWriter&) = delete;

    // Opens path for the codec of the section; false with a message.
    bool Open(const std::string& path, const std::string& codec, const std::string& section, std::string* error);
    // False once writing has failed (the message stays in Error()).
    bool Write(const uint8_t* data, size_t size);
    const std::string& Error() const { return mError; }

private:
    enum class Kind { Raw, H264, Aac };
    bool Put(const void* data, size_t size);

    Kind mKind = Kind::Raw;
    FILE* mFile = nullptr;
    std::string mPath;
    std::string mError;
    uint8_t mAdtsProfile = 1, mAdtsFrequencyIndex = 4, mAdtsChannels = 2;
};

}  // namespace tarpon_play
