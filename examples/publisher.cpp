// publisher: serves a live H.264 stream of generated pictures, encoded with
// libavcodec's H.264 encoder, at rtsp://127.0.0.1:PORT/live.
//
//   publisher [PORT [SECONDS]]      (defaults 8554, 10)
//   ffplay rtsp://127.0.0.1:8554/live
#include <chrono>
#include <cstdlib>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
}

#include "ExampleSupport.h"

// Encodes synthetic pictures in real time and hands them to a published track until the requested
// duration is over. The encoder is opened before the manager and server, so a missing codec ends
// the program before anything is served. Each pass of the main loop draws one picture, encodes it,
// splits the resulting packets into NAL units for the track, then sleeps until the next picture is
// due. The exit code is 2 for bad arguments and 1 for a failed set-up.
int main(int argc, char** argv) {
    const int port = argc > 1 ? std::atoi(argv[1]) : 8554;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
    // Text that is not a number becomes 0 in atoi, so these range tests reject it too.
    if (argc > 3 || port <= 0 || port > 65535 || seconds <= 0) {
        std::fprintf(stderr, "usage: publisher [PORT [SECONDS]]\n");
        return 2;
    }
    constexpr int kWidth = 320, kHeight = 240, kFps = 25;

    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_H264);
    if (codec == nullptr) {
        std::fprintf(stderr, "this FFmpeg has no H.264 encoder (install libavcodec with libx264)\n");
        return 1;
    }
    AVCodecContext* encoder = avcodec_alloc_context3(codec);
    encoder->width = kWidth;
    encoder->height = kHeight;
    // Timestamps count pictures: pts 25 is one second.
    encoder->time_base = {1, kFps};
    encoder->framerate = {kFps, 1};
    encoder->pix_fmt = AV_PIX_FMT_YUV420P;
    encoder->gop_size = kFps;  // a keyframe, with its parameter sets, every second
    // Without B-frames, packets leave the encoder in picture order.
    encoder->max_b_frames = 0;
    if (avcodec_open2(encoder, codec, nullptr) < 0) {
        std::fprintf(stderr, "cannot open the H.264 encoder\n");
        return 1;
    }

    tarpon::ComPtr<IManager> manager = example::StartManager();
    if (!manager) return 1;
    example::Publication pub;
    if (!example::PublishH264(manager.Get(), port, "live", "generated pictures", kWidth, kHeight, pub)) return 1;
    std::printf("rtsp://127.0.0.1:%d/live\n", port);
    std::fflush(stdout);

    AVFrame* picture = av_frame_alloc();
    picture->format = AV_PIX_FMT_YUV420P;
    picture->width = kWidth;
    picture->height = kHeight;
    av_frame_get_buffer(picture, 0);
    AVPacket* packet = av_packet_alloc();
    const auto start = std::chrono::steady_clock::now();
    for (int n = 0; n < seconds * kFps; ++n) {
        // A moving gradient, so every picture differs.
        av_frame_make_writable(picture);
        // Rows are linesize apart, which may exceed the width. Sums wrap at 256: x=319, y=239, n=0
        // gives 558, stored as 46.
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) picture->data[0][y * picture->linesize[0] + x] = uint8_t(x + y + n * 3);
        // The two chroma planes have half the width and height, 160x120 here.
        for (int p = 1; p < 3; ++p)
            for (int y = 0; y < kHeight / 2; ++y)
                for (int x = 0; x < kWidth / 2; ++x)
                    picture->data[p][y * picture->linesize[p] + x] = uint8_t(128 + p * n);
        picture->pts = n;
        if (avcodec_send_frame(encoder, picture) < 0) break;
        // One picture may yield no packet or several.
        while (avcodec_receive_packet(encoder, packet) == 0) {
            // One AddFrame per NAL unit; the frame is sent at once (pts 0).
            for (const example::NalUnit& unit : example::SplitAnnexB(packet->data, size_t(packet->size)))
                pub.track->AddFrame(const_cast<BYTE*>(unit.data), ULONG(unit.size), nullptr, 0, 0);
            // The units point into the packet's buffer, so it is released only after the last
            // AddFrame.
            av_packet_unref(packet);
        }
        // Deadlines count from start, so encoding time does not add up as drift: n=0 waits until
        // 40 ms, n=24 until 1000 ms.
        std::this_thread::sleep_until(start + std::chrono::milliseconds(1000 * (n + 1) / kFps));
    }
    av_packet_free(&packet);
    av_frame_free(&picture);
    avcodec_free_context(&encoder);
    return 0;
}
