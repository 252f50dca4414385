#include "video/GLPresenter.h"

#include "base/ExitPath.h"
#include "base/FrameTrace.h"
#include "base/GLAssert.h"
#include "base/MainThreadWake.h"
#include "base/Numbers.h"
#include "base/RTAssert.h"
#include "base/ScreenNotices.h"
#include "base/Timer.h"
#include "base/stuff.h"
#include "capture/DeckLinkCapture.h"
#include "capture/FrameLayout.h"
#include "text/Console.h"
#include "text/StaticText.h"
#include "video/AAManager.h"
#include "video/GLFragmentProgram.h"
#include "video/GLRenderTexture.h"
#include "video/IPManager.h"
#include "video/PngWriter.h"
#include "video/ResHandling.h"
#include "video/ScalingManager.h"
#include "video/Screenshots.h"
#include "video/UyvyConversion.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <optional>

namespace lumo {

namespace {

// The frame period of a mode of `rate` frames a second, as the mode table counts its rates: 59
// stands for 59.94 Hz (60000/1001).
double framePeriodMilliseconds(int rate) {
    if (rate <= 0) {
        return 0.0;
    }
    if (rate == 59) {
        return 1001.0 / 60.0;
    }
    return 1000.0 / rate;
}

} // namespace

GLPresenter::GLPresenter(DeckLinkCapture* capture, int frameWidth, int frameHeight, int frameRate,
                         const KeyHandlerFactory& makeKeyHandler)
    : capture_(capture)
    , frameWidth_(frameWidth)
    , frameHeight_(frameHeight)
    , frameRate_(frameRate)
    , frames_(decklink::largestFrameBytes(frameWidth, frameHeight))
    , frameStatistics_(framePeriodMilliseconds(frameRate)) {
    shaderHeader_ = formatString(
        "#version 410 compatibility \n#define FRAME_WIDTH %d \n#define FRAME_HEIGHT %d \n",
        frameWidth, frameHeight);

    RT_ASSERT("GLPresenter", window::initialize(), "glfwInit() == GL_TRUE",
              "Failed to initalize GLFW.");
    window_ = window::Window::open(frameWidth, frameHeight);
    RT_ASSERT("GLPresenter", window_ != nullptr,
              "glfwOpenWindow(w, h, 0, 0, 0, 0, 0, 0, GLFW_WINDOW) == GL_TRUE",
              "Failed to open GLFW window.");
    window_->setTitle(kWindowTitle);
    placeWindow();

    glewInit();
    RT_ASSERT("GLPresenter", GLEW_ARB_shading_language_100 != 0, "GLEW_ARB_shading_language_100!=0",
              "OpenGL shading language 1.0 not supported!");
    RT_ASSERT("GLPresenter", GLEW_ARB_shader_objects != 0, "GLEW_ARB_shader_objects!=0",
              "GL_ARB_shader_objects extension not found.");
    RT_ASSERT("GLPresenter", GLEW_EXT_framebuffer_object != 0, "GLEW_EXT_framebuffer_object!=0",
              "GL_ARB_framebuffer_object extension was not found");
    RT_ASSERT("GLPresenter", GLEW_ARB_texture_float != 0, "GLEW_ARB_texture_float!=0",
              "GL_ARB_texture_float extension was not found");

    PngWriter::initializeDevil(); // the PNG writer of the screenshots

    // Events are processed only by the poll in step (the window layer guarantees it).
    window_->setSwapInterval(0);

    window_->setCloseCallback([this] {
        shutdown();
        exitPath();
    });
    window_->setSizeCallback([this](int width, int height) { updateViewport(width, height); });
    window_->setMousePosCallback(
        [this](int, int) { cursorHideTime_ = clockMilliseconds() + 5000; });
    window_->setKeyCallback([this](int key, int action) {
        if (keyBindings_ != nullptr) {
            keyBindings_->onKey(key, action);
        }
    });

    glDisable(GL_LIGHTING);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_CULL_FACE);
    glDisable(GL_SCISSOR_TEST);
    glEnable(GL_TEXTURE_2D);
    glViewport(0, 0, frameWidth, frameHeight);
    passTimer_ = std::make_unique<GLPassTimer>();
    passes_ = GLPassRunner(passTimer_.get());
    conversion_ = std::make_unique<UyvyConversion>(passes_, frameWidth, frameHeight, shaderHeader_);
    for (std::unique_ptr<GLRenderTexture>* target : {&targetA_, &targetB_}) {
        *target = std::make_unique<GLRenderTexture>(frameWidth, frameHeight, GL_RGBA8, GL_RGBA,
                                                    GL_UNSIGNED_BYTE);
        glActiveTextureARB(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, (*target)->texture());
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    }
    scaling_ = std::make_unique<ScalingManager>(passes_, frameWidth, frameHeight, shaderHeader_);
    antiAliasing_ = std::make_unique<AAManager>(*this);
    imageProcessing_ = std::make_unique<IPManager>(passes_, frameWidth, frameHeight, shaderHeader_);

