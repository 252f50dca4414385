/*
 * Turns the program's arguments into StartupSettings and builds the texts for help, the device
 * list and refused arguments. parseCommandLine walks the arguments from left to right, so a later
 * one overrides an earlier one, and hands mode names and millisecond values to two helpers that
 * report a miss by null or an empty optional. It treats -h, --help and -list-devices as unknown,
 * so helpRequested and listDevicesRequested have to be asked before it runs. The table
 * kCaptureModes feeds the mode search, the hint and the usage text, which keeps the three in step.
 */
#include "app/CommandLine.h"

#include "base/DataFiles.h"
#include "base/RTAssert.h"
#include "base/stuff.h"
#include "capture/CaptureModes.h"
#include "control/KeyBindings.h"
#include "control/KeyTable.h"
#include "platform/decklink/v4l2/V4l2List.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace lumo {
namespace {

// The first mode in table order whose name the argument contains, or null.
const CaptureMode* modeNamedIn(std::string_view argument) {
    // Table order decides between several matches. A name contained in another one must therefore
    // stand after the longer name, or the longer one could never be chosen.
    for (const CaptureMode& mode : kCaptureModes) {
        if (argument.find(mode.commandLineName) != std::string_view::npos) {
            return &mode;
        }
    }
    return nullptr;
}

// The window whose fill level the text gives in milliseconds: a decimal number and nothing
// else (no sign, no exponent, no hex, no "inf"), within the window's range.
std::optional<SoundBufferWindow> soundBufferIn(std::string_view text) {
    // The empty test has to come first, because front() and back() are undefined on an empty view.
    // Of the texts made of digits and points, "1.2.3" fails on the count, ".5" on its front and
    // "5." on its back, while "62.5" passes.
    if (text.empty() || text.size() > 16 ||
        !std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || c == '.'; }) ||
        std::count(text.begin(), text.end(), '.') > 1 || text.front() == '.' ||
        text.back() == '.') {
        return std::nullopt;
    }
    // strtod needs a terminating NUL, which a view into a longer argument does not promise, hence
    // the copy.
    const std::string number(text);
    // strtod sets errno on a range error but does not clear it on success, so a value left by an
    // earlier call would look like a failure here.
    errno = 0;
    char* end = nullptr;
    const double ms = std::strtod(number.c_str(), &end);
    // The end pointer must have reached the last character: a number followed by unread text is
    // refused, not cut short.
    if (errno != 0 || end != number.c_str() + number.size()) {
        return std::nullopt;
    }
    return SoundBufferWindow::fromMilliseconds(ms);
}

} // namespace

// Works on its own copy of the settings and replaces the four mode fields together, so that code,
// size and rate stay those of one table entry. It leaves autoMode alone; the caller sets that.
StartupSettings withMode(StartupSettings settings, const CaptureMode& mode) {
    settings.captureMode = mode.code;
    settings.frameWidth = mode.frameWidth;
    settings.frameHeight = mode.frameHeight;
    settings.frameRate = mode.frameRate;
    return settings;
}

StartupSettings parseCommandLine(int argc, const char* const* argv) {
    StartupSettings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument(argv[i]);
        if (argument.starts_with("-mode=")) {
            const CaptureMode* mode = modeNamedIn(argument);
            // The table is searched first and "auto" must match the whole argument, so
            // "-mode=auto" counts as automatic just when no table name is contained in it.
            if (mode == nullptr && argument == "-mode=auto") {
                // The device's source decides once the device is open; until then the
                // default stands.
                settings = withMode(settings, *findCaptureMode(kDefaultCaptureMode));
                // Set after withMode, which does not touch it. A later -mode=NAME clears it again,
                // so the last mode argument wins.
                settings.autoMode = true;
                continue;
            }
            if (mode == nullptr) {
                // This call must not return, since the code after it dereferences the null mode.
                failAssertionWithHint("Lumo", __LINE__, "false", "Unknown capture mode.",
                                      captureModesHint());
            }
            settings = withMode(settings, *mode);
            settings.autoMode = false;
        } else if (argument.starts_with("-disable-audio")) {
            // The test is for a prefix, so text after -disable-audio does not make the argument
            // unknown.
            settings.audioDisabled = true;
        } else if (argument.starts_with("-audio-buffer-ms=")) {
            // Nothing after the equals sign gives an empty text, which soundBufferIn refuses like
            // any other bad number.
            settings.soundBuffer =
                soundBufferIn(argument.substr(std::string_view("-audio-buffer-ms=").size()));
            if (!settings.soundBuffer) {
                failAssertionWithHint("Lumo", __LINE__, "false",
                                      "Invalid sound buffer: " + std::string(argument),
                                      soundBufferHint());
            }
        } else {
            failAssertionWithHint("Lumo", __LINE__, "false",
                                  "Unknown argument: " + std::string(argument), kArgumentsHint);
        }
    }
    return settings;
}

