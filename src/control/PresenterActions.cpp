/*
 * Carries out each action by passing it to the presenter, to its anti-aliasing or image processing
 * part, or to the shared audio renderer or console. Most arguments go through as they were read;
 * the volume step and the sound buffer length are checked here first, and a refused value changes
 * nothing. makeKeyBindings joins these actions to a KeyBindings, which owns them.
 */
#include "control/PresenterActions.h"

#include "audio/AudioRenderer.h"
#include "base/ExitPath.h"
#include "base/Numbers.h"
#include "base/stuff.h"
#include "control/KeyBindings.h"
#include "text/Console.h"
#include "video/AAManager.h"
#include "video/GLPresenter.h"
#include "video/IPManager.h"

#include <cmath>
#include <optional>

namespace lumo {

PresenterActions::PresenterActions(GLPresenter& presenter)
    : presenter_(presenter) {}

// The presenter is shut down first because exitPath normally does not return. Where no exit path
// is installed it does, and KeyBindings then runs no further action.
void PresenterActions::exit() {
    presenter_.shutdown();
    exitPath();
}

void PresenterActions::toggleFullscreen() {
    presenter_.toggleFullscreen();
}

void PresenterActions::toggleVSync() {
    presenter_.toggleVSync();
}

void PresenterActions::toggleRGBRange() {
    presenter_.toggleRGBRange();
}

void PresenterActions::setDisplayHz() {
    presenter_.setDisplayHz();
}

void PresenterActions::resizeTo(int height) {
    presenter_.resizeTo(height);
}

void PresenterActions::switchAspect() {
    presenter_.switchAspect();
}

void PresenterActions::toggleStatistics() {
    Console::instance().toggleStatistics();
}

void PresenterActions::toggleOneToNScaling(float factor) {
    presenter_.toggleOneToNScaling(factor);
}

void PresenterActions::toggleSound() {
    AudioRenderer::instance().toggleSound();
}

void PresenterActions::toggleExpandStereo() {
    AudioRenderer::instance().toggleExpandStereo();
}

void PresenterActions::toggleDTSDecoding() {
    AudioRenderer::instance().toggleDTSDecoding();
}

void PresenterActions::toggleDDDecoding() {
    AudioRenderer::instance().toggleDDDecoding();
}

void PresenterActions::adjustVolume(float delta) {
    // The argument texts "inf" and "nan" are read as such and stopped here. A number too large for
    // a float arrives as FLT_MAX, which is finite, and is passed on.
    if (!std::isfinite(delta)) {
        refuseNumber("volume change", delta, "it is not finite");
        return;
    }
    AudioRenderer::instance().adjustVolume(delta);
}

void PresenterActions::boostAudioLevels(int delta) {
    AudioRenderer::instance().boostAudioLevels(delta);
}

void PresenterActions::setSoundBuffer(float ms) {
    // The range check is in fromMilliseconds, which gives no window for a length it does not
    // accept, so the renderer is handed only a window that passed it.
    const std::optional<SoundBufferWindow> window = SoundBufferWindow::fromMilliseconds(ms);
    if (!window) {
        refuseNumber("sound buffer", ms,
                     formatString("the buffer holds %g to %g ms", SoundBufferWindow::kShortestMs,
                                  SoundBufferWindow::kLongestMs));
        return;
    }
    AudioRenderer::instance().setBufferWindow(*window);
}

void PresenterActions::captureScreenshot() {
    presenter_.captureScreenshot();
}

void PresenterActions::testAA() {
    presenter_.testAA();
}

void PresenterActions::changeScaling() {
    presenter_.changeScaling();
}

// The mode is not checked here. An argument with no leading number, such as "x", arrives as 0, and
// one beyond int as INT_MIN or INT_MAX.
void PresenterActions::setScaling(int mode) {
    presenter_.setScaling(mode);
}

void PresenterActions::changeAA() {
    presenter_.changeAA();
}

void PresenterActions::setAA(int mode) {
    presenter_.setAA(mode);
}

void PresenterActions::adjustPredicate(float first, float second) {
    // The order matters: the key table describes the first step as moving the range's upper end
    // and the second its lower end.
    presenter_.antiAliasing().adjustPredicate(first, second);
}

void PresenterActions::toggleLocalContrast() {
    presenter_.imageProcessing().toggleFilter(IPManager::FilterLocalContrast);
}

void PresenterActions::adjustLocalContrast(float delta) {
    presenter_.imageProcessing().adjustLocalContrast(delta);
}

void PresenterActions::toggleGammaCorrection() {
    presenter_.imageProcessing().toggleFilter(IPManager::FilterGamma);
}

void PresenterActions::adjustGamma(float delta) {
    presenter_.imageProcessing().adjustGamma(delta);
}

// The KeyBindings constructor reads both files and runs the startup commands before it returns, so
// actions can already reach the presenter during this call. Whatever they use must be set up
// before it.
std::unique_ptr<KeyHandler> makeKeyBindings(GLPresenter& presenter) {
    return std::make_unique<KeyBindings>(std::make_unique<PresenterActions>(presenter));
}

} // namespace lumo
