// BitstreamFilter: FFmpeg's bitstream filter API around one stream's packets.
#include "BitstreamFilter.h"

extern "C" {
#include <libavutil/error.h>
}

namespace tarpon_tools {

BitstreamFilter::~BitstreamFilter() {
    av_bsf_free(&mContext);
    av_packet_free(&mIn);
    av_packet_free(&mOut);
}

bool BitstreamFilter::Open(const char* name, const AVStream* stream, std::string& reason) {
    // Opening again replaces the earlier filter; av_bsf_free accepts null and sets the pointer to
    // null.
    av_bsf_free(&mContext);
    int rc = av_bsf_list_parse_str(name, &mContext);
    // The input parameters and time base must be in place before av_bsf_init, which reads them to
    // set the filter up.
    if (rc >= 0) rc = avcodec_parameters_copy(mContext->par_in, stream->codecpar);
    if (rc >= 0) {
        mContext->time_base_in = stream->time_base;
        rc = av_bsf_init(mContext);
    }
    // The two packets outlive a failed or repeated Open and are allocated only once.
    if (rc >= 0 && mIn == nullptr) mIn = av_packet_alloc();
    if (rc >= 0 && mOut == nullptr) mOut = av_packet_alloc();
    if (rc >= 0 && (mIn == nullptr || mOut == nullptr)) rc = AVERROR(ENOMEM);
    if (rc < 0) {
        char text[AV_ERROR_MAX_STRING_SIZE] = {0};
        av_strerror(rc, text, sizeof text);
        reason = std::string("FFmpeg's bitstream filter '") + name + "' cannot take it (" + text + ")";
        av_bsf_free(&mContext);
        return false;
    }
    return true;
}

bool BitstreamFilter::Filter(const AVPacket& packet, const std::function<void(const AVPacket&)>& out) {
    // The filter takes over a reference of its own.
    if (av_packet_ref(mIn, &packet) < 0) return false;
    if (av_bsf_send_packet(mContext, mIn) < 0) {
        // A refused packet still belongs to the caller of av_bsf_send_packet, so the reference
        // taken above has to be dropped here.
        av_packet_unref(mIn);
        return false;
    }
    bool ok = true;
    // One packet in can give none, one or several out. Reading until EAGAIN empties the filter,
    // which may otherwise refuse the next packet.
    for (;;) {
        const int rc = av_bsf_receive_packet(mContext, mOut);
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
        if (rc < 0) {
            ok = false;
            break;
        }
        out(*mOut);
        // The packet is reused for the next round, so out must take its own reference to any data
        // it wants to keep.
        av_packet_unref(mOut);
    }
    return ok;
}

}  // namespace tarpon_tools
