// TrackFeeder: the packets of one demuxed stream fed as the frames of one published track, per codec.
#include "TrackFeeder.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <tarpon/HostString.h>

#include "BitstreamFilter.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace tarpon_tools {

using tarpon::HostString;

namespace {

// The first port tried for a track's RTP and RTCP sockets: 0 leaves it to
// the library (6970), which moves on to the next free pair by itself.
constexpr USHORT kLibraryInitialPort = 0;

// One L16 frame must fit one RTP packet of the library's default size, else
// the packetiser would split it and give every piece the first piece's
// timestamp, which a receiver of L16 cannot tell from lost audio.
constexpr size_t kMaxL16FrameBytes = 1400;
constexpr int kMaxL16FrameMs = 20;

ULONG EstimatedKbps(const AVCodecParameters* par, ULONG fallback) {
    if (par->bit_rate <= 0) return fallback;
    return ULONG(std::min<int64_t>(par->bit_rate / 1000 + 1, std::numeric_limits<ULONG>::max()));
}

// ---------------------------------------------------------------- video

// What the two video kinds share: a video track of the library made with the
// stream's picture size and bit rate, under the RTP payload format's name.
class VideoFeeder : public TrackFeeder {
public:
    HRESULT CreateTrack(IManager* manager, uint32_t maxQueued, tarpon::ComPtr<IServerMediaSubsession>& track) override {
        HostString name(mPayloadFormat);
        return manager->CreateServerVideoSubsession(
            maxQueued, mWidth, mHeight, 90000, name.Get(), kLibraryInitialPort, mKbps, track.Receive());
    }

protected:
    // kind names the codec for the user ("H.264").
    void Describe(const AVCodecParameters* par, const char* payloadFormat, const char* kind) {
        mPayloadFormat = payloadFormat;
        mWidth = ULONG(std::max(par->width, 0));
        mHeight = ULONG(std::max(par->height, 0));
        mKbps = EstimatedKbps(par, 2000);
        mDescription = std::string(kind) + " " + std::to_string(mWidth) + "x" + std::to_string(mHeight);
    }

private:
    const char* mPayloadFormat = "";
    ULONG mWidth = 0;
    ULONG mHeight = 0;
    ULONG mKbps = 0;
};

// ---------------------------------------------------------------- H.264 and H.265

class NalUnitFeeder : public VideoFeeder {
public:
    // filter: FFmpeg's bitstream filter to Annex B for the codec ("h264_mp4toannexb").
    bool Configure(
        const AVStream* stream, const char* filter, const char* payloadFormat, const char* kind, std::string& reason) {
        // Annex B access units with the parameter sets before every
        // keyframe, also from containers that keep them in the extradata
        // only (MP4, Matroska); the track splits them into NAL units.
        if (!mToAnnexB.Open(filter, stream, reason)) return false;
        Describe(stream->codecpar, payloadFormat, kind);
        return true;
    }

    HRESULT Feed(IServerMediaSubsession* track, const AVPacket& packet, int64_t pts) override {
        const HRESULT result = FeedFiltered(mToAnnexB, track, packet, pts);
        // An access unit without any NAL unit is the input's fault, not the track's.
        return result == E_INVALIDARG ? S_OK : result;
    }

private:
    BitstreamFilter mToAnnexB;
};

// ---------------------------------------------------------------- MPEG-4 Visual

class Mpeg4Feeder : public VideoFeeder {
public:
    bool Configure(const AVStream* stream, std::string&) {
        const AVCodecParameters* par = stream->codecpar;
        if (par->extradata != nullptr && par->extradata_size > 0)
            mConfig.assign(par->extradata, par->extradata + par->extradata_size);
        Describe(par, "MP4V-ES", "MPEG-4 Visual");
        return true;
    }

    HRESULT Feed(IServerMediaSubsession* track, const AVPacket& packet, int64_t pts) override {
        // The track's description carries no configuration, so viewers learn
        // it from the stream: it goes in front of every keyframe that does not
        // bring its own (visual object sequence or video object layer header).
        const bool key = (packet.flags & AV_PKT_FLAG_KEY) != 0 || !mSentConfig;
        if (key && !mConfig.empty() && !StartsWithConfig(packet)) {
            mFrame.assign(mConfig.begin(), mConfig.end());
            mFrame.insert(mFrame.end(), packet.data, packet.data + packet.size);
            mSentConfig = true;
            return AddFrame(track, mFrame.data(), mFrame.size(), pts);
        }
        mSentConfig = true;
        return AddFrame(track, packet.data, size_t(packet.size), pts);
    }

private:
    static bool StartsWithConfig(const AVPacket& packet) {
        if (packet.size < 4 || packet.data[0] != 0 || packet.data[1] != 0 || packet.data[2] != 1) return false;
        const uint8_t code = packet.data[3];
        return code == 0xB0 || code <= 0x2F;  // VOS, VO or VOL start codes
    }