    // The startup commands run here: they see the whole chain, but the presenter is not yet
    // the frame listener, so an exit among them ends the program before any frame arrives.
    if (makeKeyHandler) {
        keyBindings_ = makeKeyHandler(*this);
    }

    capture->frameListener() = this;
    GL_RT_ASSERT("GLPresenter", "Error during GL initialization.");
    // From the size the window has now, which startup commands (full screen, resizeTo) may
    // have changed, rather than the frame size it was opened with.
    window_->reportSize();

    statistics_ = std::make_shared<StaticText>(25.0f, 440.0f);
    Console::instance().addStaticText(statistics_);
    sourceStatistics_ = std::make_shared<StaticText>(25.0f, 580.0f);
    Console::instance().addStaticText(sourceStatistics_);
    frameStatisticsText_ = std::make_shared<StaticText>(25.0f, 720.0f);
    frameStatisticsText_->setText(frameStatistics_.text());
    Console::instance().addStaticText(frameStatisticsText_);
    takeSourceNews(); // what the source said while the program started
}

void GLPresenter::placeWindow() {
    constexpr int kPlacementX = 10;
    constexpr int kPlacementY = 10;
    const std::optional<window::ScreenArea> workArea = window::primaryWorkArea();
    const window::FrameExtents frame = window_->frameExtents();
    const std::optional<window::ScreenArea> fitted =
        workArea ? window::fitIntoWorkArea(frameWidth_, frameHeight_, kPlacementX, kPlacementY,
                                           frame, *workArea)
                 : std::nullopt;
    if (!fitted) {
        window_->setPosition(kPlacementX, kPlacementY);
        return;
    }
    logText(formatString(
        "The %dx%d window does not fit the work area %dx%d+%d+%d%s at +%d+%d; "
        "it opens at %dx%d+%d+%d.\n",
        frameWidth_, frameHeight_, workArea->width, workArea->height, workArea->x, workArea->y,
        frame.left + frame.top + frame.right + frame.bottom > 0 ? " with its frame" : "",
        kPlacementX, kPlacementY, fitted->width, fitted->height, fitted->x, fitted->y));
    window_->setClientSize(fitted->width, fitted->height);
    window_->setPosition(fitted->x, fitted->y);
}

GLPresenter::~GLPresenter() {
    // No frame reaches the presenter once it starts to go, whatever a stop reports.
    capture_->frameListener().clear(this);
    if (running_.load(std::memory_order_acquire)) {
        running_.store(false, std::memory_order_release);
        // Nothing may reach the listeners built before the presenter once they start to go.
        try {
            capture_->stop();
        } catch (const RTAssertException&) {
            // Reported already; unwinding goes on.
        }
    }
    freeChain();
    keyBindings_.reset();
    imageProcessing_.reset(); // their GL objects go before the context
    antiAliasing_.reset();
    window_.reset();
    window::terminate();
}

void GLPresenter::onFrame(const void* frame) {
    decklink::FramePlanes planes;
    planes.planes[0] = static_cast<const std::uint8_t*>(frame);
    planes.rowBytes[0] = static_cast<long>(frameWidth_) * 2;
    onFrame(planes);
}

