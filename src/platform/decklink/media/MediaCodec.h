// Decoding and conversion: the decoders of a source's streams as the device opens them, and the
// loops that take sound out of a decoder onto the device's timeline. Used by the thread that
// decodes a source (the decoder thread, or the audio thread for a separate audio input).
#pragma once

#include "platform/decklink/media/MediaAdts.h"
#include "platform/decklink/media/MediaAudioConverter.h"
#include "platform/decklink/media/MediaClock.h"
#include "platform/decklink/media/MediaFFmpeg.h"

#include <string>

namespace lumo::decklink {

// A decoder for the stream, opened; null with the reason in error when there is none. A live
// source's video decoder uses slice threads only (frame threads hold frames back).
CodecContextPtr openDecoder(const AVCodecParameters& parameters, AVRational timeBase, bool live,
                            std::string& error);

// Converts every sound frame the decoder has ready; when wanted and its place is known, hands it
// to push(position in sample frames, samples, frames). A frame without a timestamp follows the
// one before it. A paced source's sound is placed on the
// device's time by its clock (once the clock's offset is known); a live source's stays at its
// own timestamps (its delivery is timed by LiveSoundTimer).
template <typename Push>
void receiveSound(AVCodecContext& decoder, AVFrame& frame, MediaAudioConverter& converter,
                  AVRational timeBase, SourceClock& clock, bool live, bool wanted, Push&& push) {
    while (avcodec_receive_frame(&decoder, &frame) >= 0) {
        const std::int64_t ts = frame.best_effort_timestamp != AV_NOPTS_VALUE
                                    ? frame.best_effort_timestamp
                                    : clock.nextSoundTs;
        if (ts != AV_NOPTS_VALUE && frame.sample_rate > 0) {
            clock.nextSoundTs =
                ts + av_rescale_q(frame.nb_samples, AVRational{1, frame.sample_rate}, timeBase);
        }
        const MediaAudioConverter::Output out = converter.convert(frame);
        if (out.frames > 0 && ts != AV_NOPTS_VALUE && (live || clock.offsetKnown) && wanted) {
            const std::int64_t sourceNs = toNs(ts, timeBase);
            clock.reached(sourceNs + av_rescale(frame.nb_samples, kNsPerSecond, frame.sample_rate));
            const std::int64_t placedNs = live ? sourceNs : sourceNs + clock.offsetNs;
            push(nsToSamples(placedNs) - out.delayFrames, out.samples, out.frames);
        }
        av_frame_unref(&frame);
    }
}

// The same stream as was (its codec, its size or layout when the new one states it, its global
// headers): a decoder opened for was can go on with now.
bool continuesStream(const AVCodecParameters* was, const AVCodecParameters& now);

// Whether a packet of sound begins as the codec's frames do (the sync words of AC-3 and E-AC-3,
// MPEG audio); true for a codec whose frames carry no such mark (AAC's ADTS headers are checked by
// the stream's own, see AdtsFrames). A multiplex whose sender switched codecs may go on calling
// the stream by its old one.
bool looksLikeCodec(AVCodecID codec, const std::uint8_t* data, int size);

// At the end of a pass: the decoder gives up what it holds to receive(), and starts afresh.
template <typename Receive>
void drainDecoder(AVCodecContext* decoder, Receive&& receive) {
    if (decoder != nullptr) {
        avcodec_send_packet(decoder, nullptr);
        receive();
        avcodec_flush_buffers(decoder);
    }
}

// The sound of one stream, decoded on the thread that reads it (a separate audio input, or a
// live source's own sound, which so never waits behind the decoding of its pictures): its
// decoder, the conversion to the capture format and, for a paced source, its clock.
class SoundDecoding {
public:
    SoundDecoding()
        : frame_(av_frame_alloc())
        , found_(av_packet_alloc()) {}

    // For the stream of a new opening; a live source that returns with the same stream keeps
    // its decoder. False with the reason when there is no decoder for it.
    bool open(const AVCodecParameters& parameters, AVRational timeBase, std::int64_t startNs,
              bool live, std::string& error);
    bool opened() const { return decoder_ != nullptr; }
    AVCodecID codec() const { return parameters_ ? parameters_->codec_id : AV_CODEC_ID_NONE; }