    std::vector<uint8_t> mConfig;
    std::vector<uint8_t> mFrame;  // configuration + frame being fed
    bool mSentConfig = false;
};

// ---------------------------------------------------------------- AAC

const int kAacSampleRates[13] = {
    96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};

int AacSampleRateIndex(int rate) {
    for (int i = 0; i < 13; ++i)
        if (kAacSampleRates[i] == rate) return i;
    return -1;
}

class AacFeeder : public TrackFeeder {
public:
    bool Configure(const AVStream* stream, std::string& reason) {
        const AVCodecParameters* par = stream->codecpar;
        if (par->extradata != nullptr && par->extradata_size >= 2) {
            // AudioSpecificConfig: 5 bits object type, 4 bits sampling index,
            // 4 bits channel configuration (the escapes are refused below).
            const uint8_t* c = par->extradata;
            mObjectType = c[0] >> 3;
            mSampleIndex = ((c[0] & 7) << 1) | (c[1] >> 7);
            mChannelConfig = (c[1] >> 3) & 0x0F;
            if (mObjectType == 31) {
                reason = "its AAC object type needs the escape code, which the RTP configuration cannot carry";
                return false;
            }
            if (mSampleIndex == 15) {
                mSampleIndex = AacSampleRateIndex(par->sample_rate);
                if (mSampleIndex < 0) {
                    reason =
                        "AAC at " + std::to_string(par->sample_rate) + " Hz has no MPEG-4 sampling frequency index";
                    return false;
                }
            }
        } else {
            // No configuration record (an ADTS stream): the demuxer's view of
            // the first frame header gives the same three values.
            if (par->profile < 0) {
                reason = "the AAC object type is unknown (no configuration and no profile)";
                return false;
            }
            mObjectType = par->profile + 1;
            mSampleIndex = AacSampleRateIndex(par->sample_rate);
            if (mSampleIndex < 0) {
                reason = "AAC at " + std::to_string(par->sample_rate) + " Hz has no MPEG-4 sampling frequency index";
                return false;
            }
            const int channels = par->ch_layout.nb_channels;
            mChannelConfig = channels >= 1 && channels <= 6 ? channels : channels == 8 ? 7 : 0;
        }
        if (mChannelConfig == 0) {
            reason = "AAC with channel configuration 0 (channels given by a program config element) is not served";
            return false;
        }
        if (!mToRaw.Open("aac_adtstoasc", stream, reason)) return false;
        mKbps = EstimatedKbps(par, 128);
        static const int kChannels[8] = {0, 1, 2, 3, 4, 5, 6, 8};
        mDescription = "AAC " + std::to_string(kAacSampleRates[mSampleIndex]) + " Hz " +
                       std::to_string(kChannels[mChannelConfig]) + " ch (object type " + std::to_string(mObjectType) +
                       ")";
        return true;
    }

    HRESULT CreateTrack(IManager* manager, uint32_t maxQueued, tarpon::ComPtr<IServerMediaSubsession>& track) override {
        return manager->CreateServerAACSubsession(maxQueued, USHORT(mObjectType), USHORT(mSampleIndex),
            USHORT(mChannelConfig), kLibraryInitialPort, mKbps, track.Receive());
    }

    HRESULT Feed(IServerMediaSubsession* track, const AVPacket& packet, int64_t pts) override {
        // The RTP payload format carries raw access units: FFmpeg's filter
        // cuts an ADTS header off and passes raw units on as they are.
        return FeedFiltered(mToRaw, track, packet, pts);
    }

private:
    BitstreamFilter mToRaw;
    int mObjectType = 0;
    int mSampleIndex = 0;
    int mChannelConfig = 0;
    ULONG mKbps = 0;
};

// ---------------------------------------------------------------- 16-bit PCM

class L16Feeder : public TrackFeeder {
public:
    bool Configure(const AVStream* stream, unsigned trackIndex, std::string& reason) {
        const AVCodecParameters* par = stream->codecpar;
        mLittleEndian = par->codec_id == AV_CODEC_ID_PCM_S16LE;
        mRate = par->sample_rate;
        mChannels = par->ch_layout.nb_channels;
        if (mRate <= 0 || mChannels <= 0) {
            reason = "its sample rate or channel count is unknown";
            return false;
        }
        mFrameBytes = size_t(mChannels) * 2;
        if (mFrameBytes > kMaxL16FrameBytes) {
            reason = std::to_string(mChannels) + " channels of L16 do not fit one RTP packet";
            return false;
        }
        const size_t byDuration = size_t(mRate) * kMaxL16FrameMs / 1000;
        mSamplesPerFrame = std::max<size_t>(1, std::min(byDuration, kMaxL16FrameBytes / mFrameBytes));
        // RFC 3551 gives L16 at 44100 Hz static payload types; anything else
        // takes a dynamic one, distinct per track.
        if (mRate == 44100 && mChannels == 2)
            mPayloadType = 10;
        else if (mRate == 44100 && mChannels == 1)
            mPayloadType = 11;
        else
            mPayloadType = BYTE(96 + std::min(trackIndex, 31u));
        mKbps = ULONG(int64_t(mRate) * mChannels * 16 / 1000 + 1);
        mDescription = "L16 " + std::to_string(mRate) + " Hz " + std::to_string(mChannels) + " ch" +
                       (mLittleEndian ? " (from little-endian PCM)" : "");
        return true;
    }

