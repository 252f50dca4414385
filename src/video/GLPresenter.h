// The presenter: owns the window, the GL context and the picture chain. As the capture
// source's frame listener it takes each new frame from the capture thread; its step, called
// back to back by the frame loop on the main thread, uploads the newest frame, converts it
// from the layout it came in to RGB, runs the chain, draws the result into the window and swaps
// buffers, then processes window events and hides an idle mouse cursor. It also owns the
// display state and the operations that change how the picture reaches the screen, and the
// orderly shutdown of capture and GL.
#pragma once

#include "base/Timer.h"
#include "capture/DeckLinkCapture.h"
#include "capture/FrameListener.h"
#include "platform/window/Window.h"
#include "video/FrameHandOver.h"
#include "video/FrameStatistics.h"
#include "video/GLPassRunner.h"
#include "video/GLPassTimer.h"
#include "video/KeyHandler.h"
#include "video/UyvyConversion.h"

#include <GL/glew.h>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace lumo {

class AAManager;
class GLFragmentProgram;
class GLRenderTexture;
class IPManager;
class ScalingManager;
class StaticText;

class GLPresenter final : public FrameListener {
public:
    static constexpr const char* kWindowTitle = "Lumo version 5.1851 built on 2014/04/20 20:16:55";
    static constexpr int kFrameTimeCount = 300;

    // Makes the key bindings once the chain exists. They may run actions on the presenter while
    // they are made (the startup commands), up to ending the process through the exit path.
    using KeyHandlerFactory = std::function<std::unique_ptr<KeyHandler>(GLPresenter&)>;

    // Opens the window and the GL pipeline, makes the key bindings with makeKeyHandler (none
    // when it is empty: keys then do nothing) and registers as the capture source's frame
    // listener. Failed checks raise RTAssertException; what was built is freed on unwinding.
    GLPresenter(DeckLinkCapture* capture, int frameWidth, int frameHeight, int frameRate,
                const KeyHandlerFactory& makeKeyHandler = {});
    // Stops the capture, frees what shutdown has not freed and closes the window. Not used on
    // the exit path, which ends the process instead; it runs when start-up or the run is
    // abandoned.
    ~GLPresenter();

    GLPresenter(const GLPresenter&) = delete;
    GLPresenter& operator=(const GLPresenter&) = delete;

    // Capture thread: copies the frame's planes, without gaps, into the hand-over's free
    // buffer and publishes it with its layout. A frame in a layout the conversion does not read,
    // or with rows shorter than the mode's, is not shown.
    void onFrame(const decklink::FramePlanes& frame) override;
    // The same for a UYVY frame of the mode's size, limited-range BT.709 (tests, benchmarks).
    void onFrame(const void* uyvyFrame);

    // Main thread, called by the frame loop. False, doing nothing, once shut down. Raises a
    // failure that the capture thread handed over.
    bool step();
    // Draws the processed frame of the last step into the window, then the console, and
    // swaps buffers.
    void present();
    // Main thread: whether a frame was published that the step has not shown yet.
    bool newFrameWaiting() const;
    // Main thread, between steps of the waiting frame loop: sleeps until a new frame is
    // published, a window event may be waiting, the thread is woken (wake::wakeMainThread), the
    // idle cursor is due to be hidden, or `latest` has come. Returns at once when a frame is
    // waiting already or once shut down. Sleeps only once wake::makeDescriptor has made the
    // descriptor the capture thread wakes it through. The caller consumes the wake-ups so far
    // (wake::clear) before it looks at its own reasons not to sleep, then calls this.
    void waitForWork(std::chrono::steady_clock::time_point latest);
    // Stops capture and frees the picture chain; writes three log lines.
    void shutdown();

    // Display control. The viewport always follows the client size the window has (as its size
    // events report it), never a size asked for and not yet granted: a window manager may grant
    // a resize late, or refuse it.
    void updateViewport(int width, int height);
    void toggleFullscreen();
    void toggleVSync();
    void toggleRGBRange();
    void switchAspect();
    void setDisplayHz();
    // A height outside 1 to largestWindowHeight() is refused with a warning line.
    void resizeTo(int height);
    // A factor that is not finite, or at which the picture would exceed the largest viewport,
    // is refused with a warning line.
    void toggleOneToNScaling(float factor);

