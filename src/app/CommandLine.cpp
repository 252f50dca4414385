#include "app/CommandLine.h"

#include "base/RTAssert.h"
#include "capture/CaptureModes.h"
#include "platform/decklink/v4l2/V4l2List.h"

#include <algorithm>
#include <string>
#include <string_view>

namespace lumo {
namespace {

// The first mode in table order whose name the argument contains, or null.
const CaptureMode* modeNamedIn(std::string_view argument) {
    for (const CaptureMode& mode : kCaptureModes) {
        if (argument.find(mode.commandLineName) != std::string_view::npos) {
            return &mode;
        }
    }
    return nullptr;
}

} // namespace

StartupSettings parseCommandLine(int argc, const char* const* argv) {
    StartupSettings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument(argv[i]);
        if (argument.starts_with("-mode=")) {
            const CaptureMode* mode = modeNamedIn(argument);
            if (mode == nullptr) {
                failAssertionWithHint("Lumo", __LINE__, "false", "Unknown capture mode.",
                                      captureModesHint());
            }
            settings.captureMode = mode->code;
            settings.frameWidth = mode->frameWidth;
            settings.frameHeight = mode->frameHeight;
            settings.frameRate = mode->frameRate;
        } else if (argument.starts_with("-disable-audio")) {
            settings.audioDisabled = true;
        } else {
            failAssertionWithHint("Lumo", __LINE__, "false",
                                  "Unknown argument: " + std::string(argument), kArgumentsHint);
        }
    }
    return settings;
}

bool helpRequested(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument(argv[i]);
        if (argument == "-h" || argument == "--help") {
            return true;
        }
    }
    return false;
}

bool listDevicesRequested(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "-list-devices") {
            return true;
        }
    }
    return false;
}

std::string captureDevicesText() {
    std::string text = "Capture devices:\n"
                       "  The built-in test signal\n"
                       "      LUMO_DEVICES=testsignal\n";
    const std::string cards = decklink::listV4l2Cards();
    text += cards.empty() ? "  No V4L2 capture card (no /dev/video node).\n" : cards;
    text += "A file, a stream or any other FFmpeg input: LUMO_DEVICES='media:PATH-OR-URL' "
            "(lumo --help).\n";
    return text;
}

std::string captureModesHint() {
    std::string hint = "Capture modes (the name is searched for, case-sensitive): ";
    for (const CaptureMode& mode : kCaptureModes) {
        hint.append(mode.commandLineName).append(&mode == &kCaptureModes.back() ? "." : ", ");
    }
    return hint;
}

std::string usageText() {
    std::string text = R"(Usage: lumo [-mode=NAME] [-disable-audio]
       lumo -list-devices
       lumo -h | --help

Shows the live picture and sound of a capture card with as little delay as possible.

Arguments:
  -mode=NAME      capture mode; the first of these names contained in the argument wins
                  (case-sensitive), the default is 720p5994:
)";
    for (const CaptureMode& mode : kCaptureModes) {
        std::string line = "                    ";
        line.append(mode.commandLineName);
        line.resize(std::max<std::size_t>(line.size() + 1, 32), ' ');
        line.append(mode.displayName).append("\n");
        text.append(line);
    }
    text.append(R"(  -disable-audio  capture no sound
  -list-devices   print the capture devices (V4L2 cards with their formats and sound) and
                  the LUMO_DEVICES line for each, and exit
  -h, --help      print this text and exit

Environment:
  LUMO_DEVICES    capture devices in order, separated by ';' ("testsignal" is the built-in
                  test signal, the default; empty: a driver with no device)
  LUMO_DRIVER     "absent": behave as if no capture driver were installed
  LUMO_PROBE_FILE append the statistics texts to this file ten times a second
  LUMO_TRACE      write the frame trace (each frame's way from capture to screen) to this file
  LUMO_SOUND_TRACE
                  write every sound push and device period with its time to this file
  LUMO_FRAME_LOOP "wait" (the default): sleep between frames; "spin": step back to back
  DISPLAY         the X display to open
  SDL_AUDIODRIVER SDL's sound driver (pulseaudio, pipewire, alsa, dummy, disk...)
  XDG_RUNTIME_DIR where the desktop settings of each display are recorded while Lumo runs
                  (lumo/ inside it; without it /tmp/lumo-<uid>)

Files, in the working directory:
  lumo.log        the log: everything Lumo prints, truncated at every start (when it cannot be
                  written, the log goes to standard output instead)
  error.log       the report of the latest failure, which also goes to standard error
  keys.ini, startup.ini
                  key bindings and startup commands
  captures/       screenshots (Lumo does not create the directory)
  shaders/, textures/, font.ttf
                  read-only data, taken from beside the program or from ../share/lumo when
                  the working directory has none

Lumo ends on a close request of its window, on SIGINT (Ctrl+C), SIGTERM, SIGHUP or SIGQUIT,
and when its X connection is lost: the capture stops, the screen-saver settings are put back,
exit code 0. A failed check ends it with its report and exit code 1.
)");
    return text;
}

} // namespace lumo
