// Decoding and conversion: the sound converter (see the header).
#include "platform/decklink/media/MediaAudioConverter.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace lumo::decklink {
namespace {
// Frames already in 48 kHz stereo S16 go out as a pointer into the frame itself; everything else
// runs through one libswresample context into a member buffer. The context is kept between calls
// because it holds samples back from one frame to the next, and it is rebuilt when the input's key
// changes. A failure gives an empty result and the next frame tries again.
constexpr int kRate = 48000;
}

MediaAudioConverter::~MediaAudioConverter() {
    swr_free(&context_);
}

bool MediaAudioConverter::isCaptureFormat(int sampleFormat, int sampleRate, int channels) {
    return sampleFormat == AV_SAMPLE_FMT_S16 && sampleRate == kRate && channels == 2;
}

MediaAudioConverter::Output MediaAudioConverter::convert(const AVFrame& frame) {
    if (frame.nb_samples <= 0) {
        return {};
    }
    if (isCaptureFormat(frame.format, frame.sample_rate, frame.ch_layout.nb_channels)) {
        // These samples belong to the frame, not to buffer_, so they last no longer than its data.
        return {reinterpret_cast<const std::int16_t*>(frame.data[0]),
                static_cast<std::size_t>(frame.nb_samples), 0};
    }
    // A layout outside native order gets mask 0, so two of them with equal channel counts share a
    // context.
    const Key key{frame.format, frame.sample_rate, frame.ch_layout.nb_channels,
                  frame.ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? frame.ch_layout.u.mask : 0};
    if (context_ == nullptr || !(key == key_)) {
        swr_free(&context_);
        AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
        AVChannelLayout input{};
        if (av_channel_layout_check(&frame.ch_layout) &&
            frame.ch_layout.order != AV_CHANNEL_ORDER_UNSPEC) {
            av_channel_layout_copy(&input, &frame.ch_layout);
        } else {
            av_channel_layout_default(&input, frame.ch_layout.nb_channels);
        }
        const int result = swr_alloc_set_opts2(&context_, &stereo, AV_SAMPLE_FMT_S16, kRate, &input,
                                               static_cast<AVSampleFormat>(frame.format),
                                               frame.sample_rate, 0, nullptr);
        av_channel_layout_uninit(&input);
        if (result < 0 || swr_init(context_) < 0) {
            // With context_ null the next frame builds it again, whatever key_ still holds.
            swr_free(&context_);
            return {};
        }
        key_ = key;
    }
    // Asked before swr_convert takes the frame; afterwards it would count this frame's own samples
    // too.
    const std::int64_t delay = swr_get_delay(context_, kRate);
    // An upper bound that includes what the resampler still holds: 1024 frames at 44.1 kHz alone
    // come to about 1115.
    const int capacity = swr_get_out_samples(context_, frame.nb_samples);
    if (capacity <= 0) {
        return {};
    }
    buffer_.resize(static_cast<std::size_t>(capacity) * 2);
    auto* out = reinterpret_cast<std::uint8_t*>(buffer_.data());
    const int produced =
        swr_convert(context_, &out, capacity, const_cast<const std::uint8_t**>(frame.extended_data),
                    frame.nb_samples);
    if (produced <= 0) {
        return {};
    }
    return {buffer_.data(), static_cast<std::size_t>(produced), delay};
}

} // namespace lumo::decklink
