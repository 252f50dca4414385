/*
 * The overloads without a display pass in the process's own, and the rate-only form reads the
 * current resolution first, so every call ends in the four-argument findAndSetDisplayMode, where
 * modes are selected, logged and set.
 */
#include "video/ResHandling.h"

#include "base/RTAssert.h"
#include "base/stuff.h"
#include "platform/display/DisplayModes.h"

namespace lumo {

void setRefreshRate(unsigned rate) {
    setRefreshRate(rate, display::processDisplayModes());
}

void findAndSetDisplayMode(unsigned width, unsigned height, unsigned rate) {
    findAndSetDisplayMode(width, height, rate, display::processDisplayModes());
}

void setRefreshRate(unsigned rate, display::DisplayModeControl& display) {
    display::DisplayMode current;
    const bool known = display.currentMode(current);
    // The check stands before the size is read, since a failed query gives no resolution to search
    // for.
    RT_ASSERT("ResHandling", known,
              "EnumDisplaySettings(NULL, ENUM_CURRENT_SETTINGS, &current) == TRUE",
              "Could not determine current display mode.");
    // Only the resolution carries over; the current depth and rate play no part.
    findAndSetDisplayMode(current.width, current.height, rate, display);
}

void findAndSetDisplayMode(unsigned width, unsigned height, unsigned rate,
                           display::DisplayModeControl& display) {
    const display::ModeSelection selection =
        display::selectDisplayMode(display.modes(), width, height, rate);
    for (const display::DisplayMode& mode : selection.matches) {
        // Only the refresh rate and flags come from the mode. The size is the requested one and
        // the depth a literal 32, so the line is true only while selectDisplayMode matches both.
        logText(formatString("Found display mode:\n%5d x%5d @%4dHz, %2dbpp, %x\n",
                             static_cast<int>(width), static_cast<int>(height),
                             static_cast<int>(mode.refreshHz), 32, mode.flags));
    }
    if (selection.chosen) {
        display.setMode(*selection.chosen); // a refused change is not reported
    } else {
        warning("No suitable display mode found.");
    }
}

} // namespace lumo
