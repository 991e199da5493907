// CPushTrackFeeder: reads one track of a pushed stream inside the server
// (a CFrameTap on its received track) and, when the push is republished,
// feeds the published track that serves it again: H.264 NAL units gathered
// into Annex B access units (a new presentation time, a unit that opens an
// access unit, or the marker bit on a slice ends one) with the announced parameter sets put before an IDR picture that
// lacks them, so that a late viewer starts clean; MPEG-4 Visual frames with
// the announced configuration before the first; AAC frames 1024 samples
// apart where a packet of several gave them one time; other audio as
// received.  Without a published track it only reads, so that a track the
// host does not play never stalls the pusher's connection.
//
// Created by the push session for each announced track; owned by it and
// dropped (after the tap is taken back) when the push ends.  Loop thread
// only, apart from AddFrame, which the published track takes on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <liveMedia.hh>
#include <tarpon/ComPtr.h>
#include <tarpon/Tarpon.h>

#include "receiving/FrameTap.h"

namespace tarpon {

class CLoop;

// The one time line of a republished push.  Received times follow our own
// clock until the pusher's first RTCP sender report, then the pusher's: the
// step between the two would send viewers back in time.  The step the first
// track to switch takes is measured (against the frame step before it) and
// taken off every track's later times, so the line runs on, and the tracks keep the
// relation the reports give them.  Shared by the feeders of one push.
struct CPushClock {
    bool set = false;
    hyper offset = 0;  // added to reported (synchronised) times
};

class CPushTrackFeeder : public CFrameTap {
public:
    // track: the received library track (borrowed; the push session's media
    // session owns it and outlives this feeder's use of it).  clock:
    // borrowed, the push session's, which outlives its feeders.
    CPushTrackFeeder(MediaSubsession& track, CPushClock& clock);

    // Makes the published track for the received one, if its kind can be
    // served; null otherwise (the reason is written as a line).  Hands one
    // reference over; the feeder keeps another and feeds it from now on.
    // Throws ComError when the track cannot be made.
    IServerMediaSubsession* Publish(CLoop* loop, UsageEnvironment& environment);
    // Stops feeding (the published stream is going).
    void Unpublish() { mPublished = ComPtr<IServerMediaSubsession>(); }

    // CFrameTap
    BYTE* Buffer(ULONG* size) override;
    void OnFrame(
        const BYTE* data, ULONG size, ULONG truncated, const struct timeval& presentationTime, bool marker) override;

    // The kind name used for the published track, or "" when the kind is
    // not served.  For the tools' and the host's lines.
    const char* ServedKind() const;

private:
    enum class Kind { None, H264, Mpeg4, Aac, Audio };
    void OnH264Unit(const BYTE* data, ULONG size, hyper pts, bool marker);
    void FlushAccessUnit();
    void Feed(const BYTE* data, size_t size, hyper pts);
    // The time on the push's time line for a received time; sameFrame: the
    // frame goes with the one before it (a further unit of one picture).
    hyper PlaceOnClock(hyper received, bool sameFrame);
    // Whether an H.264 NAL unit can only begin an access unit (7.4.1.2.3).
    static bool OpensAccessUnit(const BYTE* data, ULONG size);

    MediaSubsession& mTrack;  // borrowed, see the constructor
    CPushClock& mClock;       // borrowed, see the constructor
    bool mHaveLast = false, mLastSynchronized = false;
    hyper mLastReceived = 0;
    hyper mLastStep = 0;  // between the last two times before synchronisation
    Kind mKind = Kind::None;
    std::vector<BYTE> mBuffer;                  // a received frame, when the host does not play the track
    ComPtr<IServerMediaSubsession> mPublished;  // owns one reference; null while not republished

    // H.264: the access unit being gathered and the newest parameter sets.
    std::vector<BYTE> mAccessUnit;
    hyper mAccessUnitTime = 0;
    bool mUnitHasIdr = false, mUnitHasSps = false, mUnitHasPps = false, mUnitHasSlice = false;
    bool mUnitBroken = false;  // a truncated unit: the access unit is dropped
    std::vector<BYTE> mSps, mPps;
    // AAC: the time given to the last frame.
    hyper mLastTime = 0;
    // MPEG-4 Visual: the announced configuration, put before the first frame.
    std::vector<BYTE> mConfig;
    bool mConfigSent = false;
};

}  // namespace tarpon
