// TrackWriter: a received track written to a file ffmpeg reads (Annex B H.264 and H.265, ADTS AAC, or as received).
#include "TrackWriter.h"

#include <strings.h>

#include <cerrno>
#include <cstring>

extern "C" {
#include <libavutil/base64.h>
}

namespace tarpon_play {

namespace {

const uint8_t kStartCode[4] = {0, 0, 0, 1};

// Empty for text that is not base64 (padding may be left out; blanks
// around it, which some servers leave before a ';', are not part of it).
std::vector<uint8_t> Base64Decode(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const std::string trimmed = text.substr(first, text.find_last_not_of(" \t") + 1 - first);
    std::vector<uint8_t> out(AV_BASE64_DECODE_SIZE(trimmed.size()) + 1);
    const int n = av_base64_decode(out.data(), trimmed.c_str(), int(out.size()));
    out.resize(n > 0 ? size_t(n) : 0);
    return out;
}

std::vector<uint8_t> HexDecode(const std::string& text) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(uint8_t(std::strtoul(text.substr(i, 2).c_str(), nullptr, 16)));
    }
    return out;
}

bool IsAac(const TrackFormat& format) {
    if (strcasecmp(format.codec.c_str(), "MPEG4-GENERIC") != 0) return false;
    const std::string mode = format.Parameter("mode");
    return strncasecmp(mode.c_str(), "AAC", 3) == 0 && !format.Parameter("config").empty();
}

}  // namespace

std::string TrackFormat::Parameter(const std::string& name) const {
    for (const auto& parameter : parameters) {
        if (strcasecmp(parameter.first.c_str(), name.c_str()) == 0) return parameter.second;
    }
    return "";
}

std::string TrackWriter::Extension(const TrackFormat& format) {
    if (strcasecmp(format.codec.c_str(), "H264") == 0) return "h264";
    if (strcasecmp(format.codec.c_str(), "H265") == 0) return "h265";
    if (IsAac(format)) return "aac";
    return "raw";
}

TrackWriter::~TrackWriter() {
    if (mFile != nullptr) std::fclose(mFile);
}

bool TrackWriter::Open(const std::string& path, const TrackFormat& format, std::string* error) {
    mPath = path;
    mFile = std::fopen(path.c_str(), "wb");
    if (mFile == nullptr) {
        *error = "cannot create '" + path + "': " + std::strerror(errno);
        return false;
    }
    const std::string ext = Extension(format);
    if (ext == "h264" || ext == "h265") {
        mKind = Kind::AnnexB;
        // Decoders need the parameter sets before the first picture; servers
        // often send them only in the SDP.
        if (ext == "h264") {
            PutParameterSets(format.Parameter("sprop-parameter-sets"));
        } else {
            for (const char* name : {"sprop-vps", "sprop-sps", "sprop-pps"}) PutParameterSets(format.Parameter(name));
        }
    } else if (ext == "aac") {
        mKind = Kind::Aac;
        // AudioSpecificConfig: 5 bits object type, 4 bits frequency index,
        // 4 bits channel configuration.
        const std::vector<uint8_t> config = HexDecode(format.Parameter("config"));
        if (config.size() >= 2) {
            const unsigned objectType = config[0] >> 3;
            mAdtsProfile = uint8_t(objectType >= 1 && objectType <= 4 ? objectType - 1 : 1);
            mAdtsFrequencyIndex = uint8_t(((config[0] & 0x07) << 1) | (config[1] >> 7));
            mAdtsChannels = uint8_t((config[1] >> 3) & 0x0F);
        }
    }
    if (!mError.empty()) {
        *error = mError;
        return false;
    }
    return true;
}

void TrackWriter::PutParameterSets(const std::string& sets) {
    size_t start = 0;
    while (!sets.empty() && start <= sets.size()) {
        size_t comma = sets.find(',', start);
        if (comma == std::string::npos) comma = sets.size();
        const std::vector<uint8_t> nal = Base64Decode(sets.substr(start, comma - start));
        if (!nal.empty() && !(Put(kStartCode, 4) && Put(nal.data(), nal.size()))) return;
        start = comma + 1;
    }
}

bool TrackWriter::Put(const void* data, size_t size) {
    if (!mError.empty()) return false;
    if (std::fwrite(data, 1, size, mFile) != size) {
        mError = "cannot write '" + mPath + "': " + std::strerror(errno);
        return false;
    }
    return true;
}

bool TrackWriter::Write(const uint8_t* data, size_t size) {
    if (mFile == nullptr) return false;
    switch (mKind) {
        case Kind::AnnexB:
            return Put(kStartCode, 4) && Put(data, size);
        case Kind::Aac: {
            const size_t length = size + 7;
            if (length > 0x1FFF) return true;  // cannot be framed in ADTS; skip it
            const uint8_t header[7] = {
                0xFF,
                0xF1,  // MPEG-4, layer 0, no CRC
                uint8_t((mAdtsProfile << 6) | (mAdtsFrequencyIndex << 2) | (mAdtsChannels >> 2)),
                uint8_t(((mAdtsChannels & 3) << 6) | (length >> 11)),
                uint8_t((length >> 3) & 0xFF),
                uint8_t(((length & 7) << 5) | 0x1F),
                0xFC,
            };
            return Put(header, sizeof header) && Put(data, size);
        }
        case Kind::Raw:
            return Put(data, size);
    }
    return false;
}

}  // namespace tarpon_play
