#include "video/GLPresenter.h"

#include "base/ExitPath.h"
#include "base/GLAssert.h"
#include "base/RTAssert.h"
#include "base/Timer.h"
#include "base/stuff.h"
#include "capture/DeckLinkCapture.h"
#include "text/Console.h"
#include "text/StaticText.h"
#include "video/GLFragmentProgram.h"
#include "video/GLRenderTexture.h"
#include "video/ResHandling.h"

#include <IL/il.h>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

namespace lumo {

GLPresenter::GLPresenter(DeckLinkCapture* capture, int frameWidth, int frameHeight, int frameRate)
    : frameSize_(frameWidth * frameHeight * 2)
    , capture_(capture)
    , frameWidth_(frameWidth)
    , frameHeight_(frameHeight)
    , frameRate_(frameRate)
    , frames_(static_cast<std::size_t>(frameWidth) * static_cast<std::size_t>(frameHeight) * 2) {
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
    window_->setPosition(10, 10);

    glewInit();
    RT_ASSERT("GLPresenter", GLEW_ARB_shading_language_100 != 0, "GLEW_ARB_shading_language_100!=0",
              "OpenGL shading language 1.0 not supported!");
    RT_ASSERT("GLPresenter", GLEW_ARB_shader_objects != 0, "GLEW_ARB_shader_objects!=0",
              "GL_ARB_shader_objects extension not found.");
    RT_ASSERT("GLPresenter", GLEW_EXT_framebuffer_object != 0, "GLEW_EXT_framebuffer_object!=0",
              "GL_ARB_framebuffer_object extension was not found");
    RT_ASSERT("GLPresenter", GLEW_ARB_texture_float != 0, "GLEW_ARB_texture_float!=0",
              "GL_ARB_texture_float extension was not found");

    ilInit(); // the PNG writer of the screenshots

    // Events are processed only by the poll in step (the window layer guarantees it).
    window_->setSwapInterval(0);

    window_->setCloseCallback([this] {
        shutdown();
        exitPath();
    });
    window_->setSizeCallback([this](int width, int height) { updateViewport(width, height); });
    window_->setMousePosCallback(
        [this](int, int) { cursorHideTime_ = clockMilliseconds() + 5000; });

    glDisable(GL_LIGHTING);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_CULL_FACE);
    glDisable(GL_SCISSOR_TEST);
    glEnable(GL_TEXTURE_2D);
    glViewport(0, 0, frameWidth, frameHeight);
    passTimer_ = std::make_unique<GLPassTimer>();
    passes_ = GLPassRunner(passTimer_.get());
    // One texel per UYVY group of two pixels; the first upload fills it before it is drawn.
    uyvyTexture_ = GLTexture(frameWidth / 2, frameHeight, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE,
                             GL_NEAREST, GL_CLAMP);

    uyvyProgram_ =
        std::make_unique<GLFragmentProgram>("shaders/uyvy_to_rgb_smooth.glsl", shaderHeader_);
    for (std::unique_ptr<GLRenderTexture>* target : {&targetA_, &targetB_}) {
        *target = std::make_unique<GLRenderTexture>(frameWidth, frameHeight, GL_RGBA8, GL_RGBA,
                                                    GL_UNSIGNED_BYTE);
        glActiveTextureARB(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, (*target)->texture());
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    }

    capture->frameListener() = this;
    GL_RT_ASSERT("GLPresenter", "Error during GL initialization.");
    updateViewport(frameWidth, frameHeight);

    statistics_ = std::make_shared<StaticText>(25.0f, 440.0f);
    Console::instance().addStaticText(statistics_);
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
    window_.reset();
    window::terminate();
}

void GLPresenter::onFrame(const void* frame) {
    if (!running_.load(std::memory_order_acquire)) {
        return;
    }
    std::memcpy(frames_.writeBuffer(), frame, static_cast<std::size_t>(frameSize_));
    frames_.publish(++framesWritten_);
    framesReceived_.store(framesWritten_, std::memory_order_release);
}