void GLPresenter::onFrame(const decklink::FramePlanes& frame) {
    if (!running_.load(std::memory_order_acquire)) {
        return;
    }
    // A layout the conversion does not read, or rows shorter than the mode's, is not shown.
    const int planeCount = decklink::planeCount(frame.format);
    for (int p = 0; p < planeCount; ++p) {
        if (frame.planes[p] == nullptr ||
            frame.rowBytes[p] <
                static_cast<long>(decklink::planeRowBytes(frame.format, frameWidth_, p))) {
            return;
        }
    }
    if (planeCount == 0) {
        return;
    }
    // The frame's arrival, for its age at the swap that shows it; looked at only while the
    // statistics panel shows that age.
    const std::int64_t arrival = frameStatisticsOn_.load(std::memory_order_relaxed)
                                     ? std::chrono::duration_cast<std::chrono::nanoseconds>(
                                           std::chrono::steady_clock::now().time_since_epoch())
                                           .count()
                                     : 0;
    // The planes one after the other, without the gaps a source's rows may have.
    std::uint8_t* to = frames_.writeBuffer();
    for (int p = 0; p < planeCount; ++p) {
        const std::size_t line = decklink::planeRowBytes(frame.format, frameWidth_, p);
        const int rows = decklink::planeRows(frame.format, frameHeight_, p);
        const auto stride = static_cast<std::size_t>(frame.rowBytes[p]);
        if (stride == line) {
            std::memcpy(to, frame.planes[p], line * static_cast<std::size_t>(rows));
            to += line * static_cast<std::size_t>(rows);
            continue;
        }
        for (int row = 0; row < rows; ++row, to += line) {
            std::memcpy(to, frame.planes[p] + static_cast<std::size_t>(row) * stride, line);
        }
    }
    ++framesWritten_;
    // Recorded before the frame is published: a spinning main thread may take it and begin its
    // upload at once, and the trace's stages must not see the upload begin before the hand-over.
    if (trace::enabled()) {
        trace::record(trace::Event::Deliver, trace::currentDeviceFrame(), framesWritten_);
    }
    const std::uint64_t overtaken =
        frames_.publish(framesWritten_, arrival, FrameLayout{frame.format, frame.colour});
    framesReceived_.store(framesWritten_, std::memory_order_release);
    if (overtaken != 0 && trace::enabled()) {
        trace::record(trace::Event::DropHandOver, overtaken);
    }
    wake::wakeMainThread(); // a waiting frame loop steps at once
}

bool GLPresenter::step() {
    if (!running_.load(std::memory_order_acquire)) {
        return false;
    }
    capture_->raiseCaptureFailure();
    PngWriter::instance().showFailures();
    takeSourceNews();
    const bool frameStatisticsShown = Console::instance().showStatistics;
    if (frameStatisticsShown != frameStatisticsOn_.load(std::memory_order_relaxed)) {
        // Shown again: what was recorded before the panel was hidden has a gap after it. While
        // hidden the line keeps its last text, which nobody sees.
        frameStatistics_.clear();
        frameStatisticsOn_.store(frameStatisticsShown, std::memory_order_relaxed);
        if (frameStatisticsShown) {
            frameStatisticsText_->setText(frameStatistics_.text());
        }
    }

    if (framesReceived_.load(std::memory_order_acquire) > framesShown_) {
        if (const std::uint8_t* frame = frames_.takeNewest()) {
            Timer timer;
            passes_.beginFrame(frames_.takenFrameNumber());
            framesShown_ = frames_.takenFrameNumber();
            const std::int64_t uploadStart = trace::startIfEnabled();
            conversion_->setLayout(frames_.takenLayout());
            conversion_->upload(frame);
            trace::recordSince(trace::Event::Upload, framesShown_, uploadStart);

            runChain();
            present();

            const double milliseconds = timer.elapsedMicroseconds() * 0.001;
            position_ = (position_ + 1) % kFrameTimeCount;
            frameTimes_[static_cast<std::size_t>(position_)] = milliseconds;
            const double average =
                std::accumulate(frameTimes_.begin(), frameTimes_.end(), 0.0) / kFrameTimeCount;
            const double maximum =
                std::max(0.0, *std::max_element(frameTimes_.begin(), frameTimes_.end()));
            statistics_->setText(formatString(
                "Frame processing time (CPU): \n% 6.2lf ms avg, % 6.2lf ms max", average, maximum));
            if (frameStatisticsShown) {
                // The swap has returned: present() ended with it.
                const std::int64_t swap = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::steady_clock::now().time_since_epoch())
                                              .count();
                frameStatistics_.frameShown(swap, frames_.takenArrival(), framesShown_,
                                            framesReceived_.load(std::memory_order_acquire),
                                            milliseconds);
                frameStatisticsText_->setText(frameStatistics_.text());
            }
        }
    }

    window::pollEvents();

    if (window_->focused()) {
        window_->setCursorVisible(clockMilliseconds() <= cursorHideTime_);
    }
    return true;
}

