// CVideoTrackKind: the joined frame and the SDP lines of the video track kinds.
#include "publishing/VideoTrackKind.h"

#include <vector>

#include <liveMedia.hh>

namespace tarpon {

HRESULT CVideoTrackKind::QueueBuffer(
    const uint8_t* data, size_t dataLen, const uint8_t* extra, size_t extraLen, UnitQueue& queue) {
    if (extraLen == 0) return QueueFrame(data, dataLen, queue);
    // The two parts are one frame; inspecting them needs them in one piece.
    std::vector<uint8_t> joined;
    joined.reserve(dataLen + extraLen);
    if (dataLen != 0) joined.insert(joined.end(), data, data + dataLen);
    joined.insert(joined.end(), extra, extra + extraLen);
    return QueueFrame(joined.data(), joined.size(), queue);
}

std::string CVideoTrackKind::AuxSdpLines(RTPSink* sink, uint64_t* generation) {
    const CVideoConfiguration::Snapshot configuration = mConfiguration.Get();
    *generation = configuration.generation;
    std::string text =
        "a=x-dimensions:" + std::to_string(int(mFormat.width)) + "," + std::to_string(int(mFormat.height)) + "\n";
    // The library passes the sink it built for the description.
    if (sink != nullptr) text += FmtpLine(sink->rtpPayloadType(), configuration);
    return text;
}

}  // namespace tarpon