bool GLPresenter::step() {
    if (!running_.load(std::memory_order_acquire)) {
        return false;
    }
    capture_->raiseCaptureFailure();

    if (framesReceived_.load(std::memory_order_acquire) > framesShown_) {
        if (const std::uint8_t* frame = frames_.takeNewest()) {
            Timer timer;
            passes_.beginFrame();
            glBindTexture(GL_TEXTURE_2D, uyvyTexture_.name());
            framesShown_ = frames_.takenFrameNumber();
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, frameWidth_ / 2, frameHeight_, GL_ABGR_EXT,
                            GL_UNSIGNED_BYTE, frame);

            passes_.run("convert", *targetA_, uyvyProgram_.get(), {uyvyTexture_.name()});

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
        }
    }

    window::pollEvents();

    if (window_->focused()) {
        window_->setCursorVisible(clockMilliseconds() <= cursorHideTime_);
    }
    return true;
}

void GLPresenter::present() {
    if (!running_.load(std::memory_order_acquire)) {
        return;
    }
    drawTargetAIntoWindow();
    glActiveTextureARB(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, targetA_->texture());
    Console::instance().draw();
    window_->swapBuffers();
}

// Frame target A into the window's viewport, bilinear, with black bars around it.
void GLPresenter::drawTargetAIntoWindow() {
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    passes_.run("present", PassTarget::current(), nullptr, {targetA_->texture()});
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
    targetA_.reset();
    targetB_.reset();
    uyvyProgram_.reset();
    uyvyTexture_.release();
    passes_ = GLPassRunner(nullptr);
    passTimer_.reset();
}

std::int64_t GLPresenter::clockMilliseconds() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void GLPresenter::showMessage(std::string text) {
    Console::instance().addMessage(std::move(text));
}

std::string GLPresenter::statisticsText() const {
    return statistics_->text();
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
        window_->setDecorated(true);
        window_->setPosition(savedWindowX_, savedWindowY_);
        window_->setClientSize(savedClientWidth_, savedClientHeight_);
        updateViewport(savedClientWidth_, savedClientHeight_);
    } else {
        window_->clientSize(savedClientWidth_, savedClientHeight_);
        window_->position(savedWindowX_, savedWindowY_);
        window_->setDecorated(false);
        const window::ScreenArea screen =
            window::primaryScreen().value_or(window::ScreenArea{0, 0, windowWidth_, windowHeight_});
        window_->setPosition(screen.x, screen.y);
        window_->setClientSize(screen.width, screen.height);
        updateViewport(screen.width, screen.height);
    }
    fullscreen_ = !fullscreen_;
    showMessage(fullscreen_ ? "Fullscreen Mode" : "Windowed Mode");
}

void GLPresenter::toggleVSync() {
    vsync_ = !vsync_;
    window_->setSwapInterval(vsync_ ? 1 : 0);
    showMessage(vsync_ ? "Enabled VSYNC" : "Disabled VSYNC");
}

void GLPresenter::toggleRGBRange() {
    fullRangeRGB_ = !fullRangeRGB_;
    if (fullRangeRGB_) {
        uyvyProgram_->setUniformFloat("lowB", 0.0f);
        uyvyProgram_->setUniformFloat("scale1", 1.0f);
        uyvyProgram_->setUniformFloat("scale2", 1.0f);
    } else {
        uyvyProgram_->setUniformFloat("lowB", 16.0f / 255.0f);
        uyvyProgram_->setUniformFloat("scale1", 255.0f / 219.0f);
        uyvyProgram_->setUniformFloat("scale2", 255.0f / 224.0f);
    }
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
    window_->setClientSize(windowWidth_ - 1, windowHeight_ - 1);
    window_->setClientSize(windowWidth_ + 1, windowHeight_ + 1);
}

void GLPresenter::setDisplayHz() {
    setRefreshRate(static_cast<unsigned>(frameRate_));
    showMessage(formatString("Set %dHz mode", frameRate_));
}

void GLPresenter::resizeTo(int height) {
    const int width = (16 * height) / 9;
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
        oneToN_ = factor;
        showMessage(formatString("Enabled 1:%2.1lf scaling", oneToN_));
    }
    updateViewport(windowWidth_, windowHeight_);
}

} // namespace lumo