    HRESULT CreateTrack(IManager* manager, uint32_t maxQueued, tarpon::ComPtr<IServerMediaSubsession>& track) override {
        HostString name("L16");
        // L16 is big-endian on the wire; the library swaps little-endian input.
        return manager->CreateServerAudioSubsession(maxQueued, mPayloadType, ULONG(mRate), name.Get(), ULONG(mChannels),
            kLibraryInitialPort, mKbps, mLittleEndian ? 1 : 0, track.Receive());
    }

    HRESULT Feed(IServerMediaSubsession* track, const AVPacket& packet, int64_t pts) override {
        const size_t whole = size_t(packet.size) / mFrameBytes * mFrameBytes;
        if (whole != size_t(packet.size)) ++mPacketsMalformed;
        const size_t chunkBytes = mSamplesPerFrame * mFrameBytes;
        HRESULT result = S_OK;
        for (size_t offset = 0; offset < whole; offset += chunkBytes) {
            const size_t n = std::min(chunkBytes, whole - offset);
            const int64_t samples = int64_t(offset / mFrameBytes);
            const HRESULT hr = AddFrame(track, packet.data + offset, n, pts + samples * 10000000 / mRate);
            if (FAILED(hr) && SUCCEEDED(result)) result = hr;
        }
        return result;
    }

private:
    bool mLittleEndian = false;
    int mRate = 0;
    int mChannels = 0;
    size_t mFrameBytes = 0;
    size_t mSamplesPerFrame = 0;
    BYTE mPayloadType = 96;
    ULONG mKbps = 0;
};

}  // namespace

HRESULT TrackFeeder::AddFrame(IServerMediaSubsession* track, const uint8_t* data, size_t size, int64_t pts) {
    if (size == 0) return S_OK;
    if (size > std::numeric_limits<ULONG>::max()) return E_INVALIDARG;
    ++mFramesFed;
    return track->AddFrame(const_cast<BYTE*>(data), ULONG(size), nullptr, 0, pts);
}

HRESULT TrackFeeder::FeedFiltered(
    BitstreamFilter& filter, IServerMediaSubsession* track, const AVPacket& packet, int64_t pts) {
    HRESULT result = S_OK;
    const bool ok = filter.Filter(packet, [&](const AVPacket& unit) {
        const HRESULT hr = AddFrame(track, unit.data, size_t(unit.size), pts);
        if (FAILED(hr) && SUCCEEDED(result)) result = hr;
    });
    if (!ok) ++mPacketsMalformed;
    return result;
}

std::unique_ptr<TrackFeeder> TrackFeeder::ForStream(
    const AVStream* stream, unsigned trackIndex, std::string& skipReason) {
    const AVCodecParameters* par = stream->codecpar;
    const char* codec = avcodec_get_name(par->codec_id);
    if ((stream->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0) {
        skipReason = "it is an attached picture (cover art), not a stream";
        return nullptr;
    }
    switch (par->codec_id) {
        case AV_CODEC_ID_H264: {
            auto f = std::make_unique<NalUnitFeeder>();
            if (!f->Configure(stream, "h264_mp4toannexb", "H264", "H.264", skipReason)) return nullptr;
            return f;
        }
        case AV_CODEC_ID_HEVC: {
            auto f = std::make_unique<NalUnitFeeder>();
            if (!f->Configure(stream, "hevc_mp4toannexb", "H265", "H.265", skipReason)) return nullptr;
            return f;
        }
        case AV_CODEC_ID_MPEG4: {
            auto f = std::make_unique<Mpeg4Feeder>();
            if (!f->Configure(stream, skipReason)) return nullptr;
            return f;
        }
        case AV_CODEC_ID_AAC: {
            auto f = std::make_unique<AacFeeder>();
            if (!f->Configure(stream, skipReason)) return nullptr;
            return f;
        }
        case AV_CODEC_ID_PCM_S16LE:
        case AV_CODEC_ID_PCM_S16BE: {
            auto f = std::make_unique<L16Feeder>();
            if (!f->Configure(stream, trackIndex, skipReason)) return nullptr;
            return f;
        }
        default:
            break;
    }
    const char* kind = av_get_media_type_string(par->codec_type);
    if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
        skipReason = std::string("video codec '") + codec + "' is not served (only H.264, H.265 and MPEG-4 Visual are)";
    } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
        skipReason = std::string("audio codec '") + codec + "' is not served (only AAC and 16-bit PCM are)";
    } else {
        skipReason = std::string(kind != nullptr ? kind : "unknown") + " stream ('" + codec +
                     "'): only video and audio are served";
    }
    return nullptr;
}

}  // namespace tarpon_tools
