#include "app/FrameLoop.h"

#include "base/RTAssert.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

namespace lumo {

namespace {
// The frame loop waits by default: the frame trace shows frame age at swap unchanged against
// spinning (p99 within 0.2 ms, or lower) on many cores and on two, and an idle Lumo then takes
// no CPU; see docs/performance.md. Spinning stays one variable away (LUMO_FRAME_LOOP=spin).
constexpr FrameLoopMode kDefaultMode = FrameLoopMode::Wait;
} // namespace

FrameLoopMode frameLoopModeFromEnvironment() {
    const char* value = std::getenv("LUMO_FRAME_LOOP");
    if (value == nullptr || *value == '\0') {
        return kDefaultMode;
    }
    std::string lower(value);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "wait") {
        return FrameLoopMode::Wait;
    }
    if (lower == "spin") {
        return FrameLoopMode::Spin;
    }
    warning("Unknown value \"" + std::string(value) + "\" of LUMO_FRAME_LOOP ignored; it is " +
            "\"wait\" or \"spin\". The frame loop " +
            (kDefaultMode == FrameLoopMode::Wait ? "waits" : "spins") + ".");
    return kDefaultMode;
}

const char* frameLoopModeName(FrameLoopMode mode) {
    return mode == FrameLoopMode::Wait ? "wait" : "spin";
}

} // namespace lumo
