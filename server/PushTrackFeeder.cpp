// Feeding a republished track from the received frames of a pushed one.
#include "server/PushTrackFeeder.h"

#include <strings.h>
#include <sys/time.h>

#include <cstring>
#include <new>

#include "core/ComError.h"
#include "core/DebugPrintf.h"
#include "core/Loop.h"
#include "platform/Bstr.h"
#include "publishing/H264AccessUnitInspector.h"
#include "publishing/H265AccessUnitInspector.h"
#include "publishing/ServerMediaSubsessionImpl.h"
#include "receiving/MyMediaSink.h"

namespace tarpon {

namespace {

constexpr char kSourceFile[] = "PushTrackFeeder";
constexpr BYTE kStartCode[] = {0, 0, 0, 1};
// Frames held per published track; a second and more of 60 fps video in
// NAL units, as a host would choose for a live camera.
constexpr ULONG kQueuedFrames = 512;

std::vector<BYTE> HexBytes(const char* text) {
    std::vector<BYTE> bytes;
    if (text == nullptr) return bytes;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; text[i] != '\0' && text[i + 1] != '\0'; i += 2) {
        const int high = nibble(text[i]), low = nibble(text[i + 1]);
        if (high < 0 || low < 0) return std::vector<BYTE>();
        bytes.push_back(BYTE(high << 4 | low));
    }
    return bytes;
}

// H.264's NAL unit syntax; units are never empty.
namespace h264 {
using I = H264AccessUnitInspector;
I::Unit U(const BYTE* data, ULONG size) { return I::Unit{data, size}; }
int SetSlot(const BYTE* data, ULONG size) {
    const uint8_t type = I::Type(U(data, size));
    return type == I::kSps ? 0 : type == I::kPps ? 1 : -1;
}
bool IsSlice(const BYTE* data, ULONG size) { return I::IsSlice(I::Type(U(data, size))); }
bool Opens(const BYTE* data, ULONG size) {
    return I::OpensAccessUnit(I::Type(U(data, size))) || I::StartsPicture(U(data, size));
}
bool StartsClean(const BYTE* data, ULONG size) { return I::Type(U(data, size)) == I::kIdrSlice; }
}  // namespace h264

// H.265's; a unit shorter than its two header bytes is none of these.
namespace h265 {
using I = H265AccessUnitInspector;
int SetSlot(const BYTE* data, ULONG size) {
    if (size < 2) return -1;
    const uint8_t type = I::Type(data);
    return type == I::kVps ? 0 : type == I::kSps ? 1 : type == I::kPps ? 2 : -1;
}
bool IsSlice(const BYTE* data, ULONG size) { return size >= 2 && I::IsSlice(I::Type(data)); }
bool Opens(const BYTE* data, ULONG size) {
    if (size < 2) return false;
    const uint8_t type = I::Type(data);
    return I::IsParameterSet(type) || I::PrecedesPicture(type) || I::StartsPicture(data, size);
}
bool StartsClean(const BYTE* data, ULONG size) { return size >= 2 && I::IsIrap(I::Type(data)); }
}  // namespace h265

hyper Now100ns() {
    struct timeval now {};
    gettimeofday(&now, nullptr);
    return PresentationTime100ns(now);
}

}  // namespace

struct PushNalUnitSyntax {
    const char* name;  // the payload format name, the kind table's too
    // The fmtp parameters that announce the parameter sets, in slot order.
    const char* announced[kPushSetSlots];
    int (*setSlot)(const BYTE* data, ULONG size);  // -1: not a parameter set
    bool (*isSlice)(const BYTE* data, ULONG size);
    bool (*opensAccessUnit)(const BYTE* data, ULONG size);
    bool (*startsClean)(const BYTE* data, ULONG size);  // a slice of an IDR or IRAP picture
};

