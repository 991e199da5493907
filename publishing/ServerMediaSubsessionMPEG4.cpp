// CServerMediaSubsession_MPEG4: an MPEG-4 Visual track's framer, sink and fmtp line.
#include "publishing/ServerMediaSubsessionMPEG4.h"

#include <cstdio>
#include <string>

#include "core/ComError.h"
#include "publishing/Mpeg4VisualInspector.h"
#include "publishing/MyMPEG4ESVideoRTPSink.h"

namespace tarpon {

CServerMediaSubsession_MPEG4::CServerMediaSubsession_MPEG4(UsageEnvironment& env, CServerMediaSubsession* owner,
    unsigned short portNum, unsigned estBitrate, unsigned width, unsigned height, unsigned timestampFrequency)
    : CVideoServerMediaSubsession(env, owner, portNum, estBitrate, width, height),
      mTimestampFrequency(timestampFrequency) {}

std::string CServerMediaSubsession_MPEG4::FmtpLine(
    unsigned char payloadType, const CVideoConfiguration::Snapshot& configuration) {
    if (configuration.header.empty()) return std::string();
    std::string line = "a=fmtp:" + std::to_string(payloadType) +
                       " profile-level-id=" + std::to_string(Mpeg4VisualInspector::ProfileLevel(configuration.header)) +
                       ";config=";
    for (uint8_t byte : configuration.header) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", byte);
        line += hex;
    }
    return line + "\r\n";
}

FramedSource* CServerMediaSubsession_MPEG4::NewFramer(FramedSource* source) {
    return MPEG4VideoStreamDiscreteFramer::createNew(envir(), source);
}

RTPSink* CServerMediaSubsession_MPEG4::NewSink(Groupsock* rtpGroupsock, unsigned char payloadType, FramedSource*) {
    return CMyMPEG4ESVideoRTPSink::createNew(envir(), rtpGroupsock, payloadType, mTimestampFrequency);
}

}  // namespace tarpon
