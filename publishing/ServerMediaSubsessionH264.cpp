// CServerMediaSubsession_H264: an H.264 track's framer, sink and fmtp line.
#include "publishing/ServerMediaSubsessionH264.h"

#include <cstdio>
#include <string>

#include <Base64.hh>

#include "core/ComError.h"
#include "publishing/H264PassThroughFramer.h"
#include "publishing/MyH264VideoRTPSink.h"
#include "publishing/PushSource.h"

namespace tarpon {

CServerMediaSubsession_H264::CServerMediaSubsession_H264(UsageEnvironment& env, CServerMediaSubsession* owner,
    unsigned short portNum, unsigned estBitrate, unsigned width, unsigned height)
    : CVideoServerMediaSubsession(env, owner, portNum, estBitrate, width, height) {}

std::string CServerMediaSubsession_H264::FmtpLine(
    unsigned char payloadType, const CVideoConfiguration::Snapshot& sets) {
    // Mode 1 always: the sink sends large NAL units as FU-A fragments, which
    // mode 0 (what no fmtp line means) does not allow.
    std::string line = "a=fmtp:" + std::to_string(payloadType) + " packetization-mode=1";
    if (sets.sps.size() >= 4) {
        char level[8];
        std::snprintf(level, sizeof level, "%02X%02X%02X", sets.sps[1], sets.sps[2], sets.sps[3]);
        line += std::string(";profile-level-id=") + level;
    }
    if (!sets.sps.empty() && !sets.pps.empty()) {
        char* sps = base64Encode(reinterpret_cast<const char*>(sets.sps.data()), unsigned(sets.sps.size()));
        char* pps = base64Encode(reinterpret_cast<const char*>(sets.pps.data()), unsigned(sets.pps.size()));
        line += std::string(";sprop-parameter-sets=") + sps + "," + pps;
        delete[] sps;
        delete[] pps;
    }
    return line + "\r\n";
}

FramedSource* CServerMediaSubsession_H264::NewFramer(FramedSource* source) {
    return CH264VideoStreamDiscreteFramer::createNew(envir(), source);
}

RTPSink* CServerMediaSubsession_H264::NewSink(
    Groupsock* rtpGroupsock, unsigned char payloadType, FramedSource* inputSource) {
    // H.264 over RTP always runs at 90000 Hz.
    CMyH264VideoRTPSink* sink = CMyH264VideoRTPSink::createNew(envir(), rtpGroupsock, payloadType);
    // The viewer's source, behind the framer this subsession made for it,
    // sends through the sink once it has caught up.
    auto* framer = dynamic_cast<CH264VideoStreamDiscreteFramer*>(inputSource);
    auto* source = framer != nullptr ? dynamic_cast<CPushSource*>(framer->inputSource()) : nullptr;
    if (source != nullptr) source->ShareThrough(sink);
    return sink;
}

}  // namespace tarpon
