/*
 * Checks and rounds a delay in milliseconds to whole sample frames, and prints a window's limits.
 */
#include "audio/SoundBufferWindow.h"

#include "base/stuff.h"

#include <cmath>

namespace lumo {

std::optional<SoundBufferWindow> SoundBufferWindow::fromMilliseconds(double ms) {
    // Negated so that NaN, which fails both comparisons, is refused too.
    if (!(ms >= kShortestMs && ms <= kLongestMs)) {
        return std::nullopt;
    }
    // 10.4 ms gives 499.2, hence 499 frames.
    return SoundBufferWindow(static_cast<std::uint32_t>(std::lround(ms * kRate / 1000.0)));
}

std::string SoundBufferWindow::text() const {
    return formatString("%.1f-%.1f ms", fillMs(), trimMs());
}

} // namespace lumo