// Looks at every position after the program name and ignores the other arguments, so "-bogus -h"
// still asks for help and does not fail on the first word.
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
    // An empty list means no card was found, and a line saying so takes its place.
    text += cards.empty() ? "  No V4L2 capture card (no /dev/video node).\n" : cards;
    text += "A file, a stream or any other FFmpeg input: LUMO_DEVICES='media:PATH-OR-URL' "
            "(lumo --help).\n";
    return text;
}

std::string captureModesHint() {
    std::string hint = "Capture modes (the name is searched for, case-sensitive): ";
    for (const CaptureMode& mode : kCaptureModes) {
        hint.append(mode.commandLineName).append(", ");
    }
    // "auto" is no table entry; parseCommandLine handles it apart, so it is added by hand.
    return hint + "auto.";
}

std::string soundBufferHint() {
    // The limits come from the constants, whereas usageText spells its range out; a change of the
    // constants has to be repeated there.
    return formatString("The sound buffer is a number of milliseconds from %g to %g "
                        "(-audio-buffer-ms=30).",
                        SoundBufferWindow::kShortestMs, SoundBufferWindow::kLongestMs);
}

std::string usageText() {
    std::string text = R"(Usage: lumo [-mode=NAME] [-disable-audio] [-audio-buffer-ms=N]
       lumo -list-devices
       lumo -h | --help

Shows the live picture and sound of a capture card with as little delay as possible.

Arguments:
  -mode=NAME      capture mode; the first of these names contained in the argument wins
                  (case-sensitive), the default is 720p5994:
)";
    for (const CaptureMode& mode : kCaptureModes) {
        // The subheading goes before an entry marked asSentOnly whose predecessor is not, so such
        // entries should stand together in the table. The predecessor is read just for marked
        // entries, which requires the first entry to be unmarked.
        if (mode.asSentOnly && !kCaptureModes[&mode - kCaptureModes.data() - 1].asSentOnly) {
            text.append("                  and where the device's source sends them as they "
                        "are:\n");
        }
        std::string line = "                    ";
        line.append(mode.commandLineName);
        // Pads the name to column 32 but leaves at least one space: a line of 28 characters grows
        // to 32, one of 32 to 33.
        line.resize(std::max<std::size_t>(line.size() + 1, 32), ' ');
        line.append(mode.displayName).append("\n");
        text.append(line);
    }
    text.append(
        R"(  -mode=auto      the mode of what the device's source sends now (a card's signal, a
                  file's size and rate; the test signal's is 720p5994)
  -disable-audio  capture no sound
  -audio-buffer-ms=N
                  hold N ms of sound in the buffer (5 to 200, decimals allowed; the default
                  62.5 holds 62.5-83.3 ms): the sound plays that much later than it comes,
                  and a shorter buffer lets a busy machine interrupt it sooner
  -list-devices   print the capture devices (V4L2 cards with their formats and sound) and
                  the LUMO_DEVICES line for each, and exit
  -h, --help      print this text and exit

Environment:
  LUMO_DEVICES    capture devices in order, separated by ';' (empty: a driver with no
                  device); lumo -list-devices prints the line for each device here:
                    testsignal[:audio=WAV]      the built-in test signal (the default), with
                                                its tones or the sound of a WAV file
                    v4l2:NODE [audio=DEV|off]   a V4L2 capture card by its node (/dev/video0)
                                                or its name; its sound found beside it, or
                                                the ALSA capture device DEV
                    media:SOURCE [OPTION ...]   a file, a stream (udp://, srt://, rtsp://...)
                                                or a device FFmpeg reads (FORMAT:LOCATION);
                                                options loop=0|1, live=0|1, scan=..., audio=,
                                                NAME=VALUE for FFmpeg (see README.md)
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

@KEYS@
Lumo ends on a close request of its window, on SIGINT (Ctrl+C), SIGTERM, SIGHUP or SIGQUIT,
and when its X connection is lost: the capture stops, the screen-saver settings are put back,
exit code 0. A failed check ends it with its report and exit code 1.
)");
    // The keys as Lumo would bind them now: the working directory's keys.ini, else the
    // shipped one.
    const std::string keysPath = dataFilePath(KeyBindings::kKeysFile);
    std::ifstream keysIni(keysPath);
    std::string keys;
    if (keysIni) {
        keys = "Keys (" + keysPath + "; an action runs when its key is released):\n" +
               keyTableText(keyTable(keysIni), 2);
    } else {
        keys = "Keys: no keys.ini found (" + keysPath + "): no key is bound.\n";
    }
    // The 6 is the length of the marker @KEYS@. The marker must stay in the text above, because
    // replace throws std::out_of_range when find returns npos.
    text.replace(text.find("@KEYS@"), 6, keys);
    return text;
}

} // namespace lumo
