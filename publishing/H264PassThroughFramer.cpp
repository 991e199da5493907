// The pass-through framer between a viewer's push source and the H.264 RTP sink.
#include "publishing/H264PassThroughFramer.h"

#include "core/ComError.h"
#include "publishing/PushSource.h"

namespace tarpon {

CH264VideoStreamDiscreteFramer* CH264VideoStreamDiscreteFramer::createNew(
    UsageEnvironment& env, FramedSource* inputSource) {
    return new CH264VideoStreamDiscreteFramer(env, inputSource);
}

CH264VideoStreamDiscreteFramer::CH264VideoStreamDiscreteFramer(UsageEnvironment& env, FramedSource* inputSource)
    : H264VideoStreamFramer(env, inputSource, False /*createParser*/, False /*includeStartCodeInOutput*/,
          False /*insertAccessUnitDelimiters*/) {}

CH264VideoStreamDiscreteFramer::~CH264VideoStreamDiscreteFramer() = default;

void CH264VideoStreamDiscreteFramer::doGetNextFrame() {
    GuardVoid("CH264VideoStreamDiscreteFramer::doGetNextFrame", [&] {
        fInputSource->getNextFrame(fTo, fMaxSize, &CH264VideoStreamDiscreteFramer::afterGettingFrame, this,
            &FramedSource::handleClosure, this);
    });
}

void CH264VideoStreamDiscreteFramer::afterGettingFrame(void* clientData, unsigned frameSize, unsigned numTruncatedBytes,
    struct timeval presentationTime, unsigned durationInMicroseconds) {
    auto* self = static_cast<CH264VideoStreamDiscreteFramer*>(clientData);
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
    // The last NAL unit of an access unit the host fed whole ends its
    // picture, and its last packet is marked.  (The library's framer starts
    // out as if a picture had just ended, which would mark the first packet
    // of a bare NAL unit.)
    auto* source = dynamic_cast<CPushSource*>(self->fInputSource);
    self->fPictureEndMarker = source != nullptr && source->LastEndedAccessUnit() ? True : False;
    FramedSource::afterGetting(self);
}

}  // namespace tarpon
