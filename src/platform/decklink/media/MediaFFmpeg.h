// Input and reader, and every stage after it: owners for the FFmpeg objects the media device uses,
// and FFmpeg's error text.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
}

#include <memory>
#include <string>

namespace lumo::decklink {

struct AVFormatContextCloser {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct AVCodecContextFreer {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct AVPacketFreer {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct AVFrameFreer {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct AVCodecParametersFreer {
    void operator()(AVCodecParameters* parameters) const { avcodec_parameters_free(&parameters); }
};

using FormatContextPtr = std::unique_ptr<AVFormatContext, AVFormatContextCloser>;
using CodecContextPtr = std::unique_ptr<AVCodecContext, AVCodecContextFreer>;
using PacketPtr = std::unique_ptr<AVPacket, AVPacketFreer>;
using FramePtr = std::unique_ptr<AVFrame, AVFrameFreer>;
using CodecParametersPtr = std::unique_ptr<AVCodecParameters, AVCodecParametersFreer>;

// FFmpeg's text for an error code ("Connection refused", "End of file"...).
std::string ffmpegErrorText(int error);

// Routes FFmpeg's own messages (errors only) into the log as "FFmpeg: ..." lines instead of
// standard error: at most a few a second, and each message once a minute (a broken stream
// repeats itself for as long as it lasts). Once per process; any thread.
void routeFFmpegMessagesToLog();

} // namespace lumo::decklink
