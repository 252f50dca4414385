// The sound of a WAV file, read whole into memory, for capture devices that play a file's sound
// instead of their own: 48 kHz, 16-bit, two-channel PCM only, which is what a capture card
// delivers, so that its samples pass on bit for bit (also a compressed bitstream carried in
// PCM words).
//
// Reads RIFF/WAVE files with a "fmt " chunk of format 1 (PCM) or of the extensible format with
// the PCM sub-format, and a "data" chunk; other chunks are skipped. A data chunk whose size runs
// past the end of the file (as written by a program that could not seek back) yields the whole
// sample frames that are there.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumo::decklink {

// Why a file could not be used. what() names the file, what is wrong and what to do about it.
class WavFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class WavFile {
public:
    static constexpr std::uint32_t kSampleRate = 48000;
    static constexpr std::uint16_t kChannels = 2;
    static constexpr std::uint16_t kBitsPerSample = 16;

    // Reads the file. Throws WavFileError when it cannot be read, is not a WAV file, is not
    // 48 kHz 16-bit stereo PCM, or holds no sample frame.
    static WavFile read(const std::string& path);

    const std::string& path() const { return path_; }
    // Interleaved samples, left first, in native byte order.
    const std::vector<std::int16_t>& samples() const { return samples_; }
    std::uint64_t sampleFrames() const { return samples_.size() / kChannels; }

    // Writes `frames` sample frames of the sound looped without end, starting at sample frame
    // `firstFrame` of that endless sound, to `out` (2 * frames samples). Never allocates.
    void copyLooped(std::uint64_t firstFrame, std::uint32_t frames, std::int16_t* out) const;

private:
    WavFile(std::string path, std::vector<std::int16_t> samples);

    std::string path_;
    std::vector<std::int16_t> samples_;
};

} // namespace lumo::decklink
