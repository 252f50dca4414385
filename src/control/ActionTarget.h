// The operations the 27 actions call, one per action, in the order of the action table. The
// dispatch (runAction) reads an action's arguments from its text and calls exactly one of these;
// the program's implementation (PresenterActions) carries them out on the presenter, its
// managers, the audio renderer and the console. Main thread only.
#pragma once

namespace lumo {

class ActionTarget {
public:
    virtual ~ActionTarget() = default;

    // Shuts the presenter down and ends the process through the exit path. Returns only where
    // no exit path is installed (a presenter made by a test).
    virtual void exit() = 0;
    virtual void toggleFullscreen() = 0;
    virtual void toggleVSync() = 0;
    virtual void toggleRGBRange() = 0;
    virtual void captureScreenshot() = 0;
    virtual void setDisplayHz() = 0;
    virtual void resizeTo(int height) = 0;
    virtual void switchAspect() = 0;
    virtual void toggleStatistics() = 0;
    virtual void toggleLocalContrast() = 0;
    virtual void adjustLocalContrast(float delta) = 0;
    virtual void toggleGammaCorrection() = 0;
    virtual void adjustGamma(float delta) = 0;
    virtual void changeScaling() = 0;
    virtual void setScaling(int mode) = 0;
    virtual void changeAA() = 0;
    virtual void setAA(int mode) = 0;
    virtual void adjustPredicate(float first, float second) = 0;
    virtual void toggleOneToNScaling(float factor) = 0;
    virtual void toggleSound() = 0;
    virtual void toggleExpandStereo() = 0;
    virtual void toggleDTSDecoding() = 0;
    virtual void toggleDDDecoding() = 0;
    virtual void adjustVolume(float delta) = 0;
    virtual void boostAudioLevels(int delta) = 0;
    // The sound buffer's fill level in milliseconds (SoundBufferWindow).
    virtual void setSoundBuffer(float ms) = 0;
    virtual void testAA() = 0;
};

} // namespace lumo