void GLPresenter::takeSourceNews() {
    if (screenNoticesWaiting()) {
        for (std::string& line : takeScreenNotices()) {
            Console::instance().addMessage(std::move(line));
        }
    }
    if (!capture_->takeSourceNews(sourceNews_)) {
        return;
    }
    for (std::string& line : sourceNews_.lines) {
        Console::instance().addMessage(std::move(line));
    }
    if (!sourceNews_.statusChanged) {
        return;
    }
    const decklink::SourceStatus& status = sourceNews_.status;
    Console::instance().setStatusLine(status.noSignal);
    sourceStatistics_->setText("Source: \n" + (status.description.empty()
                                                   ? std::string("no picture yet")
                                                   : status.description));
    // The aspect follows the source when it states a new one; between changes the aspect switch
    // is the user's.
    if (status.displayAspect > 0.0 && std::isfinite(status.displayAspect) &&
        std::abs(status.displayAspect - sourceAspect_) > 1e-3) {
        sourceAspect_ = status.displayAspect;
        aspect_ = status.displayAspect;
        updateViewport(windowWidth_, windowHeight_);
    }
}

std::string GLPresenter::sourceStatisticsText() const {
    std::string text;
    sourceStatistics_->copyText(text);
    return text;
}

void GLPresenter::runChain() {
    // With every pass off and a plain scaling draw nothing reads a frame target before the
    // next frame: the conversion draws straight into the window (present), and target A is
    // produced only when a capture asks for it. Bilinear between different sizes blends four
    // conversions per window pixel there; magnified, one conversion per frame pixel into
    // target A and the plain bilinear draw cost less (measured on llvmpipe with
    // bench/chain_floor_bench, which also shows nearest neighbour cheaper straight into the
    // window at every size).
    const long long windowPixels = static_cast<long long>(viewport_[2]) * viewport_[3];
    const long long framePixels = static_cast<long long>(frameWidth_) * frameHeight_;
    const bool direct =
        scaling_->mode() == 1 || (scaling_->mode() == 0 && windowPixels <= framePixels);
    if (antiAliasing_->mode == 0 && imageProcessing_->filters() == 0 && direct) {
        processed_ = nullptr;
        return;
    }
    // A pass that would only copy hands its input on, so the picture stays in whichever
    // target the last pass that changed it wrote, and the next pass reads it from there.
    conversion_->convertInto(*targetA_);
    GLRenderTexture& smoothed = antiAliasing_->apply(*targetA_, *targetB_);
    GLRenderTexture& free = &smoothed == targetA_.get() ? *targetB_ : *targetA_;
    processed_ = &imageProcessing_->apply(smoothed, free);
}

GLRenderTexture& GLPresenter::frameInTargetA() {
    if (processed_ == targetB_.get()) {
        passes_.run("processed frame copy", *targetA_, nullptr, {targetB_->texture()});
    } else if (processed_ == nullptr) {
        // Every pass was off: the conversion alone is the processed frame.
        conversion_->convertInto(*targetA_);
    }
    processed_ = targetA_.get();
    return *targetA_;
}

void GLPresenter::present() {
    if (!running_.load(std::memory_order_acquire)) {
        return;
    }
    // The picture through the scaling filter into the viewport, black bars around it. A
    // viewport that covers the window leaves no bar: every pixel is drawn, and a clear would
    // only cost a pass over the window.
    if (!(viewport_[0] <= 0 && viewport_[1] <= 0 && viewport_[0] + viewport_[2] >= windowWidth_ &&
          viewport_[1] + viewport_[3] >= windowHeight_)) {
        glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
    }
    if (processed_ == nullptr && scaling_->drawsPlainly()) {
        conversion_->drawIntoWindow(scaling_->mode() == 1, viewport_);
    } else {
        scaling_->apply(processed_ != nullptr ? *processed_ : frameInTargetA());
    }
    glActiveTextureARB(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, targetA_->texture());
    Console::instance().draw();
    window_->swapBuffers();
    trace::record(trace::Event::Swap, framesShown_);
}

bool GLPresenter::newFrameWaiting() const {
    return framesReceived_.load(std::memory_order_acquire) > framesShown_;
}

void GLPresenter::waitForWork(std::chrono::steady_clock::time_point latest) {
    if (!running_.load(std::memory_order_acquire) || newFrameWaiting() || wake::descriptor() < 0) {
        return;
    }
    std::chrono::steady_clock::time_point until = latest;
    if (window_->focused() && window_->cursorVisible()) {
        const double left = std::max(0.0, cursorHideTime_ - clockMilliseconds());
        until = std::min(until, std::chrono::steady_clock::now() +
                                    std::chrono::microseconds(static_cast<std::int64_t>(
                                        std::min(left, 3600e3) * 1000.0)));
    }
    window::waitEvents(wake::descriptor(), until);
}