    // The largest viewport (and window) side the presenter uses: what GL can draw into with
    // one viewport (GL_MAX_VIEWPORT_DIMS; larger viewports are clamped silently, which would
    // put the picture off centre), and never more than the 32767 pixels X can place (window
    // coordinates are 16-bit signed in the protocol). Main thread, context current.
    std::array<int, 2> largestViewport() const;
    // The largest height resizeTo accepts: its 16:9 width still fits largestViewport().
    int largestWindowHeight() const;
    // Anti-aliasing and captures, each confirmed by a console line. A capture asked for before
    // the first frame is shown saves nothing and says so (refuseCaptureWithoutFrame).
    void changeAA();
    void setAA(int mode);
    void captureScreenshot();
    void testAA();
    // The scaling filter: the next of the four modes, or mode n (0 to 3; anything else is
    // refused with a message and changes nothing). Each reports through the console.
    void changeScaling();
    void setScaling(int mode);

    // The newest console line (empty when there is none), the frame-time statistics text, and
    // the frames' statistics line (delivered, shown, dropped, age at swap: FrameStatistics),
    // which is worked out only while the statistics panel is shown. Main thread.
    std::string lastMessage() const;
    std::string statisticsText() const;
    std::string frameStatisticsText() const;

    // Read by the other parts of the chain and by tests. Main thread.
    // The conversion and its upload texture; null (0) once the chain is freed.
    UyvyConversion* conversion() const { return conversion_.get(); }
    GLFragmentProgram* uyvyProgram() const {
        return conversion_ != nullptr ? &conversion_->program() : nullptr;
    }
    GLRenderTexture* targetA() const { return targetA_.get(); }
    GLRenderTexture* targetB() const { return targetB_.get(); }
    // The target that holds the processed frame of the last step (converted, anti-aliased,
    // filtered, at the frame's size): A or B, as the passes that ran left it, or null when no
    // target holds it (no frame yet, or the conversion drew straight into the window).
    const GLRenderTexture* processedTarget() const { return processed_; }
    // Frame target A holding the processed frame of the last step, produced there on demand
    // when it lies elsewhere: copied from B, or converted once more from the frame still in
    // the upload texture. What screenshots and the AA test read.
    GLRenderTexture& frameInTargetA();
    GLuint uyvyTexture() const { return conversion_ != nullptr ? conversion_->texture() : 0; }
    // The managers of the chain. The scaling manager exists until shutdown.
    ScalingManager& scaling() const { return *scaling_; }
    AAManager& antiAliasing() const { return *antiAliasing_; }
    IPManager& imageProcessing() const { return *imageProcessing_; }
    // Every pass of the chain runs through this; its timer holds the GPU time per pass.
    GLPassRunner& passes() { return passes_; }
    // Null once the chain is freed.
    const GLPassTimer* passTimer() const { return passTimer_.get(); }
    window::Window& window() const { return *window_; }
    const std::string& shaderHeader() const { return shaderHeader_; }
    int frameWidth() const { return frameWidth_; }
    int frameHeight() const { return frameHeight_; }
    int frameRate() const { return frameRate_; }
    int windowWidth() const { return windowWidth_; }
    int windowHeight() const { return windowHeight_; }
    double aspect() const { return aspect_; }
    double oneToN() const { return oneToN_; }
    bool fullscreen() const { return fullscreen_; }
    bool vsync() const { return vsync_; }
    // The range in force: the frames' own until the user toggles it.
    bool fullRangeRGB() const {
        return conversion_ != nullptr ? conversion_->fullRange() : fullRangeRGB_;
    }
    bool running() const { return running_.load(std::memory_order_acquire); }
    std::uint64_t framesReceived() const { return framesReceived_.load(std::memory_order_acquire); }
    std::uint64_t framesShown() const { return framesShown_; }
    const std::array<int, 4>& viewport() const { return viewport_; }

