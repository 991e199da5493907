// CTrackKind: the defaults every kind starts from, and the table of video kinds by payload format name.
#include "publishing/TrackKind.h"

#include <cstring>
#include <vector>

#include <liveMedia.hh>

#include "publishing/PushSource.h"

namespace tarpon {

namespace {

struct VideoKindEntry {
    const char* name;  // a literal of the kind's source file
    CTrackKind::VideoFactory factory;
};

// Filled while the module loads (one thread), read-only afterwards.  A
// function's static, so that it exists before the first registration
// whatever the order of the source files.
std::vector<VideoKindEntry>& VideoKinds() {
    static std::vector<VideoKindEntry> kinds;
    return kinds;
}

}  // namespace

CTrackKind::VideoRegistration::VideoRegistration(const char* payloadFormatName, VideoFactory factory) {
    VideoKinds().push_back({payloadFormatName, factory});
}

std::unique_ptr<CTrackKind> CTrackKind::NewVideoKind(const char* payloadFormatName, const VideoFormat& format) {
    if (payloadFormatName == nullptr) return nullptr;
    for (const VideoKindEntry& entry : VideoKinds()) {
        if (std::strcmp(entry.name, payloadFormatName) == 0) return entry.factory(format);
    }
    return nullptr;
}

HRESULT CTrackKind::QueueBuffer(
    const uint8_t* data, size_t dataLen, const uint8_t* extra, size_t extraLen, UnitQueue& queue) {
    return queue.Queue(data, dataLen, extra, extraLen, 0);
}

std::string CTrackKind::AuxSdpLines(RTPSink* sink, uint64_t* generation) {
    *generation = DescriptionGeneration();
    char const* line = sink != nullptr ? sink->auxSDPLine() : nullptr;
    return line != nullptr ? line : "";
}

FramedSource* CTrackKind::NewFramer(UsageEnvironment&, CPushSource* source) { return source; }

}  // namespace tarpon