namespace {

const PushNalUnitSyntax kNalUnitSyntaxes[] = {
    {"H264", {"sprop-parameter-sets", nullptr, nullptr}, h264::SetSlot, h264::IsSlice, h264::Opens, h264::StartsClean},
    {"H265", {"sprop-vps", "sprop-sps", "sprop-pps"}, h265::SetSlot, h265::IsSlice, h265::Opens, h265::StartsClean},
};

}  // namespace

CPushTrackFeeder::CPushTrackFeeder(MediaSubsession& track, CPushClock& clock) : mTrack(track), mClock(clock) {
    const char* codec = track.codecName() != nullptr ? track.codecName() : "";
    const bool audio = track.mediumName() != nullptr && std::strcmp(track.mediumName(), "audio") == 0;
    for (const PushNalUnitSyntax& syntax : kNalUnitSyntaxes) {
        if (strcasecmp(codec, syntax.name) == 0) mNal = &syntax;
    }
    if (mNal != nullptr) {
        mKind = Kind::NalUnits;
    } else if (strcasecmp(codec, "MP4V-ES") == 0) {
        mKind = Kind::Mpeg4;
        mConfig = HexBytes(track.fmtp_config());
    } else if (strcasecmp(codec, "MPEG4-GENERIC") == 0 && audio) {
        const char* mode = track.attrVal_str("mode");
        mKind = mode != nullptr && strncasecmp(mode, "AAC", 3) == 0 ? Kind::Aac : Kind::None;
    } else if (audio && track.rtpTimestampFrequency() != 0) {
        mKind = Kind::Audio;
    }
    // Video pictures in NAL units or frames can be large; audio frames not.
    mBuffer.resize(mKind == Kind::NalUnits || mKind == Kind::Mpeg4 || !audio ? 2 * 1024 * 1024 : 64 * 1024);
    if (mNal == nullptr) return;
    for (const char* parameter : mNal->announced) {
        if (parameter == nullptr) continue;
        unsigned count = 0;
        SPropRecord* sets = parseSPropParameterSets(track.attrVal_str(parameter), count);
        for (unsigned i = 0; i < count; ++i) {
            const int slot = sets[i].sPropLength == 0 ? -1 : mNal->setSlot(sets[i].sPropBytes, sets[i].sPropLength);
            if (slot >= 0) mSets[slot].assign(sets[i].sPropBytes, sets[i].sPropBytes + sets[i].sPropLength);
        }
        delete[] sets;
    }
}

const char* CPushTrackFeeder::ServedKind() const {
    switch (mKind) {
        case Kind::NalUnits:
            return mNal->name;
        case Kind::Mpeg4:
            return "MP4V-ES";
        case Kind::Aac:
            return "AAC";
        case Kind::Audio:
            return mTrack.codecName();
        case Kind::None:
            break;
    }
    return "";
}

IServerMediaSubsession* CPushTrackFeeder::Publish(CLoop* loop, UsageEnvironment& environment) {
    if (mKind == Kind::None) {
        DebugPrintf("CPushTrackFeeder: %s/%s is not served again\n", mTrack.mediumName(), mTrack.codecName());
        return nullptr;
    }
    auto* track = new (std::nothrow) CServerMediaSubsession();
    CHECK_HR(track != nullptr ? S_OK : E_OUTOFMEMORY);
    ComPtr<IServerMediaSubsession> object(track);
    const ULONG frequency = mTrack.rtpTimestampFrequency();
    switch (mKind) {
        case Kind::NalUnits:
        case Kind::Mpeg4: {
            // The video kind the kind table has under this name.
            BSTR name = BstrFromNarrow(ServedKind());
            try {
                track->InitializeVideo(loop, environment, kQueuedFrames, mTrack.videoWidth(), mTrack.videoHeight(),
                    frequency != 0 ? frequency : 90000, name, 0, mTrack.bandwidth());
            } catch (...) {
                SysFreeString(name);
                throw;
            }
            SysFreeString(name);
            break;
        }
        case Kind::Aac: {
            const std::vector<BYTE> config = HexBytes(mTrack.fmtp_config());
            if (config.size() < 2) {
                DebugPrintf("CPushTrackFeeder: an AAC track without its configuration is not served again\n");
                return nullptr;
            }
            const USHORT objectType = config[0] >> 3;
            const USHORT frequencyIndex = USHORT((config[0] & 7) << 1 | config[1] >> 7);
            const USHORT channels = (config[1] >> 3) & 0xF;
            if (objectType == 31 || frequencyIndex > 12) {
                DebugPrintf("CPushTrackFeeder: an AAC configuration that is not served again\n");
                return nullptr;
            }
            track->InitializeAAC(
                loop, environment, kQueuedFrames, 0, mTrack.bandwidth(), objectType, frequencyIndex, channels);
            break;
        }
        case Kind::Audio: {
            BSTR name = BstrFromNarrow(mTrack.codecName());
            try {
                track->InitializeAudio(loop, environment, kQueuedFrames, mTrack.rtpPayloadFormat(), frequency, name,
                    mTrack.numChannels(), 0, mTrack.bandwidth(), 0);
            } catch (...) {
                SysFreeString(name);
                throw;
            }
            SysFreeString(name);
            break;
        }
        case Kind::None:
            break;
    }
    mPublished = object;
    return object.Detach();
}

