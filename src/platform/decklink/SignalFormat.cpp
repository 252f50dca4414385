/*
 * Turns frame numbers into times and audio sample counts with integer arithmetic, and picks modes
 * from the format table. Frame start, stream time and audio position all go through one scaling
 * helper, which reports any remainder so that each caller can choose its rounding: times round
 * down, audio counts round up. Results depend on the frame index alone, so rounding errors never
 * add up over a long run.
 */
#include "platform/decklink/SignalFormat.h"

#include <chrono>
#include <cmath>
#include <cstdlib>

namespace lumo::decklink {
namespace {

constexpr std::uint64_t kNanosecondsPerSecond = 1'000'000'000;

// k * factor / num for k = q*num + r as q*factor + r*factor/num: the product r*factor stays
// below num*factor, so nothing overflows for any frame index a run can reach. Returns the
// whole part and whether a remainder was left.
struct Quotient {
    std::uint64_t whole;
    bool inexact;
};

Quotient scaledByRate(std::uint64_t frameIndex, std::uint64_t factor, std::uint64_t numerator) {
    // At 59.94 Hz, frame 1 in nanoseconds has factor 1,001,000,000,000 and numerator 60,000: q is
    // 0, r is 1, and the result is 16,683,333 with a remainder.
    const std::uint64_t q = frameIndex / numerator;
    const std::uint64_t r = frameIndex % numerator;
    const std::uint64_t part = r * factor;
    return {q * factor + part / numerator, part % numerator != 0};
}

} // namespace

std::uint64_t frameStartNanoseconds(const SignalFormat& format, std::uint64_t frameIndex) {
    return scaledByRate(frameIndex, kNanosecondsPerSecond * format.rateDenominator,
                        format.rateNumerator)
        .whole;
}

HRESULT frameStreamTime(const SignalFormat& format, std::uint64_t frameIndex,
                        BMDTimeScale timeScale, BMDTimeValue* frameTime,
                        BMDTimeValue* frameDuration) {
    if (frameTime == nullptr || frameDuration == nullptr) {
        return E_POINTER;
    }
    if (timeScale <= 0) {
        return E_INVALIDARG;
    }
    // The check above keeps this cast from turning a negative scale into a huge factor. With scale
    // 180000 at 59.94 Hz, frame 2 starts at 6006 and lasts 3003.
    const auto factor = static_cast<std::uint64_t>(timeScale) * format.rateDenominator;
    *frameTime =
        static_cast<BMDTimeValue>(scaledByRate(frameIndex, factor, format.rateNumerator).whole);
    *frameDuration = static_cast<BMDTimeValue>(factor / format.rateNumerator);
    return S_OK;
}

std::uint64_t audioSampleFramesBefore(const SignalFormat& format, std::uint64_t frameIndex) {
    const Quotient q = scaledByRate(
        frameIndex, static_cast<std::uint64_t>(kAudioSampleRate) * format.rateDenominator,
        format.rateNumerator);
    // Rounding up needs the remainder flag: at 59.94 Hz, S(1) is 800.8 and becomes 801, while S(5)
    // is exactly 4004 and stays.
    return q.whole + (q.inexact ? 1 : 0);
}

std::uint32_t audioSampleFramesInFrame(const SignalFormat& format, std::uint64_t frameIndex) {
    return static_cast<std::uint32_t>(audioSampleFramesBefore(format, frameIndex + 1) -
                                      audioSampleFramesBefore(format, frameIndex));
}

std::uint32_t maxAudioSampleFramesPerFrame(const SignalFormat& format) {
    // S(k+1) - S(k) never exceeds ceil(48000 / rate), which is S(1).
    return static_cast<std::uint32_t>(audioSampleFramesBefore(format, 1));
}

bool madeOnlyAsSent(BMDDisplayMode mode) {
    // The answer rests on table position, so reordering entries changes it; a mode outside the
    // table gives false.
    for (std::size_t i = kClassicModeCount; i < kSignalFormats.size(); ++i) {
        if (kSignalFormats[i].mode == mode) {
            return true;
        }
    }
    return false;
}

BMDDisplayMode bestSignalMode(int width, int height, double hertz) {
    const SignalFormat* best = nullptr;
    const auto distance = [&](const SignalFormat& f) {
        return std::abs(f.height - height) * 10000L + std::abs(f.width - width);
    };
    for (const SignalFormat& format : kSignalFormats) {
        const double modeRate = static_cast<double>(format.rateNumerator) / format.rateDenominator;
        if (hertz <= 0 || std::abs(modeRate - hertz) > modeRate * 1e-4) {
            continue;
        }
        // A strict comparison keeps the earlier entry on a tie. For 1920x1200 at 60 Hz, 1080p
        // scores 1,200,000 and 1440p 2,400,640, so 1080p wins.
        if (best == nullptr || distance(format) < distance(*best)) {
            best = &format;
        }
    }
    return best != nullptr ? best->mode : 0;
}

std::int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace lumo::decklink
