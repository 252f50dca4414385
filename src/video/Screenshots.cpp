/*
 * Saves a rendered frame as PNG, either once or once per anti-aliasing mode. Both actions turn the
 * current time into a stamp, probe PngWriter with rising numbers until a name is free, and then
 * let the texture save itself under it. The refusal only logs and shows its text, so it needs no
 * texture.
 */
#include "video/Screenshots.h"

#include "base/RTAssert.h"
#include "base/stuff.h"
#include "text/Console.h"
#include "video/AAManager.h"
#include "video/GLRenderTexture.h"
#include "video/PngWriter.h"

#include <array>

namespace lumo {
namespace {

// Indexed by mode number, so the order must follow AAManager's modes. A mode added without a
// suffix here would leave a null pointer at the end.
constexpr std::array<const char*, AAManager::kModeCount> kTestSuffixes = {
    "__noaa.png", "__fxaa.png", "__pxaa.png", "__tpxaa.png", "__smaa.png"};

// The stamp itself, then "<stamp>_2", "<stamp>_3", ...
std::string numbered(const std::string& stamp, int number) {
    return number == 1 ? stamp : stamp + "_" + std::to_string(number);
}

} // namespace

std::string screenshotFileName(const std::string& stamp) {
    const PngWriter& writer = PngWriter::instance();
    for (int number = 1;; ++number) {
        std::string name = "captures/" + numbered(stamp, number) + ".png";
        if (!writer.isTaken(name)) {
            return name;
        }
    }
}

std::string aaTestStamp(const std::string& stamp) {
    const PngWriter& writer = PngWriter::instance();
    for (int number = 1;; ++number) {
        const std::string candidate = numbered(stamp, number);
        bool free = true;
        // One taken name rejects the number for all five, so a test's files always share one
        // stamp.
        for (const char* suffix : kTestSuffixes) {
            free = free && !writer.isTaken(candidate + suffix);
        }
        if (free) {
            return candidate;
        }
    }
}

void refuseCaptureWithoutFrame() {
    logText(std::string(kNoFrameToCapture) + "\n");
    Console::instance().addMessage(kNoFrameToCapture);
}

void captureScreenshot(GLRenderTexture& frame) {
    const std::string name = screenshotFileName(timeStamp());
    frame.saveAsPng(name);
    Console::instance().addMessage(formatString("Captured screenshot to %s", name.c_str()));
}

void testAA(GLRenderTexture& frame, AAManager& antiAliasing) {
    const std::string stamp = aaTestStamp(timeStamp());
    GLRenderTexture result(frame.width(), frame.height(), GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE);
    const int savedMode = antiAliasing.mode;
    for (int mode = 0; mode < AAManager::kModeCount; ++mode) {
        antiAliasing.mode = mode;
        // The returned texture may be frame or result; result is reused by the next mode, so each
        // picture is saved within its own turn.
        GLRenderTexture& smoothed = antiAliasing.apply(frame, result);
        smoothed.saveAsPng(stamp + kTestSuffixes[static_cast<std::size_t>(mode)]);
    }
    antiAliasing.mode = savedMode;
    Console::instance().addMessage("AA modes tested, output files generated");
}

} // namespace lumo