BYTE* CPushTrackFeeder::Buffer(ULONG* size) {
    *size = ULONG(mBuffer.size());
    return mBuffer.data();
}

void CPushTrackFeeder::OnFrame(
    const BYTE* data, ULONG size, ULONG truncated, const struct timeval& presentationTime, bool marker) {
    if (!mPublished) return;
    // A NAL unit that goes on with the access unit gathered so far belongs
    // to the same picture, whatever time it comes with.
    const bool continues =
        mKind == Kind::NalUnits && size > 0 && !mAccessUnit.empty() && !(OpensAccessUnit(data, size) && mUnitHasSlice);
    const hyper pts = PlaceOnClock(PresentationTime100ns(presentationTime), continues);
    if (mKind == Kind::NalUnits) {
        if (truncated != 0) mUnitBroken = true;
        OnNalUnit(data, size, pts, marker);
        return;
    }
    // A cut frame would reach every viewer broken: dropped instead.
    if (truncated != 0 || size == 0) return;
    hyper time = pts;
    if (mKind == Kind::Aac && mTrack.rtpTimestampFrequency() != 0) {
        // The frames of one packet all come with the packet's time; each
        // is 1024 samples after the one before it.
        const hyper duration = hyper(1024) * 10000000 / mTrack.rtpTimestampFrequency();
        if (mLastTime != 0 && time < mLastTime + duration / 2) time = mLastTime + duration;
        mLastTime = time;
    }
    if (mKind == Kind::Mpeg4 && !mConfigSent && !mConfig.empty()) {
        mConfigSent = true;
        // Unless the frame brings its own headers (a VOS or VOL start code).
        const bool hasHeaders = size >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 1 &&
                                (data[3] == 0xB0 || (data[3] >= 0x20 && data[3] <= 0x2F));
        if (!hasHeaders) {
            std::vector<BYTE> frame(mConfig);
            frame.insert(frame.end(), data, data + size);
            Feed(frame.data(), frame.size(), time);
            return;
        }
    }
    Feed(data, size, time);
}

bool CPushTrackFeeder::OpensAccessUnit(const BYTE* data, ULONG size) const { return mNal->opensAccessUnit(data, size); }

hyper CPushTrackFeeder::PlaceOnClock(hyper received, bool sameFrame) {
    RTPSource* rtp = mTrack.rtpSource();
    if (rtp == nullptr) return received;
    const bool synchronized = rtp->hasBeenSynchronizedUsingRTCP();
    if (synchronized && !mClock.set) {
        mClock.set = true;
        if (mHaveLast && !mLastSynchronized) {
            // This frame falls one step after the last one, by the step the
            // frames took before (the received times then follow the RTP
            // timestamps exactly).
            mClock.offset = mLastReceived + (sameFrame ? 0 : mLastStep) - received;
        }
    }
    if (mHaveLast && !synchronized && received > mLastReceived) mLastStep = received - mLastReceived;
    mHaveLast = true;
    mLastSynchronized = synchronized;
    mLastReceived = received;
    return synchronized ? received + mClock.offset : received;
}

