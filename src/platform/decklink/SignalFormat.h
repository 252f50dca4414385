// The formats of the capture modes the devices produce: frame size, exact rate, and the timing of
// frames and of their sound (48 kHz, 16-bit, stereo) on a device's clock. Pure functions, used
// by every device and by the threads that pace frames; no state.
#pragma once

#include "platform/decklink/DeckLinkAPI.h"

#include <array>
#include <cstdint>

namespace lumo::decklink {

// The exact format of a mode: frames per second is rateNumerator / rateDenominator.
struct SignalFormat {
    BMDDisplayMode mode;
    int width;
    int height;
    std::uint32_t rateNumerator;
    std::uint32_t rateDenominator;
};

inline constexpr std::array<SignalFormat, 28> kSignalFormats{{
    {bmdModeHD720p60, 1280, 720, 60, 1},
    {bmdModeHD720p5994, 1280, 720, 60000, 1001},
    {bmdModeHD720p50, 1280, 720, 50, 1},
    {bmdModeHD1080p6000, 1920, 1080, 60, 1},
    {bmdModeHD1080p5994, 1920, 1080, 60000, 1001},
    {bmdModeHD1080p50, 1920, 1080, 50, 1},
    {bmdModeHD1080p30, 1920, 1080, 30, 1},
    {bmdModeHD1080p25, 1920, 1080, 25, 1},
    {bmdModePALp, 720, 576, 50, 1},
    {bmdModeNTSCp, 720, 480, 60000, 1001},
    {bmdMode1440p24, 2560, 1440, 24, 1},
    {bmdMode1440p25, 2560, 1440, 25, 1},
    {bmdMode1440p30, 2560, 1440, 30, 1},
    {bmdMode1440p50, 2560, 1440, 50, 1},
    {bmdMode1440p5994, 2560, 1440, 60000, 1001},
    {bmdMode1440p60, 2560, 1440, 60, 1},
    {bmdMode4K2160p24, 3840, 2160, 24, 1},
    {bmdMode4K2160p25, 3840, 2160, 25, 1},
    {bmdMode4K2160p30, 3840, 2160, 30, 1},
    {bmdMode4K2160p50, 3840, 2160, 50, 1},
    {bmdMode4K2160p5994, 3840, 2160, 60000, 1001},
    {bmdMode4K2160p60, 3840, 2160, 60, 1},
    {bmdModeHD720p100, 1280, 720, 100, 1},
    {bmdModeHD720p120, 1280, 720, 120, 1},
    {bmdModeHD720p144, 1280, 720, 144, 1},
    {bmdModeHD1080p100, 1920, 1080, 100, 1},
    {bmdModeHD1080p120, 1920, 1080, 120, 1},
    {bmdModeHD1080p144, 1920, 1080, 144, 1},
}};

// A time scale every mode's rate divides: frame k starts at tick k * (kModeTimeScale / rate)
// exactly (3003 ticks a frame at 59.94 Hz, 1,250 at 144 Hz).
inline constexpr std::int64_t kModeTimeScale = 180000;

// The first ten formats are the classic broadcast modes, which a device may make by converting
// what its source sends; the others are made only by a device whose source sends them as they
// are (converting a 1080p60 picture to 2160p, or repeating it at 144 Hz, shows nothing more
// and costs every frame).
inline constexpr std::size_t kClassicModeCount = 10;
bool madeOnlyAsSent(BMDDisplayMode mode);

// The mode that shows a source of this size and rate best: one of the same rate (within a part
// in 10^4), of the nearest size (the same height first); 0 when no mode has the rate.
BMDDisplayMode bestSignalMode(int width, int height, double hertz);

// The format of a mode, or null for a code outside the table.
constexpr const SignalFormat* findSignalFormat(BMDDisplayMode mode) {
    for (const SignalFormat& format : kSignalFormats) {
        if (format.mode == mode) {
            return &format;
        }
    }
    return nullptr;
}

// When frame k starts, in nanoseconds from the start of the signal: floor(k * 1e9 / rate),
// exact and free of overflow for centuries of frames.
std::uint64_t frameStartNanoseconds(const SignalFormat& format, std::uint64_t frameIndex);

// Frame k's stream time as a device's frame reports it (IDeckLinkVideoInputFrame::GetStreamTime):
// its start, floor(k * timeScale / rate), and its duration, floor(timeScale / rate), in ticks of
// timeScale per second. With a scale the rate divides (kModeTimeScale for every mode), start /
// duration is k exactly. E_INVALIDARG for a scale that is not positive, E_POINTER for a null
// out-parameter.
HRESULT frameStreamTime(const SignalFormat& format, std::uint64_t frameIndex,
                        BMDTimeScale timeScale, BMDTimeValue* frameTime,
                        BMDTimeValue* frameDuration);

// Nanoseconds on the steady clock (CLOCK_MONOTONIC, the clock of V4L2's buffer timestamps),
// the devices' time base.
std::int64_t steadyNowNs();

inline constexpr int kAudioSampleRate = 48000;
inline constexpr int kAudioChannels = 2;

// Sample frames in the audio of frames 0 .. k-1: S(k) = ceil(k * 48000 / rate), exactly. The
// audio of frame k is the sample frames S(k) .. S(k+1)-1 of the signal, so at 59.94 Hz the
// frames carry 801, 801, 801, 801, 800 sample frames, over and over.
std::uint64_t audioSampleFramesBefore(const SignalFormat& format, std::uint64_t frameIndex);
std::uint32_t audioSampleFramesInFrame(const SignalFormat& format, std::uint64_t frameIndex);
// The largest audio packet of the mode: a buffer this size holds any frame's audio.
std::uint32_t maxAudioSampleFramesPerFrame(const SignalFormat& format);

} // namespace lumo::decklink
