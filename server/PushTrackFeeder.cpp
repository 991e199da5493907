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

hyper Now100ns() {
    struct timeval now {};
    gettimeofday(&now, nullptr);
    return PresentationTime100ns(now);
}

}  // namespace

CPushTrackFeeder::CPushTrackFeeder(MediaSubsession& track, CPushClock& clock) : mTrack(track), mClock(clock) {
    const char* codec = track.codecName() != nullptr ? track.codecName() : "";
    const bool audio = track.mediumName() != nullptr && std::strcmp(track.mediumName(), "audio") == 0;
    if (strcasecmp(codec, "H264") == 0) {
        mKind = Kind::H264;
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
    mBuffer.resize(mKind == Kind::H264 || mKind == Kind::Mpeg4 || !audio ? 2 * 1024 * 1024 : 64 * 1024);
    if (mKind == Kind::H264) {
        unsigned count = 0;
        SPropRecord* sets = parseSPropParameterSets(track.fmtp_spropparametersets(), count);
        for (unsigned i = 0; i < count; ++i) {
            if (sets[i].sPropLength == 0) continue;
            const BYTE type = sets[i].sPropBytes[0] & 0x1F;
            std::vector<BYTE> set(sets[i].sPropBytes, sets[i].sPropBytes + sets[i].sPropLength);
            if (type == 7) mSps = set;
            if (type == 8) mPps = set;
        }
        delete[] sets;
    }
}

const char* CPushTrackFeeder::ServedKind() const {
    switch (mKind) {
        case Kind::H264:
            return "H264";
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
        case Kind::H264:
        case Kind::Mpeg4: {
            BSTR name = BstrFromNarrow(mKind == Kind::H264 ? "H264" : "MP4V-ES");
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
        mKind == Kind::H264 && size > 0 && !mAccessUnit.empty() && !(OpensAccessUnit(data, size) && mUnitHasSlice);
    const hyper pts = PlaceOnClock(PresentationTime100ns(presentationTime), continues);
    if (mKind == Kind::H264) {
        if (truncated != 0) mUnitBroken = true;
        OnH264Unit(data, size, pts, marker);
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

bool CPushTrackFeeder::OpensAccessUnit(const BYTE* data, ULONG size) {
    const BYTE type = data[0] & 0x1F;
    const bool slice = type >= 1 && type <= 5;
    return type == 6 || type == 7 || type == 8 || type == 9 || (type >= 14 && type <= 18) ||
           (slice && size > 1 && (data[1] & 0x80) != 0);
}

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

void CPushTrackFeeder::OnH264Unit(const BYTE* data, ULONG size, hyper pts, bool marker) {
    // Units of one picture share its RTP time, but a sender report that
    // comes between their packets moves the times the library gives them by
    // microseconds: only a step of more than half a millisecond (no video
    // runs at 2000 pictures a second) starts another picture.
    const hyper kSamePicture = 5000;
    if (!mAccessUnit.empty() && (pts > mAccessUnitTime + kSamePicture || pts < mAccessUnitTime - kSamePicture)) {
        FlushAccessUnit();
    }
    if (size == 0) return;
    const BYTE type = data[0] & 0x1F;
    const bool slice = type >= 1 && type <= 5;
    // A unit that can only open an access unit ends the one that has its
    // picture already (H.264 7.4.1.2.3).
    if (OpensAccessUnit(data, size) && mUnitHasSlice) FlushAccessUnit();
    if (type == 7) {
        mSps.assign(data, data + size);
        mUnitHasSps = true;
    } else if (type == 8) {
        mPps.assign(data, data + size);
        mUnitHasPps = true;
    } else if (type == 5) {
        mUnitHasIdr = true;
    }
    mUnitHasSlice = mUnitHasSlice || slice;
    if (mAccessUnit.empty()) mAccessUnitTime = pts;
    mAccessUnit.insert(mAccessUnit.end(), kStartCode, kStartCode + sizeof kStartCode);
    mAccessUnit.insert(mAccessUnit.end(), data, data + size);
    // The marker comes with the packet, which may also carry the units in
    // front of the picture (a STAP-A of SEI and slice): only a slice ends
    // the unit with it.
    if (marker && slice) FlushAccessUnit();
}

void CPushTrackFeeder::FlushAccessUnit() {
    if (!mAccessUnit.empty() && !mUnitBroken) {
        if (mUnitHasIdr && (!mUnitHasSps || !mUnitHasPps) && !mSps.empty() && !mPps.empty()) {
            // The parameter sets go in front, where a viewer that starts at
            // this picture needs them.
            std::vector<BYTE> unit;
            unit.reserve(mAccessUnit.size() + mSps.size() + mPps.size() + 8);
            unit.insert(unit.end(), kStartCode, kStartCode + sizeof kStartCode);
            unit.insert(unit.end(), mSps.begin(), mSps.end());
            unit.insert(unit.end(), kStartCode, kStartCode + sizeof kStartCode);
            unit.insert(unit.end(), mPps.begin(), mPps.end());
            unit.insert(unit.end(), mAccessUnit.begin(), mAccessUnit.end());
            Feed(unit.data(), unit.size(), mAccessUnitTime);
        } else {
            Feed(mAccessUnit.data(), mAccessUnit.size(), mAccessUnitTime);
        }
    }
    mAccessUnit.clear();
    mUnitHasIdr = mUnitHasSps = mUnitHasPps = mUnitBroken = mUnitHasSlice = false;
}

void CPushTrackFeeder::Feed(const BYTE* data, size_t size, hyper pts) {
    if (!mPublished || size > 0xFFFFFFFFu) return;
    // AddFrame takes a time relative to the call.
    const HRESULT hr = mPublished->AddFrame(const_cast<BYTE*>(data), ULONG(size), nullptr, 0, pts - Now100ns());
    if (FAILED(hr)) DebugPrintf("CPushTrackFeeder: a frame was not queued: hr=0x%x\n", unsigned(hr));
}

}  // namespace tarpon
