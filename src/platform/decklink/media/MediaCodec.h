// Decoding and conversion: the decoders of a source's streams as the device opens them, and the
// loops that take sound out of a decoder onto the device's timeline. Used by the thread that
// decodes a source (the decoder thread, or the audio thread for a separate audio input).
#pragma once

#include "platform/decklink/media/MediaAudioConverter.h"
#include "platform/decklink/media/MediaClock.h"
#include "platform/decklink/media/MediaFFmpeg.h"

#include <string>

namespace lumo::decklink {

// A decoder for the stream, opened; null with the reason in error when there is none. A live
// source's video decoder uses slice threads only (frame threads hold frames back).
CodecContextPtr openDecoder(const AVCodecParameters& parameters, AVRational timeBase, bool live,
                            std::string& error);

// Converts every sound frame the decoder has ready; when wanted and its place on the device's
// time is known, hands it to push(position in sample frames, samples, frames).
template <typename Push>
void receiveSound(AVCodecContext& decoder, AVFrame& frame, MediaAudioConverter& converter,
                  AVRational timeBase, SourceClock& clock, bool wanted, Push&& push) {
    while (avcodec_receive_frame(&decoder, &frame) >= 0) {
        const std::int64_t ts = frame.best_effort_timestamp;
        const MediaAudioConverter::Output out = converter.convert(frame);
        if (out.frames > 0 && ts != AV_NOPTS_VALUE && clock.offsetKnown && wanted) {
            const std::int64_t sourceNs = toNs(ts, timeBase);
            clock.reached(sourceNs + av_rescale(frame.nb_samples, kNsPerSecond, frame.sample_rate));
            push(nsToSamples(sourceNs + clock.offsetNs) - out.delayFrames, out.samples, out.frames);
        }
        av_frame_unref(&frame);
    }
}

// At the end of a pass: the decoder gives up what it holds to receive(), and starts afresh.
template <typename Receive>
void drainDecoder(AVCodecContext* decoder, Receive&& receive) {
    if (decoder != nullptr) {
        avcodec_send_packet(decoder, nullptr);
        receive();
        avcodec_flush_buffers(decoder);
    }
}

} // namespace lumo::decklink
