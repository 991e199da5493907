// Test clips from ffmpeg, and the byte-stream splitting the tests need.
#include "Media.h"

#include <chrono>
#include <sstream>

#include "support/ChildProcess.h"

extern "C" {
#include <libavutil/base64.h>
}

namespace tarpon_test {

namespace {

// Runs ffmpeg to make a clip; true when it did.
bool RunFfmpeg(const std::vector<std::string>& arguments) {
    // -y lets a later clip overwrite one of the same name in the folder, and -nostdin keeps ffmpeg
    // from reading the test's standard input.
    std::vector<std::string> argv{"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return RunProgram(argv, std::chrono::seconds(60)) == 0;
}

}  // namespace

// Skips to the first start code, then cuts a unit between each start code and the next. In 00 00
// 00 01 67 42 00 00 01 68 the start codes are found at 1 and 6, which gives the units 67 42 and
// 68. Bytes before the first start code are dropped, and a stream without one gives an empty list.
std::vector<Bytes> SplitAnnexB(const Bytes& stream) {
    std::vector<Bytes> units;
    size_t i = 0;
    const size_t n = stream.size();
    auto startCodeAt = [&](size_t at) {
        return at + 3 <= n && stream[at] == 0 && stream[at + 1] == 0 && stream[at + 2] == 1;
    };
    while (i < n && !startCodeAt(i)) ++i;
    while (i < n) {
        i += 3;
        size_t j = i;
        while (j < n && !startCodeAt(j)) ++j;
        // Zero bytes before the next start code (a four-byte start code, or
        // trailing zeros) belong to the byte stream, not to the unit.
        size_t end = j;
        while (end > i && stream[end - 1] == 0) --end;
        // Two start codes with nothing but zeros between them give no unit, so callers can read
        // the first byte of each unit.
        if (end > i) units.emplace_back(stream.begin() + long(i), stream.begin() + long(end));
        i = j;
    }
    return units;
}

Bytes JoinAnnexB(const std::vector<Bytes>& units) {
    Bytes out;
    for (size_t i = 0; i < units.size(); ++i) {
        const Bytes code = i == 0 ? Bytes{0, 0, 0, 1} : Bytes{0, 0, 1};
        out.insert(out.end(), code.begin(), code.end());
        out.insert(out.end(), units[i].begin(), units[i].end());
    }
    return out;
}

// Opens a new group only once the current one holds a slice, so headers stay with the picture
// after them. Units of types 7, 8, 5, 1 become {7, 8, 5} and {1}, if the last is the first slice
// of its picture. Further slices of one picture have a clear top bit in their second byte and join
// the open group.
std::vector<std::vector<Bytes>> GroupAccessUnits(const std::vector<Bytes>& units) {
    std::vector<std::vector<Bytes>> groups;
    bool pictureSeen = false;
    for (const Bytes& u : units) {
        // The low five bits of the header byte are the H.264 unit type: 0x67 gives 7 (SPS) and
        // 0x65 gives 5 (IDR slice).
        const int type = u.empty() ? 0 : (u[0] & 0x1F);
        const bool slice = type == 1 || type == 5;
        // first_mb_in_slice 0 starts with a set bit after the header byte.
        const bool firstSlice = slice && u.size() > 1 && (u[1] & 0x80) != 0;
        const bool startsUnit =
            groups.empty() || ((type == 7 || type == 9 || type == 6) && pictureSeen) || (firstSlice && pictureSeen);
        if (startsUnit) {
            groups.emplace_back();
            pictureSeen = false;
        }
        groups.back().push_back(u);
        if (slice) pictureSeen = true;
    }
    return groups;
}

std::string Base64Decode(const std::string& text) {
    // Group by group: FFmpeg's decoder ends at the first padding, and a
    // tunnel's body may hold several padded messages in a row.
    std::string group, out;
    for (char c : text) {
        if (c == '\r' || c == '\n' || c == ' ' || c == '\t') continue;
        group.push_back(c);
        if (group.size() < 4) continue;
        uint8_t bytes[3];
        // Four characters decode to at most three bytes, fewer with padding: "TWE=TQ==" gives "Ma"
        // and then "M". One to three characters left over at the end of the text are dropped.
        const int n = av_base64_decode(bytes, group.c_str(), sizeof bytes);
        if (n > 0) out.append(reinterpret_cast<const char*>(bytes), size_t(n));
        group.clear();
    }
    return out;
}

std::vector<Bytes> MakeH264Clip(const TempDir& dir, int width, int height, int frames) {
    const std::string out = dir.File("clip.h264");
    if (!RunFfmpeg(
            {"-f", "lavfi", "-i", "testsrc=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=25",
                "-frames:v", std::to_string(frames), "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-bf", "0",
                "-threads", "1", "-x264-params", "repeat-headers=1", "-pix_fmt", "yuv420p", "-f", "h264", out}))
        return {};
    // The file holds an Annex B stream, so splitting it gives the SPS, PPS, SEI and slice units in
    // coding order.
    return SplitAnnexB(ReadFile(out));
}

std::vector<Bytes> MakeH265Clip(const TempDir& dir, int width, int height, int frames, int gop) {
    const std::string out = dir.File("clip.h265");
    // Equal keyint and min-keyint with scene cuts off put the keyframes at exact multiples of gop.
    if (!RunFfmpeg({"-f", "lavfi", "-i",
            "testsrc=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=25", "-frames:v",
            std::to_string(frames), "-c:v", "libx265", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-x265-params",
            "log-level=error:bframes=0:repeat-headers=1:pools=1:keyint=" + std::to_string(gop) +
                ":min-keyint=" + std::to_string(gop) + ":scenecut=0:open-gop=0",
            "-f", "hevc", out}))
        return {};
    return SplitAnnexB(ReadFile(out));
}

std::vector<std::vector<Bytes>> GroupH265AccessUnits(const std::vector<Bytes>& units) {
    std::vector<std::vector<Bytes>> groups;
    bool pictureSeen = false;
    for (const Bytes& u : units) {
        // H.265 has a two-byte header with the type in bits 1 to 6 of the first byte: 0x40 gives
        // 32 (VPS) and 0x26 gives 19 (IDR slice). A unit shorter than the header gets -1, which
        // matches no case below.
        const int type = u.size() < 2 ? -1 : (u[0] >> 1) & 0x3F;
        const bool slice = (type >= 0 && type <= 9) || (type >= 16 && type <= 21);
        // The slice header follows the two header bytes, and its first bit is set only in the
        // first segment of a picture.
        const bool firstSegment = slice && u.size() > 2 && (u[2] & 0x80) != 0;
        const bool leading = type == 32 || type == 33 || type == 34 || type == 35 || type == 39;
        // A type outside both lists, such as a suffix SEI (40), stays with the picture before it.
        if (groups.empty() || (pictureSeen && (leading || firstSegment))) {
            groups.emplace_back();
            pictureSeen = false;
        }
        groups.back().push_back(u);
        if (slice) pictureSeen = true;
    }
    return groups;
}

std::vector<Bytes> MakeAacClip(const TempDir& dir, int sampleRate, int channels, double seconds) {
    const std::string out = dir.File("clip.aac");
    if (!RunFfmpeg({"-f", "lavfi", "-i",
            "sine=frequency=440:sample_rate=" + std::to_string(sampleRate) + ":duration=" + std::to_string(seconds),
            "-ac", std::to_string(channels), "-c:a", "aac", "-b:a", "64k", "-f", "adts", out}))
        return {};
    const Bytes adts = ReadFile(out);
    std::vector<Bytes> units;
    size_t i = 0;
    // Walks from header to header by the length each one states, and stops at a lost sync word or
    // a cut-off last frame, keeping the units found so far.
    while (i + 7 <= adts.size()) {
        if (adts[i] != 0xFF || (adts[i + 1] & 0xF0) != 0xF0) break;
        const bool noCrc = (adts[i + 1] & 0x01) != 0;
        // The 13-bit length covers header and payload. With low bits 0 in byte 3, then 0x17 and
        // 0x5F, it is 184 + 2 = 186, so a 7-byte header leaves a unit of 179 bytes.
        const size_t length = (size_t(adts[i + 3] & 0x03) << 11) | (size_t(adts[i + 4]) << 3) | (adts[i + 5] >> 5);
        const size_t header = noCrc ? 7 : 9;
        // A length below the header size would give a reversed range, and a length of zero would
        // keep the loop in place.
        if (length < header || i + length > adts.size()) break;
        units.emplace_back(adts.begin() + long(i + header), adts.begin() + long(i + length));
        i += length;
    }
    return units;
}

std::vector<Bytes> MakeMpeg4Clip(const TempDir& dir, int width, int height, int frames) {
    const std::string out = dir.File("clip.m4v");
    if (!RunFfmpeg({"-f", "lavfi", "-i",
            "testsrc=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=25", "-frames:v",
            std::to_string(frames), "-c:v", "mpeg4", "-bf", "0", "-g", "25", "-q:v", "4", "-f", "m4v", out}))
        return {};
    const Bytes stream = ReadFile(out);
    std::vector<size_t> startCodes;
    // Stopping three bytes before the end guarantees a byte after each start code found, which the
    // loop below reads as its type.
    for (size_t i = 0; i + 3 < stream.size(); ++i) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) startCodes.push_back(i);
    }
    // A frame ends where the first start code after its VOP start code begins.
    std::vector<Bytes> result;
    size_t begin = 0;
    for (size_t k = 0; k < startCodes.size(); ++k) {
        // 0xB6 marks a VOP. Other start codes are passed over without moving begin, so their bytes
        // go in front of the next frame. With a header at 0, VOPs at 30 and 900 and 1500 bytes in
        // all, the frames are 0 to 900 and 900 to 1500.
        if (stream[startCodes[k] + 3] != 0xB6) continue;
        const size_t end = k + 1 < startCodes.size() ? startCodes[k + 1] : stream.size();
        result.emplace_back(stream.begin() + long(begin), stream.begin() + long(end));
        begin = end;
    }
    return result;
}

int DecodedFrames(const std::string& path) {
    std::string out;
    if (RunProgram({"/usr/bin/ffmpeg", "-nostdin", "-v", "quiet", "-i", path, "-map", "0:v:0", "-f", "framemd5", "-"},
            std::chrono::seconds(60), &out) != 0)
        return -1;
    int frames = 0;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        // framemd5 prints one line per decoded frame after header lines that start with '#', so
        // counting the other lines counts the frames.
        if (!line.empty() && line[0] != '#') ++frames;
    }
    return frames;
}

}  // namespace tarpon_test
