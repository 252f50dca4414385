// The capture modes Lumo knows: the card's display-mode code, its display name, the name the
// command line selects it by, and the frame size and whole-hertz rate handed to the presenter
// (59 stands for 59.94). The first ten are the classic broadcast modes, which a device may make
// by converting what its source sends; those after them (1440p and 2160p at 24 to 60 Hz, 720p
// and 1080p at 100 to 144 Hz) are made only by a device whose source sends them as they are:
// converting a 1080p60 picture to 2160p or repeating it at 144 Hz shows nothing more and
// costs every frame.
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
    // Made only from a source of this very size and rate, never by conversion.
    bool asSentOnly = false;
};

// In the order the command line searches them.
inline constexpr std::array<CaptureMode, 28> kCaptureModes{{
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
    {decklink::bmdMode1440p24, "1440p 24Hz", "1440p24", 2560, 1440, 24, true},
    {decklink::bmdMode1440p25, "1440p 25Hz", "1440p25", 2560, 1440, 25, true},
    {decklink::bmdMode1440p30, "1440p 30Hz", "1440p30", 2560, 1440, 30, true},
    {decklink::bmdMode1440p50, "1440p 50Hz", "1440p50", 2560, 1440, 50, true},
    {decklink::bmdMode1440p5994, "1440p 59.94Hz", "1440p5994", 2560, 1440, 59, true},
    {decklink::bmdMode1440p60, "1440p 60Hz", "1440p60", 2560, 1440, 60, true},
    {decklink::bmdMode4K2160p24, "2160p 24Hz", "2160p24", 3840, 2160, 24, true},
    {decklink::bmdMode4K2160p25, "2160p 25Hz", "2160p25", 3840, 2160, 25, true},
    {decklink::bmdMode4K2160p30, "2160p 30Hz", "2160p30", 3840, 2160, 30, true},
    {decklink::bmdMode4K2160p50, "2160p 50Hz", "2160p50", 3840, 2160, 50, true},
    {decklink::bmdMode4K2160p5994, "2160p 59.94Hz", "2160p5994", 3840, 2160, 59, true},
    {decklink::bmdMode4K2160p60, "2160p 60Hz", "2160p60", 3840, 2160, 60, true},
    {decklink::bmdModeHD720p100, "720p 100Hz", "720p100", 1280, 720, 100, true},
    {decklink::bmdModeHD720p120, "720p 120Hz", "720p120", 1280, 720, 120, true},
    {decklink::bmdModeHD720p144, "720p 144Hz", "720p144", 1280, 720, 144, true},
    {decklink::bmdModeHD1080p100, "1080p 100Hz", "1080p100", 1920, 1080, 100, true},
    {decklink::bmdModeHD1080p120, "1080p 120Hz", "1080p120", 1920, 1080, 120, true},
    {decklink::bmdModeHD1080p144, "1080p 144Hz", "1080p144", 1920, 1080, 144, true},
}};

// The mode -mode=auto stands for where the device cannot say what its source sends (the test
// signal's, and the default).
inline constexpr decklink::BMDDisplayMode kDefaultCaptureMode = decklink::bmdModeHD720p5994;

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
