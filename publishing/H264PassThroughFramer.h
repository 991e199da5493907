// CH264VideoStreamDiscreteFramer: the pass-through framer between a viewer's
// CPushSource and the library's H.264 RTP sink (CNalUnitPassThroughFramer
// over the library's H264VideoStreamFramer, the class that sink accepts).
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

#include "publishing/NalUnitPassThroughFramer.h"

namespace tarpon {

class CH264VideoStreamDiscreteFramer : public CNalUnitPassThroughFramer<H264VideoStreamFramer> {
public:
    // source is handed over: the framer owns it and closes it.
    static CH264VideoStreamDiscreteFramer* createNew(UsageEnvironment& env, CPushSource* source) {
        return new CH264VideoStreamDiscreteFramer(env, source);
    }

protected:
    CH264VideoStreamDiscreteFramer(UsageEnvironment& env, CPushSource* source)
        : CNalUnitPassThroughFramer<H264VideoStreamFramer>(env, source) {}
    ~CH264VideoStreamDiscreteFramer() override = default;
};

}  // namespace tarpon
