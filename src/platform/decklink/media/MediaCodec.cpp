// Decoding and conversion: opening a stream's decoder (decoder thread or audio thread).
#include "platform/decklink/media/MediaCodec.h"

namespace lumo::decklink {

CodecContextPtr openDecoder(const AVCodecParameters& parameters, AVRational timeBase, bool live,
                            std::string& error) {
    const AVCodec* codec = avcodec_find_decoder(parameters.codec_id);
    if (codec == nullptr) {
        error = std::string("no decoder for ") + avcodec_get_name(parameters.codec_id);
        return nullptr;
    }
    CodecContextPtr context(avcodec_alloc_context3(codec));
    if (!context || avcodec_parameters_to_context(context.get(), &parameters) < 0) {
        error = ffmpegErrorText(AVERROR(ENOMEM));
        return nullptr;
    }
    context->pkt_timebase = timeBase;
    if (live) {
        // Frame threads hold frames back; slices do not.
        context->flags |= AV_CODEC_FLAG_LOW_DELAY;
        context->thread_type = FF_THREAD_SLICE;
    }
#if defined(__SANITIZE_THREAD__)
    // FFmpeg's worker threads hand frames over through atomics in a library ThreadSanitizer
    // does not see into; decoding on the decoder thread alone keeps the report about ours.
    context->thread_count = 1;
#else
    context->thread_count = parameters.codec_type == AVMEDIA_TYPE_VIDEO ? 0 : 1;
#endif
    const int result = avcodec_open2(context.get(), codec, nullptr);
    if (result < 0) {
        error = ffmpegErrorText(result);
        return nullptr;
    }
    return context;
}

} // namespace lumo::decklink