    // The source's line of the statistics panel; what the capture source last said of it.
    std::string sourceStatisticsText() const;

private:
    static void showMessage(std::string text);
    // At start: the window at its placement, (10, 10), when it fits the monitor's work area
    // there; otherwise at the largest size of the frame's aspect that fits the work area with
    // the window manager's frame, inside it, with a log line (window::fitIntoWorkArea).
    void placeWindow();
    // What the capture source says of its source since the last step, and what other threads
    // posted for the screen (base/ScreenNotices.h): its lines go to the console, its no-signal line
    // becomes the console's status line, its description the source's statistics line, and a
    // display aspect it states (new or changed) becomes the picture's aspect.
    void takeSourceNews();
    void freeChain() noexcept;
    // The passes of a new frame up to the window: conversion, anti-aliasing, image
    // processing; sets processed_.
    void runChain();
    void setViewport(int x, int y, int width, int height);
    // Milliseconds since construction on the program's clock (Timer, which tests can drive).
    double clockMilliseconds() const;

    DeckLinkCapture* const capture_;

    // Main thread only, from here to the end of the list unless said otherwise.
    std::unique_ptr<window::Window> window_;
    std::unique_ptr<GLPassTimer> passTimer_;
    GLPassRunner passes_{nullptr};
    std::unique_ptr<UyvyConversion> conversion_;
    std::unique_ptr<GLRenderTexture> targetA_;
    std::unique_ptr<GLRenderTexture> targetB_;
    // targetA_, targetB_ or null: see processedTarget().
    GLRenderTexture* processed_ = nullptr;
    // Freed by shutdown.
    std::unique_ptr<ScalingManager> scaling_;
    // Not freed by shutdown: they live to the end of the run (the destructor frees them while
    // the context is still there).
    std::unique_ptr<AAManager> antiAliasing_;
    std::unique_ptr<IPManager> imageProcessing_;
    // Made after the managers; the key callback forwards to it once it exists.
    std::unique_ptr<KeyHandler> keyBindings_;

    int savedWindowX_ = 0;
    int savedWindowY_ = 0;
    double aspect_ = 16.0 / 9.0;
    double oneToN_ = -1.0;
    // Written by the main thread (shutdown), read by both threads.
    std::atomic<bool> running_{true};
    bool fullscreen_ = false;
    bool vsync_ = false;
    bool fullRangeRGB_ = false;
    // Full screen was entered through the window manager's full-screen state (else by
    // placing the undecorated window over the monitor); leaving takes the same way back.
    bool fullscreenThroughWindowManager_ = false;
    Timer clock_;                 // started at construction; the cursor's clock
    double cursorHideTime_ = 0.0; // milliseconds of clock_
    const int frameWidth_;
    const int frameHeight_;
    const int frameRate_;
    int windowWidth_ = 0;
    int windowHeight_ = 0;
    std::array<int, 4> viewport_{};

    // The capture thread fills and publishes, the main thread takes the newest (see
    // FrameHandOver). framesReceived_ counts the frames published; it is written by the
    // capture thread only (release) after each publish and read by the main thread (acquire).
    FrameHandOver frames_;
    std::uint64_t framesWritten_ = 0; // capture thread only
    std::atomic<std::uint64_t> framesReceived_{0};
    std::uint64_t framesShown_ = 0; // number of the frame last uploaded

    std::string shaderHeader_;
    // The frame-time statistics, rewritten after every shown frame; also held by the console.
    std::shared_ptr<StaticText> statistics_;
    // The frames' line of the panel, fed and rewritten after every shown frame while the panel
    // is shown, and only then. frameStatisticsOn_ says whether it is: written by the main thread
    // at each step, read by the capture thread (both relaxed: it only decides whether a frame's
    // arrival is stamped, and a frame stamped or not around a change is harmless), so that a
    // hidden panel costs the capture thread not even a clock read.
    FrameStatistics frameStatistics_;
    std::shared_ptr<StaticText> frameStatisticsText_;
    std::atomic<bool> frameStatisticsOn_{false};
    // The source's statistics line, and the news it is made from (kept to reuse its storage).
    std::shared_ptr<StaticText> sourceStatistics_;
    DeckLinkCapture::SourceNews sourceNews_;
    double sourceAspect_ = 0.0; // the last display aspect the source stated; 0 for none
    std::array<double, kFrameTimeCount> frameTimes_{};
    int position_ = 0;
    int savedClientWidth_ = 0;
    int savedClientHeight_ = 0;
    bool chainFreed_ = false;
};

} // namespace lumo
