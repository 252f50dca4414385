// The command line: which capture mode to open, and whether to capture audio.
#pragma once

#include "platform/decklink/DeckLinkAPI.h"

namespace lumo {

struct StartupSettings {
    decklink::BMDDisplayMode captureMode = decklink::bmdModeHD720p5994;
    int frameWidth = 1280;
    int frameHeight = 720;
    int frameRate = 59; // whole hertz; 59 stands for 59.94
    bool audioDisabled = false;
};

// Reads every argument after the program name (argv[0]) in turn:
// - one that begins with "-mode=" selects the first capture mode, in table order, whose
//   command-line name is contained anywhere in the whole argument (case-sensitive); a later
//   one overrides an earlier one. None contained: failed check "Unknown capture mode.";
// - otherwise one that begins with "-disable-audio" turns audio capture off;
// - anything else: failed check "Unknown argument: " followed by the argument.
// Failed checks are in module "Lumo" and raise RTAssertException.
StartupSettings parseCommandLine(int argc, const char* const* argv);

} // namespace lumo
