// Decoding and conversion (the thread that decodes the sound: the decoder, or the audio thread
// of a separate audio input). Turns decoded sound into the capture format: 48 kHz, 16-bit, stereo,
// interleaved. Sound that already is exactly that passes bit for bit, without libswresample, so
// that an IEC 61937 bitstream carried in it reaches the decoders intact; anything else is
// resampled, converted and mixed down (or up) to stereo by libswresample.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct AVFrame;
struct SwrContext;

namespace lumo::decklink {

class MediaAudioConverter {
public:
    MediaAudioConverter() = default;
    ~MediaAudioConverter();
    MediaAudioConverter(const MediaAudioConverter&) = delete;
    MediaAudioConverter& operator=(const MediaAudioConverter&) = delete;

    struct Output {
        const std::int16_t* samples = nullptr; // valid until the next call
        std::size_t frames = 0;
        // Sample frames by which the first output frame lies before the input's first frame
        // (the resampler's delay).
        std::int64_t delayFrames = 0;
    };
    // The frame's sound in the capture format; no frames when it cannot be converted.
    Output convert(const AVFrame& frame);

    static bool isCaptureFormat(int sampleFormat, int sampleRate, int channels);

private:
    struct Key {
        int format = -1, rate = 0, channels = 0;
        std::uint64_t layout = 0;
        bool operator==(const Key&) const = default;
    };
    SwrContext* context_ = nullptr;
    Key key_;
    std::vector<std::int16_t> buffer_;
};

} // namespace lumo::decklink
