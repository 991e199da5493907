// MediaInput: the demuxer that tarpon-serve reads its input with (FFmpeg's
// libavformat), for a file or for standard input.
//
// Created and used on the main thread.  Reads give up soon after the stop
// flag is set, also while standard input has nothing to offer, so a signal
// always ends a blocked read.
#pragma once

#include <csignal>
#include <memory>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

namespace tarpon_tools {

class MediaInput {
public:
    // stop is read from the reading thread; it is set by a signal handler.
    MediaInput(std::string name, const volatile sig_atomic_t* stop);
    ~MediaInput();
    MediaInput(const MediaInput&) = delete;
    MediaInput& operator=(const MediaInput&) = delete;

    // Opens the input and reads its stream information.  Returns false with a
    // message for the user when it cannot be read.  Open again after a
    // previous Open starts the input from its beginning.
    bool Open(std::string& error);

    AVFormatContext* Format() const { return mFormat; }
    // The name the user gave, "-" meaning standard input.
    const std::string& Name() const { return mName; }
    std::string DisplayName() const { return mName == "-" ? std::string("standard input") : "'" + mName + "'"; }

    // av_read_frame; AVERROR_EXIT once the stop flag is set.
    int Read(AVPacket* packet);

private:
    void Close();
    static int InterruptCallback(void* opaque);
    static int ReadStandardInput(void* opaque, uint8_t* buffer, int size);

    std::string mName;
    const volatile sig_atomic_t* mStop;
    AVFormatContext* mFormat = nullptr;
    AVIOContext* mStdinIo = nullptr;  // our own I/O context when reading standard input
};

// "Invalid data found when processing input" and the like, for an FFmpeg error code.
std::string AvErrorText(int code);

}  // namespace tarpon_tools
