// The ten capture modes Lumo knows: the card's display-mode code, its display name, the name
// the command line selects it by, and the frame size and whole-hertz rate handed to the
// presenter (59 stands for 59.94).
#pragma once

#include "platform/decklink/DeckLinkAPI.h"

#include <array>
#include <string_view>

namespace lumo {

struct CaptureMode {
    decklink::BMDDisplayMode code;
    std::string_view displayName;
    std::string_view commandLineName;
    int frameWidth;
    int frameHeight;
    int frameRate;
};

// In the order the command line searches them.
inline constexpr std::array<CaptureMode, 10> kCaptureModes{{
    {decklink::bmdModeHD720p60, "720p 60Hz", "720p60", 1280, 720, 60},
    {decklink::bmdModeHD720p5994, "720p 59.94Hz", "720p5994", 1280, 720, 59},
    {decklink::bmdModeHD720p50, "720p 50Hz", "720p50", 1280, 720, 50},
    {decklink::bmdModeHD1080p6000, "1080p 60Hz", "1080p60", 1920, 1080, 60},
    {decklink::bmdModeHD1080p5994, "1080p 59.94Hz", "1080p5994", 1920, 1080, 59},
    {decklink::bmdModeHD1080p50, "1080p 50Hz", "1080p50", 1920, 1080, 50},
    {decklink::bmdModeHD1080p30, "1080p 30Hz", "1080p30", 1920, 1080, 30},
    {decklink::bmdModeHD1080p25, "1080p 25Hz", "1080p25", 1920, 1080, 25},
    {decklink::bmdModePALp, "PAL progressive (720x576@50Hz)", "PAL", 720, 576, 50},
    {decklink::bmdModeNTSCp, "NTSC progressive (720x480@59.94Hz)", "NTSC", 720, 480, 59},
}};

// The mode with this code, or null.
constexpr const CaptureMode* findCaptureMode(decklink::BMDDisplayMode code) {
    for (const CaptureMode& mode : kCaptureModes) {
        if (mode.code == code) {
            return &mode;
        }
    }
    return nullptr;
}

// The display name of a code; "UNKNOWN MODE" for a code outside the table.
constexpr std::string_view displayModeName(decklink::BMDDisplayMode code) {
    const CaptureMode* mode = findCaptureMode(code);
    return mode != nullptr ? mode->displayName : std::string_view("UNKNOWN MODE");
}

} // namespace lumo