void CPushTrackFeeder::OnNalUnit(const BYTE* data, ULONG size, hyper pts, bool marker) {
    // Units of one picture share its RTP time, but a sender report that
    // comes between their packets moves the times the library gives them by
    // microseconds: only a step of more than half a millisecond (no video
    // runs at 2000 pictures a second) starts another picture.
    const hyper kSamePicture = 5000;
    if (!mAccessUnit.empty() && (pts > mAccessUnitTime + kSamePicture || pts < mAccessUnitTime - kSamePicture)) {
        FlushAccessUnit();
    }
    if (size == 0) return;
    const bool slice = mNal->isSlice(data, size);
    // A unit that can only open an access unit ends the one that has its
    // picture already.
    if (OpensAccessUnit(data, size) && mUnitHasSlice) FlushAccessUnit();
    const int slot = mNal->setSlot(data, size);
    if (slot >= 0) {
        mSets[slot].assign(data, data + size);
        mUnitHasSet[slot] = true;
    }
    mUnitStartsClean = mUnitStartsClean || mNal->startsClean(data, size);
    mUnitHasSlice = mUnitHasSlice || slice;
    if (mAccessUnit.empty()) mAccessUnitTime = pts;
    mAccessUnit.insert(mAccessUnit.end(), kStartCode, kStartCode + sizeof kStartCode);
    mAccessUnit.insert(mAccessUnit.end(), data, data + size);
    // The marker comes with the packet, which may also carry the units in
    // front of the picture (an aggregation packet of SEI and slice): only a
    // slice ends the unit with it.
    if (marker && slice) FlushAccessUnit();
}

void CPushTrackFeeder::FlushAccessUnit() {
    if (!mAccessUnit.empty() && !mUnitBroken) {
        // The parameter sets go in front, where a viewer that starts at
        // this picture needs them, unless the unit brings every one it has.
        bool lacksSets = false, haveSets = false;
        for (size_t slot = 0; slot < kPushSetSlots; ++slot) {
            lacksSets = lacksSets || (!mSets[slot].empty() && !mUnitHasSet[slot]);
            haveSets = haveSets || !mSets[slot].empty();
        }
        if (mUnitStartsClean && lacksSets && haveSets) {
            std::vector<BYTE> unit;
            unit.reserve(mAccessUnit.size() + 1024);
            for (const std::vector<BYTE>& set : mSets) {
                if (set.empty()) continue;
                unit.insert(unit.end(), kStartCode, kStartCode + sizeof kStartCode);
                unit.insert(unit.end(), set.begin(), set.end());
            }
            unit.insert(unit.end(), mAccessUnit.begin(), mAccessUnit.end());
            Feed(unit.data(), unit.size(), mAccessUnitTime);
        } else {
            Feed(mAccessUnit.data(), mAccessUnit.size(), mAccessUnitTime);
        }
    }
    mAccessUnit.clear();
    mUnitStartsClean = mUnitBroken = mUnitHasSlice = false;
    for (bool& has : mUnitHasSet) has = false;
}

void CPushTrackFeeder::Feed(const BYTE* data, size_t size, hyper pts) {
    if (!mPublished || size > 0xFFFFFFFFu) return;
    // AddFrame takes a time relative to the call.
    const HRESULT hr = mPublished->AddFrame(const_cast<BYTE*>(data), ULONG(size), nullptr, 0, pts - Now100ns());
    if (FAILED(hr)) DebugPrintf("CPushTrackFeeder: a frame was not queued: hr=0x%x\n", unsigned(hr));
}

}  // namespace tarpon
