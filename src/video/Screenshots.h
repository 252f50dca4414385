// The two capture actions: a screenshot of the processed frame, and one file per anti-aliasing
// mode for comparing them. Both read the picture back on the main thread and leave the PNG
// writing to the background writer (PngWriter); both show their message at once, and a file
// that could not be written is reported on a later frame.
//
// File names carry the local time stamp ("%Y-%m-%d_%H-%M-%S"). When a name is taken already
// (a file of that name exists, or an earlier capture of the same second is still being
// written), "_2", "_3", ... is added to the stamp, so that no capture is lost or refused. The
// presenter refuses both before it has shown a frame (refuseCaptureWithoutFrame): its textures
// hold no picture then. Main thread only, with the presenter's GL context current.
#pragma once

#include <string>

namespace lumo {

class AAManager;
class GLRenderTexture;

// "captures/<stamp>.png", or the first free numbered form of it. The directory is not made.
std::string screenshotFileName(const std::string& stamp);

// The five names of one AA test ("<stamp>__noaa.png" to "<stamp>__smaa.png", in the working
// directory), with the first numbered stamp for which none of the five is taken.
std::string aaTestStamp(const std::string& stamp);

// What a capture asked for before the first frame was shown says, on screen and in the log.
inline constexpr const char* kNoFrameToCapture = "No frame has arrived yet; nothing to capture.";

// Shows kNoFrameToCapture on the console and writes it as a log line; nothing is saved.
void refuseCaptureWithoutFrame();

// Saves frame as captures/<stamp>.png and shows "Captured screenshot to <name>".
void captureScreenshot(GLRenderTexture& frame);

// Runs each of the five modes over frame into a temporary frame-sized target and saves each
// result (for mode 0, frame itself) under one stamp; the manager's mode is put back afterwards and
// no message of a mode is shown, only "AA modes tested, output files generated".
void testAA(GLRenderTexture& frame, AAManager& antiAliasing);

} // namespace lumo
