// CH264VideoStreamDiscreteFramer: a pass-through framer between a viewer's
// CPushSource and the library's H.264 RTP sink, which accepts only sources of
// the library's H.264 framer class.  Each frame from the source is one NAL
// unit without start code and goes on unchanged; empty frames are skipped,
// nothing is parsed and no parameter sets are recorded here (the track keeps
// them).  The end of a picture is reported for the last NAL unit of an
// access unit that the host fed whole.
//
// Created by CServerMediaSubsession_H264::NewFramer for each viewer stream
// and closed by the library (closing it closes its source), on the loop
// thread.
//
// The class keeps its published name; the file is named for what it does, so
// that it is not taken for LIVE555's H264VideoStreamDiscreteFramer.hh (a
// different class, which this one does not derive from).
#pragma once

#include <liveMedia.hh>

namespace tarpon {

class CH264VideoStreamDiscreteFramer : public H264VideoStreamFramer {
public:
    // inputSource is handed over: the framer owns it and closes it.
    static CH264VideoStreamDiscreteFramer* createNew(UsageEnvironment& env, FramedSource* inputSource);

protected:
    CH264VideoStreamDiscreteFramer(UsageEnvironment& env, FramedSource* inputSource);
    ~CH264VideoStreamDiscreteFramer() override;

    void doGetNextFrame() override;

private:
    static void afterGettingFrame(void* clientData, unsigned frameSize, unsigned numTruncatedBytes,
        struct timeval presentationTime, unsigned durationInMicroseconds);
};

}  // namespace tarpon
