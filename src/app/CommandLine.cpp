#include "app/CommandLine.h"

#include "base/RTAssert.h"
#include "capture/CaptureModes.h"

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
            RT_ASSERT("Lumo", mode != nullptr, "false", "Unknown capture mode.");
            settings.captureMode = mode->code;
            settings.frameWidth = mode->frameWidth;
            settings.frameHeight = mode->frameHeight;
            settings.frameRate = mode->frameRate;
        } else if (argument.starts_with("-disable-audio")) {
            settings.audioDisabled = true;
        } else {
            RT_ASSERT("Lumo", false, "false", "Unknown argument: " + std::string(argument));
        }
    }
    return settings;
}

} // namespace lumo
