/*
 * Serves an H.264 track as a library subsession, adding the codec's own steps to the base class.
 * For each client session the base makes the frame source, which is wrapped in a discrete framer
 * that feeds the H.264 RTP sink. The SDP text is built from the picture size on first request and
 * kept until the subsession is destroyed.
 */
#include "ServerMediaSubsession_H264.h"

#include "H264VideoStreamDiscreteFramer.h"
#include "MyH264VideoRTPSink.h"

namespace tarpon {

CServerMediaSubsession_H264::CServerMediaSubsession_H264(UsageEnvironment& env, CServerMediaSubsession* owner,
                                                         unsigned short portNum, unsigned estBitrate,
                                                         unsigned width, unsigned height,
                                                         unsigned timestampFrequency)
    : CMyServerMediaSubsession(env, owner, portNum, estBitrate),
      mWidth(width),
      mHeight(height),
      mTimestampFrequency(timestampFrequency) {}

CServerMediaSubsession_H264::~CServerMediaSubsession_H264() { delete[] mAuxSDPLine; }

char const* CServerMediaSubsession_H264::getAuxSDPLine(RTPSink* rtpSink, FramedSource*) {
    // Later calls get this same text whatever sink they pass. The object keeps ownership, so
    // callers must not free it.
    if (mAuxSDPLine == nullptr) mAuxSDPLine = NewDimensionsSDPLine(mWidth, mHeight, rtpSink);
    return mAuxSDPLine;
}

FramedSource* CServerMediaSubsession_H264::createNewStreamSource(unsigned clientSessionId, unsigned& estBitrate) {
    // estBitrate is passed on by reference, so any change to it comes from the base call.
    FramedSource* source = CMyServerMediaSubsession::createNewStreamSource(clientSessionId, estBitrate);
    return CH264VideoStreamDiscreteFramer::createNew(envir(), source);
}

RTPSink* CServerMediaSubsession_H264::createNewRTPSink(Groupsock* rtpGroupsock,
                                                       unsigned char rtpPayloadTypeIfDynamic, FramedSource*) {
    // H.264 over RTP always runs at 90000 Hz.
    return CMyH264VideoRTPSink::createNew(envir(), rtpGroupsock, rtpPayloadTypeIfDynamic);
}

}  // namespace tarpon
