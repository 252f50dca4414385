// The window the audio renderer holds a stream's buffered sound in, which is the sound's delay:
// a stream holding less than the fill level is filled with silence, in steps of a sixth of it,
// and the packets of a stream holding more than four thirds of it are trimmed. The default is
// the fill level of 3,000 sample frames, which gives 62.5 ms filled in steps of 10.4 ms and
// 83.3 ms trimmed above. A shorter window keeps these proportions, so that the rules keep their
// shape, but for the room above the fill: the device's head start over a new stream (up to two
// of its periods) does not shrink with the window, and a room smaller than it trims every short
// window once at its start (an audible skip).
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

namespace lumo {

class SoundBufferWindow {
public:
    static constexpr int kRate = 48000;
    static constexpr std::uint32_t kDefaultFillFrames = 3000;
    // The shortest and the longest window that may be asked for, as the fill level in ms.
    // Below 5 ms the silence steps come down to the device's own period; above 200 ms the
    // trim level with a packet on top would come near the 300 ms a stream of the output holds.
    static constexpr double kShortestMs = 5.0;
    static constexpr double kLongestMs = 200.0;

    // The default window.
    constexpr SoundBufferWindow() = default;

    // The window whose fill level is `ms` milliseconds, rounded to whole sample frames; none
    // outside kShortestMs..kLongestMs (or not a number).
    static std::optional<SoundBufferWindow> fromMilliseconds(double ms);

    constexpr std::uint32_t fillFrames() const { return fillFrames_; }
    // The device takes a new stream up to two of its periods after the stream's first push,
    // and the level keeps that head start for as long as the stream plays: the room above the
    // fill never goes below it, or every short window would trim once at its start. (The
    // default's room, a third of 62.5 ms, is far above it.)
    static constexpr std::uint32_t kDeviceHeadStartFrames = 2 * 256;
    constexpr std::uint32_t trimFrames() const {
        return std::max(fillFrames_ * 4 / 3, fillFrames_ + kDeviceHeadStartFrames);
    }
    constexpr std::uint32_t silenceStepFrames() const { return fillFrames_ / 6; }

    // Bytes of a stream of `wordsPerFrame` 16-bit words per sample frame.
    constexpr std::uint32_t fillBytes(std::uint32_t wordsPerFrame) const {
        return fillFrames() * 2 * wordsPerFrame;
    }
    constexpr std::uint32_t trimBytes(std::uint32_t wordsPerFrame) const {
        return trimFrames() * 2 * wordsPerFrame;
    }
    constexpr std::uint32_t silenceStepBytes(std::uint32_t wordsPerFrame) const {
        return silenceStepFrames() * 2 * wordsPerFrame;
    }

    double fillMs() const { return fillFrames_ * 1000.0 / kRate; }
    double trimMs() const { return trimFrames() * 1000.0 / kRate; }
    // "62.5-83.3 ms"
    std::string text() const;

    constexpr bool operator==(const SoundBufferWindow&) const = default;

    // The largest silence step any window takes, in sample frames.
    static constexpr std::uint32_t kLargestSilenceStepFrames =
        static_cast<std::uint32_t>(kLongestMs * kRate / 1000) / 6 + 1;

private:
    constexpr explicit SoundBufferWindow(std::uint32_t fillFrames)
        : fillFrames_(fillFrames) {}

    std::uint32_t fillFrames_ = kDefaultFillFrames;
};

} // namespace lumo
