/*
 * Loads the PCM sound of a WAV file and plays it back as an endless loop. WavFile::read takes in
 * the whole file, walks its chunks, keeps what parseFormat makes of the format chunk, and at the
 * first data chunk either builds the object or refuses the file. What can't be used ends in fail,
 * which throws, so an object that read returns holds at least one sample frame. copyLooped relies
 * on that when it takes a position modulo the length.
 */
#include "platform/decklink/testsignal/WavFile.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>

namespace lumo::decklink {
namespace {

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
// The PCM sub-format of the extensible format, after its first two bytes (the format code).
constexpr std::array<std::uint8_t, 14> kSubFormatTail = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                         0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Doesn't return, which lets read end in a call to it with no return value after it.
[[noreturn]] void fail(const std::string& path, const std::string& problem) {
    throw WavFileError("\"" + path + "\" " + problem +
                       ". The audio file must be a 48 kHz 16-bit stereo PCM WAV file; "
                       "convert one with: ffmpeg -i INPUT -ar 48000 -ac 2 -c:a pcm_s16le "
                       "OUTPUT.wav");
}

// Puts the value together byte by byte, low byte first, so neither the host's byte order nor the
// pointer's alignment matters. The bytes 0x80 0xBB give 0xBB80, which is 48000.
std::uint16_t u16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

std::uint32_t u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

struct Format {
    std::uint16_t code = 0;
    std::uint16_t channels = 0;
    std::uint32_t sampleRate = 0;
    std::uint16_t blockAlign = 0;
    std::uint16_t bitsPerSample = 0;
    bool pcm = false;
};

// The caller must have checked that size bytes can be read at p; only the lengths the fields
// themselves need are tested here.
Format parseFormat(const std::string& path, const std::uint8_t* p, std::uint32_t size) {
    if (size < 16) {
        fail(path, "has a damaged format chunk");
    }
    Format format;
    format.code = u16(p);
    format.channels = u16(p + 2);
    format.sampleRate = u32(p + 4);
    format.blockAlign = u16(p + 12);
    format.bitsPerSample = u16(p + 14);
    format.pcm = format.code == kFormatPcm;
    // The sub-format fills bytes 24 to 39, two of format code and fourteen of tail, so a shorter
    // chunk can't be compared. Its pcm then stays false, and read refuses the file once it meets
    // the data.
    if (format.code == kFormatExtensible && size >= 40) {
        format.pcm = u16(p + 24) == kFormatPcm &&
                     std::equal(kSubFormatTail.begin(), kSubFormatTail.end(), p + 26);
    }
    return format;
}

} // namespace

WavFile::WavFile(std::string path, std::vector<std::int16_t> samples)
    : path_(std::move(path))
    , samples_(std::move(samples)) {}

WavFile WavFile::read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fail(path, std::string("cannot be opened (") + std::strerror(errno) + ")");
    }
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
    if (in.bad()) {
        fail(path, "cannot be read");
    }
    // The size test comes first because the comparisons read up to byte 11.
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
        std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
        fail(path, "is not a WAV file");
    }

    std::optional<Format> format;
    std::size_t pos = 12;
    while (pos + 8 <= bytes.size()) {
        const std::uint8_t* header = bytes.data() + pos;
        const std::uint32_t declared = u32(header + 4);
        // Can't wrap below zero, since the loop's condition has just shown that 8 bytes of header
        // are there.
        const std::size_t available = bytes.size() - pos - 8;
        const std::uint8_t* body = header + 8;
        if (std::memcmp(header, "fmt ", 4) == 0) {
            if (declared > available) {
                fail(path, "has a damaged format chunk");
            }
            format = parseFormat(path, body, declared);
        } else if (std::memcmp(header, "data", 4) == 0) {
            if (!format) {
                fail(path, "has its sound before its format chunk");
            }
            if (!format->pcm || format->bitsPerSample != kBitsPerSample ||
                format->channels != kChannels || format->sampleRate != kSampleRate ||
                format->blockAlign != kChannels * kBitsPerSample / 8) {
                fail(path,
                     "holds " + std::to_string(format->sampleRate) + " Hz, " +
                         std::to_string(format->channels) + "-channel, " +
                         std::to_string(format->bitsPerSample) + "-bit " +
                         (format->pcm ? "PCM" : "sound of format " + std::to_string(format->code)));
            }
            // A size past the end of the file: the whole frames that are there.
            const std::size_t frameBytes = format->blockAlign;
            // Dividing and multiplying again drops a frame that is cut off. With 4-byte frames, a
            // declared size of 0xFFFFFFFF and 4803 bytes available, usable is 4800: 1200 frames,
            // or 2400 samples.
            const std::size_t usable =
                std::min<std::size_t>(declared, available) / frameBytes * frameBytes;
            if (usable == 0) {
                fail(path, "holds no sound");
            }
            std::vector<std::int16_t> samples(usable / 2);
            for (std::size_t i = 0; i < samples.size(); ++i) {
                samples[i] = static_cast<std::int16_t>(u16(body + 2 * i));
            }
            return WavFile(path, std::move(samples));
        }
        // Chunks are padded to an even size.
        pos += 8 + static_cast<std::size_t>(declared) + (declared & 1u);
    }
    fail(path, format ? "holds no sound" : "has no format chunk");
}

// Copies in pieces that each end at the sound's end or at the last frame wanted. With a sound of
// 1000 frames, firstFrame 2900 and 300 frames, it takes 100 frames from position 900 and then 200
// from the start. A sound shorter than the request goes round several times.
void WavFile::copyLooped(std::uint64_t firstFrame, std::uint32_t frames, std::int16_t* out) const {
    const std::uint64_t length = sampleFrames();
    std::uint64_t at = firstFrame % length;
    while (frames > 0) {
        const auto piece = static_cast<std::uint32_t>(std::min<std::uint64_t>(frames, length - at));
        std::memcpy(out, samples_.data() + at * kChannels,
                    piece * kChannels * sizeof(std::int16_t));
        out += static_cast<std::size_t>(piece) * kChannels;
        frames -= piece;
        at = 0;
    }
}

} // namespace lumo::decklink
