// Decoding and conversion: opening a stream's decoder (decoder thread or audio thread).
#include "platform/decklink/media/MediaCodec.h"

#include <cstring>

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

bool continuesStream(const AVCodecParameters* was, const AVCodecParameters& now) {
    if (was == nullptr || was->codec_id != now.codec_id || was->codec_type != now.codec_type) {
        return false;
    }
    if (now.codec_type == AVMEDIA_TYPE_VIDEO && now.width > 0 &&
        (now.width != was->width || now.height != was->height)) {
        return false;
    }
    if (now.codec_type == AVMEDIA_TYPE_AUDIO && now.sample_rate > 0 &&
        (now.sample_rate != was->sample_rate ||
         now.ch_layout.nb_channels != was->ch_layout.nb_channels)) {
        return false;
    }
    return now.extradata_size == 0 ||
           (now.extradata_size == was->extradata_size &&
            std::memcmp(now.extradata, was->extradata,
                        static_cast<std::size_t>(now.extradata_size)) == 0);
}

bool looksLikeCodec(AVCodecID codec, const std::uint8_t* data, int size) {
    if (size < 2) {
        return true;
    }
    switch (codec) {
    case AV_CODEC_ID_AC3:
    case AV_CODEC_ID_EAC3:
        return data[0] == 0x0B && data[1] == 0x77;
    case AV_CODEC_ID_MP1:
    case AV_CODEC_ID_MP2:
    case AV_CODEC_ID_MP3:
        // Eleven bits of sync and a layer that is not 0.
        return data[0] == 0xFF && (data[1] & 0xE0) == 0xE0 && (data[1] & 0x06) != 0;
    default:
        return true;
    }
}

bool SoundDecoding::open(const AVCodecParameters& parameters, AVRational timeBase,
                         std::int64_t startNs, bool live, std::string& error) {
    live_ = live;
    timeBase_ = timeBase;
    clock_ = SourceClock();
    clock_.sourceStartNs = startNs;
    clock_.startPaced(); // only a paced source's sound is placed by it
    nextPts_ = AV_NOPTS_VALUE;
    if (decoder_ && live && continuesStream(parameters_.get(), parameters)) {
        adts_.clear(); // what was held belongs to the last opening
        return true;
    }
    adts_ = AdtsFrames();
    parameters_.reset(avcodec_parameters_alloc());
    if (parameters_) {
        avcodec_parameters_copy(parameters_.get(), &parameters);
    }
    decoder_ = openDecoder(parameters, timeBase, live, error);
    return decoder_ != nullptr;
}

} // namespace lumo::decklink
