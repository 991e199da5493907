// CNalUnitPassThroughFramer: a pass-through framer between a viewer's
// CPushSource and the library's H.264 or H.265 RTP sink, which accepts only
// sources of the library's framer class for its codec (LibraryFramer,
// H264VideoStreamFramer or H265VideoStreamFramer).  Each frame from the
// source is one NAL unit without start code and goes on unchanged; empty
// frames are skipped, nothing is parsed and no parameter sets are recorded
// here (the track's kind keeps them).  The end of a picture is reported, so
// that the sink marks the last packet, for the unit the kind queued as the
// end of an access unit.
//
// Made by the NAL unit kinds' NewFramer for each viewer stream and closed by
// the library (closing it closes its source), on the loop thread.
#pragma once

#include <liveMedia.hh>

#include "core/ComError.h"
#include "publishing/PushSource.h"

namespace tarpon {

template <class LibraryFramer>
class CNalUnitPassThroughFramer : public LibraryFramer {
protected:
    // source is handed over: the framer owns it and closes it.
    CNalUnitPassThroughFramer(UsageEnvironment& env, CPushSource* source)
        : LibraryFramer(env, source, False /*createParser*/, False /*includeStartCodeInOutput*/,
              False /*insertAccessUnitDelimiters*/),
          mSource(source) {}
    ~CNalUnitPassThroughFramer() override = default;

    void doGetNextFrame() override {
        GuardVoid("CNalUnitPassThroughFramer::doGetNextFrame", [&] {
            mSource->getNextFrame(this->fTo, this->fMaxSize, &CNalUnitPassThroughFramer::afterGettingFrame, this,
                &FramedSource::handleClosure, this);
        });
    }

private:
    static void afterGettingFrame(void* clientData, unsigned frameSize, unsigned numTruncatedBytes,
        struct timeval presentationTime, unsigned durationInMicroseconds) {
        auto* self = static_cast<CNalUnitPassThroughFramer*>(clientData);
        // An empty frame is no NAL unit: ask for the next one.  The source
        // delivers from a task of its own, so this does not nest.
        if (frameSize == 0 && numTruncatedBytes == 0) {
            self->doGetNextFrame();
            return;
        }
        self->fFrameSize = frameSize;
        self->fNumTruncatedBytes = numTruncatedBytes;
        self->fPresentationTime = presentationTime;
        self->fDurationInMicroseconds = durationInMicroseconds;
        // The library's framer starts out as if a picture had just ended,
        // which would mark the first packet of a bare NAL unit: the flag of
        // the unit delivered decides instead.
        self->fPictureEndMarker = self->mSource->LastEndedAccessUnit() ? True : False;
        FramedSource::afterGetting(self);
    }

    // Borrowed: the framer's input (fInputSource), which it owns.
    CPushSource* mSource;
};

}  // namespace tarpon
