/*
 * Supplies what the streaming library asks for on an MPEG-4 Visual track: a framed source, an RTP
 * sink and an extra SDP line. Source and sink are made anew on each call, while the SDP line comes
 * from the first sink passed in and is kept until destruction.
 */
#include "ServerMediaSubsession_MPEG4.h"

#include "MyMPEG4ESVideoRTPSink.h"

namespace tarpon {

CServerMediaSubsession_MPEG4::CServerMediaSubsession_MPEG4(UsageEnvironment& env, CServerMediaSubsession* owner,
                                                           unsigned short portNum, unsigned estBitrate,
                                                           unsigned width, unsigned height,
                                                           unsigned timestampFrequency)
    : CMyServerMediaSubsession(env, owner, portNum, estBitrate),
      mWidth(width),
      mHeight(height),
      mTimestampFrequency(timestampFrequency) {}

CServerMediaSubsession_MPEG4::~CServerMediaSubsession_MPEG4() { delete[] mAuxSDPLine; }

char const* CServerMediaSubsession_MPEG4::getAuxSDPLine(RTPSink* rtpSink, FramedSource*) {
    // Later calls return this same text whatever sink they pass; the buffer stays owned here, so
    // callers must not free it.
    if (mAuxSDPLine == nullptr) mAuxSDPLine = NewDimensionsSDPLine(mWidth, mHeight, rtpSink);
    return mAuxSDPLine;
}

FramedSource* CServerMediaSubsession_MPEG4::createNewStreamSource(unsigned clientSessionId,
                                                                  unsigned& estBitrate) {
    FramedSource* source = CMyServerMediaSubsession::createNewStreamSource(clientSessionId, estBitrate);
    // The discrete framer does not search a byte stream for frame boundaries, so the base source
    // must deliver separate units.
    return MPEG4VideoStreamDiscreteFramer::createNew(envir(), source);
}

RTPSink* CServerMediaSubsession_MPEG4::createNewRTPSink(Groupsock* rtpGroupsock,
                                                        unsigned char rtpPayloadTypeIfDynamic, FramedSource*) {
    return CMyMPEG4ESVideoRTPSink::createNew(envir(), rtpGroupsock, rtpPayloadTypeIfDynamic, mTimestampFrequency);
}

}  // namespace tarpon
