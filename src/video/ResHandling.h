// Setting the display's refresh rate to suit the capture mode.
//
// The display keeps its resolution; among its modes of that resolution, the last one (in
// enumeration order) whose refresh rate is a whole multiple of the frame rate is set. The
// desktop's mode is put back at exit by display::restoreDisplayMode().
//
// Main thread only.
#pragma once

namespace lumo {

namespace display {
class DisplayModeControl;
}

// Sets a display mode at the current resolution whose refresh rate is a whole multiple of rate
// (hertz, greater than 0). Not being able to read the current mode is a failed check of module
// "ResHandling"; finding no suitable mode is a warning line.
void setRefreshRate(unsigned rate);

// Logs every mode of width x height at 32 bits per pixel whose refresh rate is a whole
// multiple of rate, and sets the last of them; the result of setting it is not reported.
// Writes the warning "No suitable display mode found." when there is none.
void findAndSetDisplayMode(unsigned width, unsigned height, unsigned rate);

// The same on a given display rather than the process's own.
void setRefreshRate(unsigned rate, display::DisplayModeControl& display);
void findAndSetDisplayMode(unsigned width, unsigned height, unsigned rate,
                           display::DisplayModeControl& display);

} // namespace lumo
