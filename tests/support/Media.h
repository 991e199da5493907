// Test media: clips made by Debian's ffmpeg (H.264, AAC, MPEG-4 Visual) as
// the frames a host feeds, and the byte-stream pieces the tests take apart
// (Annex B NAL units, access units, base64).  Called from the test's thread.
#pragma once

#include <string>
#include <vector>

#include "support/Basics.h"
#include "support/Files.h"

namespace tarpon_test {

// The NAL units of an Annex B byte stream, start codes and the zero bytes
// between units removed.
std::vector<Bytes> SplitAnnexB(const Bytes& stream);

// NAL units joined into one Annex B buffer, a four-byte start code first and
// three-byte ones after.
Bytes JoinAnnexB(const std::vector<Bytes>& units);

// Access units: NAL units grouped so that each group starts at a parameter
// set or a slice that begins a picture.  Good enough for x264's output.
std::vector<std::vector<Bytes>> GroupAccessUnits(const std::vector<Bytes>& units);

// Decodes base64 text (FFmpeg's decoder), one or more padded messages in a
// row; white space is skipped, and a group that is not base64 gives nothing.
std::string Base64Decode(const std::string& text);

// An H.264 clip from ffmpeg's test source through libx264, with parameter
// sets before every keyframe, as NAL units; empty when ffmpeg failed.
std::vector<Bytes> MakeH264Clip(const TempDir& dir, int width, int height, int frames);

// An H.265 clip from ffmpeg's test source through libx265 (Main profile,
// 4:2:0, no B frames, an IDR picture every `gop` pictures with VPS, SPS and
// PPS before it), as NAL units; empty when ffmpeg failed.
std::vector<Bytes> MakeH265Clip(const TempDir& dir, int width, int height, int frames, int gop = 25);

// H.265 NAL units grouped into access units: a group starts at a VPS, SPS,
// PPS, delimiter or prefix SEI, or at a slice segment that begins a picture,
// once the group before holds a picture.
std::vector<std::vector<Bytes>> GroupH265AccessUnits(const std::vector<Bytes>& units);

// Raw AAC access units (ADTS headers removed) of a sine tone.
std::vector<Bytes> MakeAacClip(const TempDir& dir, int sampleRate, int channels, double seconds);

// MPEG-4 Visual frames from ffmpeg's test source, without B frames: each
// frame is one VOP with the configuration headers that precede it, as the
// library's discrete framer expects them.
std::vector<Bytes> MakeMpeg4Clip(const TempDir& dir, int width, int height, int frames);

// The number of video frames ffmpeg decodes from a file; -1 when it fails.
int DecodedFrames(const std::string& path);

}  // namespace tarpon_test
