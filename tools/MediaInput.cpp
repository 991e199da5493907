// MediaInput: tarpon-serve's input demuxed with libavformat, from a file or standard input, ending reads on a stop
// signal.
#include "MediaInput.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace tarpon_tools {

std::string AvErrorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(code, text, sizeof text);
    return text;
}

MediaInput::MediaInput(std::string name, const volatile sig_atomic_t* stop) : mName(std::move(name)), mStop(stop) {}

MediaInput::~MediaInput() { Close(); }

void MediaInput::Close() {
    avformat_close_input(&mFormat);
    if (mStdinIo != nullptr) {
        av_freep(&mStdinIo->buffer);
        avio_context_free(&mStdinIo);
    }
}

int MediaInput::InterruptCallback(void* opaque) {
    auto* self = static_cast<MediaInput*>(opaque);
    return *self->mStop != 0 ? 1 : 0;
}

// Standard input may stay silent for as long as its writer likes; waiting in
// short polls lets a stop request end the wait, which a plain read() would not
// do when the signal lands just before it.
int MediaInput::ReadStandardInput(void* opaque, uint8_t* buffer, int size) {
    auto* self = static_cast<MediaInput*>(opaque);
    for (;;) {
        if (*self->mStop != 0) return AVERROR_EXIT;
        pollfd p{STDIN_FILENO, POLLIN, 0};
        const int ready = poll(&p, 1, 100);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return AVERROR(errno);
        }
        if (ready == 0) continue;
        const ssize_t n = read(STDIN_FILENO, buffer, size_t(size));
        if (n > 0) return int(n);
        if (n == 0) return AVERROR_EOF;
        if (errno == EINTR || errno == EAGAIN) continue;
        return AVERROR(errno);
    }
}

bool MediaInput::Open(std::string& error) {
    Close();
    mFormat = avformat_alloc_context();
    if (mFormat == nullptr) {
        error = "out of memory";
        return false;
    }
    mFormat->interrupt_callback.callback = &MediaInput::InterruptCallback;
    mFormat->interrupt_callback.opaque = this;

    const char* url = mName.c_str();
    if (mName == "-") {
        constexpr int kBufferSize = 64 * 1024;
        auto* buffer = static_cast<uint8_t*>(av_malloc(kBufferSize));
        if (buffer != nullptr) {
            mStdinIo =
                avio_alloc_context(buffer, kBufferSize, 0, this, &MediaInput::ReadStandardInput, nullptr, nullptr);
        }
        if (mStdinIo == nullptr) {
            av_free(buffer);
            avformat_free_context(mFormat);
            mFormat = nullptr;
            error = "out of memory";
            return false;
        }
        mStdinIo->seekable = 0;
        mFormat->pb = mStdinIo;
        url = "pipe:";
    }

    // On failure avformat_open_input frees the context it was given.
    int rc = avformat_open_input(&mFormat, url, nullptr, nullptr);
    if (rc < 0) {
        mFormat = nullptr;
        error = "cannot open " + DisplayName() + ": " + AvErrorText(rc);
        if (rc == AVERROR(ENOENT))
            error += " (check the path)";
        else if (rc == AVERROR_INVALIDDATA)
            error += " (is it a media file FFmpeg can read?)";
        Close();
        return false;
    }
    rc = avformat_find_stream_info(mFormat, nullptr);
    if (rc < 0) {
        error = "cannot read the streams of " + DisplayName() + ": " + AvErrorText(rc);
        Close();
        return false;
    }
    return true;
}

int MediaInput::Read(AVPacket* packet) {
    if (*mStop != 0) return AVERROR_EXIT;
    return av_read_frame(mFormat, packet);
}

}  // namespace tarpon_tools
