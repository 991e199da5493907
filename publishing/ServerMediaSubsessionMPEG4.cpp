// CServerMediaSubsession_MPEG4: the MPEG-4 Visual track kind: its frame flags, framer, sink and fmtp line.
#include "publishing/ServerMediaSubsessionMPEG4.h"

#include <cstdio>
#include <string>

#include <liveMedia.hh>

#include "publishing/Mpeg4VisualInspector.h"
#include "publishing/MyMPEG4ESVideoRTPSink.h"
#include "publishing/PushSource.h"

namespace tarpon {

namespace {

std::unique_ptr<CTrackKind> MakeKind(const CTrackKind::VideoFormat& format) {
    return std::make_unique<CServerMediaSubsession_MPEG4>(format);
}

// The constructor runs during static initialisation, which ties the name to MakeKind without a
// call from other code.
const CTrackKind::VideoRegistration kRegistration("MP4V-ES", &MakeKind);

}  // namespace

// Queues the whole buffer as one unit, with any headers left in front of the frame. With 40 header
// bytes, a 40-byte buffer gets kParameterSet, while a 5000-byte buffer that goes on with a VOP
// does not.
HRESULT CServerMediaSubsession_MPEG4::QueueFrame(const uint8_t* bytes, size_t size, UnitQueue& queue) {
    uint8_t flags = 0;
    const std::vector<uint8_t> header = Mpeg4VisualInspector::Configuration(bytes, size);
    // A buffer without headers leaves the slot alone, so FmtpLine can still describe the stream
    // between headers.
    if (!header.empty()) mConfiguration.Set(kHeaderSlot, header.data(), header.size());
    // Headers fed alone, ahead of the VOP they configure, come with it.
    if (!header.empty() && header.size() == size) flags |= CQueuedFrame::kParameterSet;
    // Tested apart from the header check, so one buffer can carry both flags.
    if (Mpeg4VisualInspector::StartsDecoding(bytes, size)) flags |= CQueuedFrame::kStartsPicture;
    return queue.Queue(bytes, size, nullptr, 0, flags);
}

std::string CServerMediaSubsession_MPEG4::FmtpLine(
    unsigned char payloadType, const CVideoConfiguration::Snapshot& configuration) {
    const std::vector<uint8_t>& header = configuration.slots[kHeaderSlot];
    // With no header stored there is no profile or config to announce, and the empty string adds
    // no line.
    if (header.empty()) return std::string();
    std::string line = "a=fmtp:" + std::to_string(payloadType) +
                       " profile-level-id=" + std::to_string(Mpeg4VisualInspector::ProfileLevel(header)) + ";config=";
    for (uint8_t byte : header) {
        // Two digits and the terminating null. The zero padding keeps each byte two characters
        // wide: 10 becomes "0A", not "A".
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", byte);
        line += hex;
    }
    return line + "\r\n";
}

FramedSource* CServerMediaSubsession_MPEG4::NewFramer(UsageEnvironment& env, CPushSource* source) {
    return MPEG4VideoStreamDiscreteFramer::createNew(env, source);
}

RTPSink* CServerMediaSubsession_MPEG4::NewSink(
    UsageEnvironment& env, Groupsock* rtpGroupsock, unsigned char dynamicPayloadType) {
    return CMyMPEG4ESVideoRTPSink::createNew(env, rtpGroupsock, dynamicPayloadType, mFormat.timestampFrequency);
}

}  // namespace tarpon