    // Decodes the packet and hands each piece of sound to push(position, samples, frames). True
    // when sound of the stream's codec came of it (a decoder that is given another codec's data
    // may take it without a word, and give nothing). Of AAC in ADTS frames, packets that are not
    // one of the stream's frames (its demultiplexer lost their bounds) are searched for them.
    template <typename Push>
    bool decode(const AVPacket& packet, Push&& push) {
        if (!decoder_ || packet.size <= 0) {
            return false;
        }
        const auto* data = packet.data;
        const auto size = static_cast<std::size_t>(packet.size);
        if (adts_.learnt() && !adts_.wholeFrame(data, size)) {
            return decodeFound(packet, push);
        }
        adts_.clear();
        if (!decodePacket(packet, push)) {
            return false;
        }
        if (codec() == AV_CODEC_ID_AAC && AdtsFrames::frameLength(data, size) == size) {
            if (!adts_.learnt()) {
                adts_.learn(data);
            }
            // A frame without a stamp follows the one before it.
            const std::int64_t pts = packet.pts != AV_NOPTS_VALUE ? packet.pts : nextPts_;
            nextPts_ = pts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE
                                             : pts + ticks(AdtsFrames::frameSamples(data), data);
        }
        return looksLikeCodec(codec(), data, packet.size);
    }
    // At the end of a pass of a file: what the decoder holds, then the next pass's clock.
    template <typename Push>
    void looped(Push&& push) {
        drainDecoder(decoder_.get(), [&] { receive(push); });
        clock_.looped();
    }

private:
    template <typename Push>
    void receive(Push&& push) {
        receiveSound(*decoder_, *frame_, converter_, timeBase_, clock_, live_, true, push);
    }
    template <typename Push>
    bool decodePacket(const AVPacket& packet, Push&& push) {
        if (avcodec_send_packet(decoder_.get(), &packet) < 0) {
            return false;
        }
        bool sound = false;
        receive([&](std::int64_t position, const std::int16_t* samples, std::size_t frames) {
            sound = true;
            push(position, samples, frames);
        });
        return sound;
    }
    // Sample frames of the ADTS frame whose header is given, in the stream's time base.
    std::int64_t ticks(std::int64_t samples, const std::uint8_t* header) const {
        return av_rescale_q(samples, AVRational{1, AdtsFrames::sampleRate(header)}, timeBase_);
    }
    // The whole frames found so far in the packets since the bounds were lost, each decoded on
    // its own at the time its place gives it.
    template <typename Push>
    bool decodeFound(const AVPacket& packet, Push&& push) {
        adts_.add(packet.data, static_cast<std::size_t>(packet.size),
                  packet.pts != AV_NOPTS_VALUE ? packet.pts : AdtsFrames::kNoTime);
        bool sound = false;
        AdtsFrames::Frame frame;
        while (adts_.next(frame)) {
            // A stamp of a packet the parser cut wrongly may be its own guess, behind the frames
            // it holds; the sound goes on from the last frame unless a stamp is ahead of it
            // (frames were lost), or a second or more behind (the timestamps started again).
            std::int64_t pts = frame.pts == AdtsFrames::kNoTime
                                   ? AV_NOPTS_VALUE
                                   : frame.pts + ticks(frame.offset, frame.data);
            if (nextPts_ != AV_NOPTS_VALUE) {
                const std::int64_t second = av_rescale_q(1, AVRational{1, 1}, timeBase_);
                pts = pts == AV_NOPTS_VALUE || (pts < nextPts_ && pts > nextPts_ - second)
                          ? nextPts_
                          : pts;
            }
            found_->data = const_cast<std::uint8_t*>(frame.data); // read, not written
            found_->size = static_cast<int>(frame.size);
            found_->pts = pts;
            found_->dts = pts;
            if (decodePacket(*found_, push)) {
                sound = true;
                nextPts_ = pts == AV_NOPTS_VALUE ? pts : pts + ticks(frame.samples, frame.data);
            }
        }
        found_->data = nullptr;
        found_->size = 0;
        return sound;
    }

    CodecContextPtr decoder_;
    CodecParametersPtr parameters_; // what the decoder was opened for
    MediaAudioConverter converter_;
    FramePtr frame_;
    PacketPtr found_; // a frame found by AdtsFrames, its bytes not owned
    AdtsFrames adts_;
    std::int64_t nextPts_ = AV_NOPTS_VALUE; // where the stream's next ADTS frame begins
    AVRational timeBase_{0, 1};
    SourceClock clock_;
    bool live_ = false;
};

} // namespace lumo::decklink
