// The command line: which capture mode to open, whether to capture audio, and the window of
// buffered sound.
#pragma once

#include "audio/SoundBufferWindow.h"
#include "capture/CaptureModes.h"
#include "platform/decklink/DeckLinkAPI.h"

#include <optional>
#include <string>

namespace lumo {

struct StartupSettings {
    decklink::BMDDisplayMode captureMode = decklink::bmdModeHD720p5994;
    int frameWidth = 1280;
    int frameHeight = 720;
    int frameRate = 59; // whole hertz; 59 stands for 59.94
    bool audioDisabled = false;
    // -mode=auto: the mode is the one the device's source sends (the fields above hold the
    // default until the device says).
    bool autoMode = false;
    // The sound buffer's window when the command line sets one (the renderer's default else).
    std::optional<SoundBufferWindow> soundBuffer;
};

// Reads every argument after the program name (argv[0]) in turn:
// - one that begins with "-mode=" selects the first capture mode, in table order, whose
//   command-line name is contained anywhere in the whole argument (case-sensitive); a later
//   one overrides an earlier one. None contained: "-mode=auto" exactly asks for the mode of
//   what the device's source sends (autoMode); anything else is the failed check "Unknown
//   capture mode.";
// - otherwise one that begins with "-disable-audio" turns audio capture off;
// - otherwise one that begins with "-audio-buffer-ms=" sets the sound buffer's fill level to
//   the decimal number of milliseconds after the '=' (the whole rest, "30" or "62.5"), which
//   must lie within SoundBufferWindow::kShortestMs..kLongestMs; a later one overrides an
//   earlier one. Anything else: failed check "Invalid sound buffer: " followed by the
//   argument;
// - anything else: failed check "Unknown argument: " followed by the argument.
// Failed checks are in module "Lumo" and raise RTAssertException; after each report, standard
// error gets one more line with the valid forms (kArgumentsHint) or the mode names
// (captureModesHint()).
StartupSettings parseCommandLine(int argc, const char* const* argv);

// The settings with the mode's code, frame size and rate.
StartupSettings withMode(StartupSettings settings, const CaptureMode& mode);

// Whether an argument asks for the usage text ("-h" or "--help"); the entry point looks before
// anything else happens.
bool helpRequested(int argc, const char* const* argv);

// Whether an argument asks for the list of capture devices ("-list-devices"); looked for, like
// the usage text, before anything else happens.
bool listDevicesRequested(int argc, const char* const* argv);

// The usage text: arguments, capture modes, environment variables, files, where the log goes.
std::string usageText();

// The capture devices this machine has, each with the LUMO_DEVICES line that selects it.
std::string captureDevicesText();

inline constexpr const char* kArgumentsHint =
    "Valid arguments: -mode=NAME, -disable-audio, -audio-buffer-ms=N, -list-devices, -h or "
    "--help (lumo --help lists the modes).";
// "The sound buffer is a number of milliseconds from 5 to 200 (-audio-buffer-ms=30)."
std::string soundBufferHint();
// "Capture modes (the name is searched for, case-sensitive): 720p60, ..., NTSC."
std::string captureModesHint();

} // namespace lumo