void GLPresenter::shutdown() {
    running_.store(false, std::memory_order_release);
    logText("Starting capture threads shutdown...\n");
    capture_->frameListener() = nullptr;
    capture_->stop();
    logText("Capture shutdown finished, OpenGL shutdown...\n");
    freeChain();
    logText("OpenGL shutdown finished...\n");
}

void GLPresenter::freeChain() noexcept {
    if (chainFreed_) {
        return;
    }
    chainFreed_ = true;
    scaling_.reset();
    processed_ = nullptr;
    targetA_.reset();
    targetB_.reset();
    conversion_.reset();
    passes_ = GLPassRunner(nullptr);
    passTimer_.reset();
}

double GLPresenter::clockMilliseconds() const {
    return clock_.elapsedMicroseconds() * 0.001;
}

void GLPresenter::showMessage(std::string text) {
    Console::instance().addMessage(std::move(text));
}

std::string GLPresenter::statisticsText() const {
    return statistics_->text();
}

std::string GLPresenter::frameStatisticsText() const {
    return frameStatisticsText_->text();
}

std::string GLPresenter::lastMessage() const {
    const auto& messages = Console::instance().allMessages();
    return messages.empty() ? std::string() : messages.back().text;
}

void GLPresenter::setViewport(int x, int y, int width, int height) {
    viewport_ = {x, y, width, height};
    glViewport(x, y, width, height);
}

void GLPresenter::updateViewport(int width, int height) {
    windowWidth_ = width;
    windowHeight_ = height;
    Console& console = Console::instance();
    console.areaWidth = width;
    console.areaHeight = height;
    if (oneToN_ > 0.0) {
        // In range: toggleOneToNScaling accepts only factors whose picture fits the viewport.
        const int vw = static_cast<int>(frameWidth_ * oneToN_);
        const int vh = static_cast<int>(frameHeight_ * oneToN_);
        console.areaWidth = vw;
        console.areaHeight = vh;
        setViewport(-((vw - width) / 2), -((vh - height) / 2), vw, vh);
        return;
    }
    const double w = width;
    const double h = height;
    const double a = aspect_;
    if (std::fabs(w / h - a) < 1e-5) {
        setViewport(0, 0, width, height);
    } else if (a * h > w) {
        const int vh = static_cast<int>(w / a);
        setViewport(0, (height - vh) / 2, width, vh);
    } else {
        const int vw = static_cast<int>(a * h);
        setViewport((width - vw) / 2, 0, vw, height);
    }
}

void GLPresenter::toggleFullscreen() {
    if (fullscreen_) {
        if (fullscreenThroughWindowManager_) {
            window_->setFullscreenState(false);
        } else {
            window_->setDecorated(true);
        }
        window_->setPosition(savedWindowX_, savedWindowY_);
        window_->setClientSize(savedClientWidth_, savedClientHeight_);
    } else {
        const std::optional<window::ScreenArea> screen = window::primaryScreen();
        if (!screen) {
            warning("Full screen needs a monitor and the window system reports none (is one "
                    "connected and switched on?); the window stays as it is.");
            return;
        }
        window_->clientSize(savedClientWidth_, savedClientHeight_);
        window_->position(savedWindowX_, savedWindowY_);
        // A window manager owns full screen: through its state no panel stays on top and the
        // work area does not confine the window. Without one, the undecorated window is placed
        // over the monitor.
        fullscreenThroughWindowManager_ = window::windowManagerRunning();
        if (fullscreenThroughWindowManager_) {
            window_->setFullscreenState(true);
        } else {
            window_->setDecorated(false);
            window_->setPosition(screen->x, screen->y);
            window_->setClientSize(screen->width, screen->height);
        }
    }
    // The size the window has now; where a window manager grants the new one later, the size
    // callback brings it.
    window_->reportSize();
    fullscreen_ = !fullscreen_;
    showMessage(fullscreen_ ? "Fullscreen Mode" : "Windowed Mode");
}

void GLPresenter::toggleVSync() {
    vsync_ = !vsync_;
    window_->setSwapInterval(vsync_ ? 1 : 0);
    showMessage(vsync_ ? "Enabled VSYNC" : "Disabled VSYNC");
}

void GLPresenter::toggleRGBRange() {
    // From the range in force, which follows the frames until the user chooses one.
    fullRangeRGB_ = !conversion_->fullRange();
    conversion_->setFullRange(fullRangeRGB_);
    showMessage(fullRangeRGB_ ? "Full range RGB mode" : "Limited range RGB mode");
}

