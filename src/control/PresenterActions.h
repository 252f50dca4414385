// The program's action target: every action carried out on the presenter (display control,
// screenshots, the three managers), the audio renderer and the console, each confirming itself
// with its own console line. Main thread only, with the presenter's GL context current.
#pragma once

#include "control/ActionTarget.h"
#include "video/KeyHandler.h"

#include <memory>

namespace lumo {

class GLPresenter;

class PresenterActions final : public ActionTarget {
public:
    explicit PresenterActions(GLPresenter& presenter);

    void exit() override;
    void toggleFullscreen() override;
    void toggleVSync() override;
    void toggleRGBRange() override;
    void captureScreenshot() override;
    void setDisplayHz() override;
    void resizeTo(int height) override;
    void switchAspect() override;
    void toggleStatistics() override;
    void toggleLocalContrast() override;
    void adjustLocalContrast(float delta) override;
    void toggleGammaCorrection() override;
    void adjustGamma(float delta) override;
    void changeScaling() override;
    void setScaling(int mode) override;
    void changeAA() override;
    void setAA(int mode) override;
    void adjustPredicate(float first, float second) override;
    void toggleOneToNScaling(float factor) override;
    void toggleSound() override;
    void toggleExpandStereo() override;
    void toggleDTSDecoding() override;
    void toggleDDDecoding() override;
    // A delta that is not finite is refused with a warning line (the volume would become
    // not-a-number and reach an integer conversion).
    void adjustVolume(float delta) override;
    void boostAudioLevels(int delta) override;
    // A fill level outside the window's range (or not a number) is refused with a warning
    // line; the window stays.
    void setSoundBuffer(float ms) override;
    void testAA() override;

private:
    GLPresenter& presenter_;
};

// The presenter's key bindings for the program: KeyBindings over PresenterActions. Fits
// GLPresenter::KeyHandlerFactory.
std::unique_ptr<KeyHandler> makeKeyBindings(GLPresenter& presenter);

} // namespace lumo
