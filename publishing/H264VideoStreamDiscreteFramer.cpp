/*
 * Hands each frame of an input source on to the downstream reader unparsed, while remaining an
 * H264VideoStreamFramer by type. A read request goes straight to the input, and the completion
 * callback records the frame's details here before it signals the reader.
 */
#include "H264VideoStreamDiscreteFramer.h"

namespace tarpon {

CH264VideoStreamDiscreteFramer* CH264VideoStreamDiscreteFramer::createNew(UsageEnvironment& env,
                                                                          FramedSource* inputSource) {
    return new CH264VideoStreamDiscreteFramer(env, inputSource);
}

// Without a parser nothing here splits a byte stream or strips start codes, so the input must
// deliver one bare NAL unit per frame.
CH264VideoStreamDiscreteFramer::CH264VideoStreamDiscreteFramer(UsageEnvironment& env, FramedSource* inputSource)
    : H264VideoStreamFramer(env, inputSource, False /*createParser*/, False /*includeStartCodeInOutput*/,
                            False /*insertAccessUnitDelimiters*/) {}

CH264VideoStreamDiscreteFramer::~CH264VideoStreamDiscreteFramer() = default;

void CH264VideoStreamDiscreteFramer::doGetNextFrame() {
    // The input writes directly into the reader's buffer, so the bytes are not copied here.
    fInputSource->getNextFrame(fTo, fMaxSize, &CH264VideoStreamDiscreteFramer::afterGettingFrame, this,
                               &FramedSource::handleClosure, this);
}

void CH264VideoStreamDiscreteFramer::afterGettingFrame(void* clientData, unsigned frameSize,
                                                       unsigned numTruncatedBytes, struct timeval presentationTime,
                                                       unsigned durationInMicroseconds) {
    auto* self = static_cast<CH264VideoStreamDiscreteFramer*>(clientData);
    self->fFrameSize = frameSize;
    self->fNumTruncatedBytes = numTruncatedBytes;
    self->fPresentationTime = presentationTime;
    self->fDurationInMicroseconds = durationInMicroseconds;
    // The library's framer starts out as if a picture had just ended, which
    // would mark the first packet; no frame of ours ends a picture.
    self->fPictureEndMarker = False;
    // Must stay last: the reader's callback uses the fields set above and may request another
    // frame or close this framer.
    FramedSource::afterGetting(self);
}

}  // namespace tarpon