void GLPresenter::switchAspect() {
    if (aspect_ < 16.0 / 9.0 - 0.01) {
        aspect_ = 16.0 / 9.0;
        showMessage("Set 16:9 aspect ratio");
    } else {
        aspect_ = 4.0 / 3.0;
        showMessage("Set 4:3 aspect ratio");
    }
    // Applied to the viewport at once. No resize by a pixel and back to make the window system
    // report a size: a window manager grants such resizes late or refuses them (a maximised or
    // tiled window), and asked for from a size not yet granted they would undo a resize still
    // on its way.
    updateViewport(windowWidth_, windowHeight_);
}

void GLPresenter::setDisplayHz() {
    setRefreshRate(static_cast<unsigned>(frameRate_));
    showMessage(formatString("Set %dHz mode", frameRate_));
}

std::array<int, 2> GLPresenter::largestViewport() const {
    constexpr int kLargestXWindowSide = 32767;
    GLint dims[2] = {0, 0};
    glGetIntegerv(GL_MAX_VIEWPORT_DIMS, dims);
    return {std::clamp(static_cast<int>(dims[0]), 1, kLargestXWindowSide),
            std::clamp(static_cast<int>(dims[1]), 1, kLargestXWindowSide)};
}

int GLPresenter::largestWindowHeight() const {
    const auto [maxWidth, maxHeight] = largestViewport();
    // The largest h with (16 * h) / 9 <= maxWidth.
    return std::min(maxHeight, (9 * maxWidth + 8) / 16);
}

void GLPresenter::resizeTo(int height) {
    const int largest = largestWindowHeight();
    if (!truncatedToInt(height, 1, largest)) {
        refuseNumber("resizeTo height", height,
                     formatString("a 16:9 window here is 1 to %d pixels high", largest));
        return;
    }
    const int width = (16 * height) / 9; // no overflow: height is at most 32767
    if (fullscreen_) {
        toggleFullscreen();
    }
    window_->setClientSize(width, height);
    showMessage(formatString("Resized to %dx%d", width, height));
}

void GLPresenter::toggleOneToNScaling(float factor) {
    if (oneToN_ > 0.0) {
        oneToN_ = -1.0;
        showMessage("Disabled 1:N scaling");
    } else {
        if (!std::isfinite(factor)) {
            refuseNumber("1:N scaling factor", factor, "it is not finite");
            return;
        }
        const auto [maxWidth, maxHeight] = largestViewport();
        if (factor > 0.0f &&
            (!truncatedToInt(frameWidth_ * static_cast<double>(factor), 0, maxWidth) ||
             !truncatedToInt(frameHeight_ * static_cast<double>(factor), 0, maxHeight))) {
            refuseNumber("1:N scaling factor", factor,
                         formatString("the %dx%d picture would exceed the largest viewport, "
                                      "%dx%d",
                                      frameWidth_, frameHeight_, maxWidth, maxHeight));
            return;
        }
        oneToN_ = factor;
        showMessage(formatString("Enabled 1:%2.1lf scaling", oneToN_));
    }
    updateViewport(windowWidth_, windowHeight_);
}

void GLPresenter::changeAA() {
    antiAliasing_->changeMode();
}

void GLPresenter::setAA(int mode) {
    antiAliasing_->setMode(mode);
}

void GLPresenter::captureScreenshot() {
    if (!running_.load(std::memory_order_acquire)) {
        return;
    }
    // Before the first upload the textures hold no picture, only what they were made with.
    if (framesShown_ == 0) {
        refuseCaptureWithoutFrame();
        return;
    }
    lumo::captureScreenshot(frameInTargetA());
}

void GLPresenter::testAA() {
    if (!running_.load(std::memory_order_acquire)) {
        return;
    }
    if (framesShown_ == 0) {
        refuseCaptureWithoutFrame();
        return;
    }
    lumo::testAA(frameInTargetA(), *antiAliasing_);
}

void GLPresenter::changeScaling() {
    scaling_->setMode((scaling_->mode() + 1) % ScalingManager::kModeCount);
    showMessage(formatString("Scaling mode set to %s", scaling_->modeName()));
}

void GLPresenter::setScaling(int mode) {
    if (!scaling_->setMode(mode)) {
        showMessage(formatString("Invalid scaling mode %d requested", mode));
        return;
    }
    showMessage(formatString("Scaling mode set to %s", scaling_->modeName()));
}

} // namespace lumo
