#include "base/RTAssert.h"
#include "fixtures/PresenterFixture.h"
#include "platform/decklink/TestSignal.h"
#include "platform/decklink/TestSignalDevice.h"
#include "video/GLFragmentProgram.h"

#include <X11/Xlib.h>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <gmock/gmock.h>
#include <thread>

namespace lumo {
namespace {

using lumo::test::PresenterTest;

struct Yuv {
    int y;
    int cb;
    int cr;
};
struct Rgb {
    double r;
    double g;
    double b;
};

// BT.709 reference, 0..255, clamped. Limited range: luma 16..235, chroma 16..240 around 128.
Rgb reference(Yuv c, bool fullRange) {
    const double y = fullRange ? c.y / 255.0 : (c.y - 16) / 219.0;
    const double cb = fullRange ? (c.cb - 128) / 255.0 : (c.cb - 128) / 224.0;
    const double cr = fullRange ? (c.cr - 128) / 255.0 : (c.cr - 128) / 224.0;
    auto clamp255 = [](double v) { return std::clamp(v, 0.0, 1.0) * 255.0; };
    return {clamp255(y + 1.5748 * cr), clamp255(y - 0.187324 * cb - 0.468124 * cr),
            clamp255(y + 1.8556 * cb)};
}

// A frame of vertical stripes, each 16 pixels wide, one colour per stripe.
std::vector<std::uint8_t> stripes(int width, int height, const std::vector<Yuv>& colours) {
    std::vector<std::uint8_t> frame(static_cast<std::size_t>(width) * height * 2);
    for (int row = 0; row < height; ++row) {
        for (int pair = 0; pair < width / 2; ++pair) {
            const Yuv& c = colours[static_cast<std::size_t>(pair * 2 / 16) % colours.size()];
            std::uint8_t* p = &frame[(static_cast<std::size_t>(row) * width + pair * 2) * 2];
            p[0] = static_cast<std::uint8_t>(c.cb);
            p[1] = static_cast<std::uint8_t>(c.y);
            p[2] = static_cast<std::uint8_t>(c.cr);
            p[3] = static_cast<std::uint8_t>(c.y);
        }
    }
    return frame;
}

TEST_F(PresenterTest, ConvertsUyvyToBt709WithinOneCodeValueInBothRanges) {
    start720p();
    const std::vector<Yuv> colours = {
        // 100% bars: white, yellow, cyan, green, magenta, red, blue, black
        {235, 128, 128},
        {219, 16, 138},
        {188, 154, 16},
        {173, 42, 26},
        {78, 214, 230},
        {63, 102, 240},
        {32, 240, 118},
        {16, 128, 128},
        // a luma ramp on neutral chroma
        {16, 128, 128},
        {60, 128, 128},
        {126, 128, 128},
        {200, 128, 128},
        {235, 128, 128},
        // chroma extremes, and values outside the legal range
        {126, 16, 128},
        {126, 240, 128},
        {126, 128, 16},
        {126, 128, 240},
        {0, 128, 128},
        {255, 128, 128},
        {126, 0, 255},
        {126, 255, 0}};
    const auto frame = stripes(1280, 720, colours);
    for (bool fullRange : {false, true}) {
        SCOPED_TRACE(fullRange ? "full range" : "limited range");
        if (fullRange) {
            presenter_->toggleRGBRange();
            EXPECT_EQ(presenter_->lastMessage(), "Full range RGB mode");
        }
        presenter_->onFrame(frame.data());
        ASSERT_TRUE(presenter_->step());
        const auto pixels = readTargetA();
        for (std::size_t i = 0; i < colours.size(); ++i) {
            const int x = static_cast<int>(i) * 16 + 8; // the middle of the stripe
            const int y = 360;
            const std::uint8_t* p = &pixels[(static_cast<std::size_t>(y) * 1280 + x) * 4];
            const Rgb want = reference(colours[i], fullRange);
            EXPECT_NEAR(p[0], want.r, 1.0) << "colour " << i;
            EXPECT_NEAR(p[1], want.g, 1.0) << "colour " << i;
            EXPECT_NEAR(p[2], want.b, 1.0) << "colour " << i;
        }
    }
    presenter_->toggleRGBRange();
    EXPECT_EQ(presenter_->lastMessage(), "Limited range RGB mode");
}

TEST_F(PresenterTest, TargetAHoldsTheNewestFrameUprightAndOnlyItIsUploaded) {
    start720p();
    decklink::TestSignalRenderer renderer(*decklink::findSignalFormat(decklink::bmdModeHD720p60));
    std::vector<std::uint8_t> frame(renderer.frameBytes());

    EXPECT_TRUE(presenter_->step()); // nothing has arrived: nothing is uploaded
    EXPECT_EQ(presenter_->framesShown(), 0u);

    for (std::uint64_t index : {41u, 42u}) { // two frames between steps
        renderer.render(index, frame.data());
        presenter_->onFrame(frame.data());
    }
    ASSERT_TRUE(presenter_->step());
    EXPECT_EQ(presenter_->framesReceived(), 2u);
    EXPECT_EQ(presenter_->framesShown(), 2u);

    const auto pixels = readTargetA();
    // Target A is upright in GL's convention: row 0 is the bottom of the picture.
    auto luma = [&](int x, int y) {
        const std::uint8_t* p = &pixels[(static_cast<std::size_t>(719 - y) * 1280 + x) * 4];
        return static_cast<int>(std::lround(0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2]));
    };
    EXPECT_EQ(decklink::decodeFrameNumber(1280, 720, luma), std::optional<std::uint32_t>(42));

    // A step without a new frame leaves everything as it was.
    EXPECT_TRUE(presenter_->step());
    EXPECT_EQ(presenter_->framesShown(), 2u);
}

TEST_F(PresenterTest, StatisticsFollowTheFrameTimes) {
    start720p();
    std::vector<std::uint8_t> frame(1280 * 720 * 2, 128);
    EXPECT_EQ(presenter_->statisticsText(), "");
    presenter_->onFrame(frame.data());
    presenter_->step();
    double average = -1, maximum = -1;
    ASSERT_EQ(std::sscanf(presenter_->statisticsText().c_str(),
                          "Frame processing time (CPU): \n%lf ms avg, %lf ms max", &average,
                          &maximum),
              2)
        << presenter_->statisticsText();
    EXPECT_GT(maximum, 0.0);
    // One frame among 300 zeros: the average is a 300th of the maximum (to the printed digits).
    EXPECT_NEAR(average, maximum / 300.0, 0.006);
}

TEST_F(PresenterTest, ShutdownStopsCaptureFreesTheChainAndLogsThreeLines) {
    start720p();
    std::vector<std::uint8_t> frame(1280 * 720 * 2, 128);
    ::testing::internal::CaptureStdout();
    presenter_->shutdown();
    std::fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Starting capture threads shutdown...\nCapture shutdown finished, OpenGL "
              "shutdown...\nOpenGL shutdown finished...\n");
    EXPECT_FALSE(presenter_->running());
    EXPECT_EQ(capture_->frameListener().load(), nullptr);
    EXPECT_EQ(presenter_->targetA(), nullptr);
    EXPECT_EQ(presenter_->uyvyProgram(), nullptr);
    presenter_->onFrame(frame.data()); // a late frame copies nothing
    EXPECT_EQ(presenter_->framesReceived(), 0u);
    EXPECT_FALSE(presenter_->step());
}

TEST_F(PresenterTest, ViewportKeepsTheAspectOrScalesOneToN) {
    struct Case {
        int frameWidth, frameHeight;
        double aspect; // 0: 16:9
        double oneToN; // <= 0: off
        int width, height;
        std::array<int, 4> viewport;
    };
    const std::vector<Case> cases = {
        {1280, 720, 0, 0, 1280, 720, {0, 0, 1280, 720}},
        {1280, 720, 4.0 / 3.0, 0, 1280, 720, {160, 0, 960, 720}},
        {1280, 720, 0, 0, 1280, 1024, {0, 152, 1280, 720}},
        {1280, 720, 0, 0, 1024, 768, {0, 96, 1024, 576}},
        {1280, 720, 0, 0, 1366, 768, {0, 0, 1365, 768}},
        {1920, 1080, 0, 1.0, 1280, 720, {-320, -180, 1920, 1080}},
        {720, 576, 0, 2.0, 1920, 1080, {240, -36, 1440, 1152}},
        {1920, 1080, 0, 1.0, 1921, 1081, {0, 0, 1920, 1080}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " oneToN " << c.oneToN);
        TearDown();
        start(c.frameWidth == 1920
                  ? decklink::bmdModeHD1080p6000
                  : (c.frameWidth == 720 ? decklink::bmdModePALp : decklink::bmdModeHD720p60),
              c.frameWidth, c.frameHeight, 60);
        if (c.aspect > 0) {
            presenter_->switchAspect();
            EXPECT_EQ(presenter_->lastMessage(), "Set 4:3 aspect ratio");
        }
        if (c.oneToN > 0) {
            presenter_->toggleOneToNScaling(static_cast<float>(c.oneToN));
        }
        presenter_->updateViewport(c.width, c.height);
        EXPECT_EQ(presenter_->viewport(), c.viewport);
        GLint actual[4];
        glGetIntegerv(GL_VIEWPORT, actual);
        EXPECT_EQ((std::array<int, 4>{actual[0], actual[1], actual[2], actual[3]}), c.viewport);
    }
}

TEST_F(PresenterTest, DisplayOperationsShowTheirMessages) {
    start720p();
    presenter_->toggleOneToNScaling(1.5f);
    EXPECT_EQ(presenter_->lastMessage(), "Enabled 1:1.5 scaling");
    presenter_->toggleOneToNScaling(3.0f);
    EXPECT_EQ(presenter_->lastMessage(), "Disabled 1:N scaling");
    EXPECT_LT(presenter_->oneToN(), 0.0);
    // A factor of 0 is stored and called enabled, but the viewport stays in aspect mode.
    presenter_->toggleOneToNScaling(0.0f);
    EXPECT_EQ(presenter_->lastMessage(), "Enabled 1:0.0 scaling");
    EXPECT_EQ(presenter_->viewport(), (std::array<int, 4>{0, 0, 1280, 720}));
    presenter_->toggleOneToNScaling(2.0f);
    EXPECT_EQ(presenter_->lastMessage(), "Enabled 1:2.0 scaling");

    presenter_->toggleVSync();
    EXPECT_EQ(presenter_->lastMessage(), "Enabled VSYNC");
    presenter_->toggleVSync();
    EXPECT_EQ(presenter_->lastMessage(), "Disabled VSYNC");
}

TEST_F(PresenterTest, ResizeAndFullscreenRoundTrip) {
    start720p();
    int x0 = 0, y0 = 0, w0 = 0, h0 = 0;
    presenter_->window().position(x0, y0);
    presenter_->window().clientSize(w0, h0);
    EXPECT_EQ(w0, 1280);
    EXPECT_EQ(h0, 720);

    presenter_->resizeTo(480);
    EXPECT_EQ(presenter_->lastMessage(), "Resized to 853x480");
    int w = 0, h = 0;
    presenter_->window().clientSize(w, h);
    EXPECT_EQ(w, 853);
    EXPECT_EQ(h, 480);
    EXPECT_EQ(presenter_->windowWidth(), 853);
    EXPECT_EQ(presenter_->windowHeight(), 480);

    presenter_->toggleFullscreen();
    EXPECT_EQ(presenter_->lastMessage(), "Fullscreen Mode");
    EXPECT_TRUE(presenter_->fullscreen());
    presenter_->window().clientSize(w, h);
    EXPECT_EQ(w, 1920); // the test display
    EXPECT_EQ(h, 1080);
    EXPECT_EQ(presenter_->viewport(), (std::array<int, 4>{0, 0, 1920, 1080}));

    presenter_->resizeTo(720); // leaves full screen first
    EXPECT_FALSE(presenter_->fullscreen());
    EXPECT_EQ(presenter_->lastMessage(), "Resized to 1280x720");
    int x = 0, y = 0;
    presenter_->window().position(x, y);
    EXPECT_EQ(x, x0);
    EXPECT_EQ(y, y0);
    presenter_->window().clientSize(w, h);
    EXPECT_EQ(w, 1280);
    EXPECT_EQ(h, 720);

    presenter_->switchAspect();
    presenter_->window().clientSize(w, h);
    EXPECT_EQ(w, 1280); // the nudge restores the size
    EXPECT_EQ(h, 720);
    EXPECT_EQ(presenter_->viewport(), (std::array<int, 4>{160, 0, 960, 720}));
}

} // namespace
} // namespace lumo

namespace lumo {
namespace {

// A failure on the capture thread ends the run on the main thread: step raises it.
TEST_F(PresenterTest, StepRaisesAFailureHandedOverByTheCaptureThread) {
    if (std::getenv("DISPLAY") == nullptr) {
        GTEST_SKIP() << "needs an X display";
    }
    scratch_ = std::make_unique<lumo::test::ScratchDir>();
    std::filesystem::copy(std::filesystem::path(LUMO_DATA_DIR) / "shaders", "shaders",
                          std::filesystem::copy_options::recursive);
    decklink::TestSignalInput* input = nullptr;
    decklink::DeviceOptions options;
    options.manualDelivery = true;
    options.failingCall = decklink::DeviceCall::GetVideoFrameBytes;
    options.onInputCreated = [&](decklink::TestSignalInput& created) { input = &created; };
    driver_ = std::make_unique<lumo::test::InstalledDriver>(lumo::test::oneDevice(options));
    capture_ = std::make_unique<DeckLinkCapture>(decklink::bmdModeHD720p60, true);
    presenter_ = std::make_unique<GLPresenter>(capture_.get(), 1280, 720, 60);
    capture_->start();
    EXPECT_TRUE(presenter_->step());
    ::testing::internal::CaptureStderr();
    input->deliverFrame(0); // as the driver's thread would
    ::testing::internal::GetCapturedStderr();
    EXPECT_THROW(presenter_->step(), RTAssertException);
    EXPECT_THAT(lumo::test::slurp("error.log"),
                ::testing::HasSubstr("# Message: Error getting frame buffer pointer.\n"));
    capture_->stop();
}

TEST_F(PresenterTest, TheCursorHidesAfterFiveStillSecondsWithFocus) {
    start720p();
    window::Window& w = presenter_->window();
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    XSetInputFocus(display, w.nativeHandle(), RevertToParent, CurrentTime);
    XSync(display, False);
    XWarpPointer(display, None, w.nativeHandle(), 0, 0, 0, 0, 100, 100);
    XSync(display, False);
    for (int i = 0; i < 50 && !w.focused(); ++i) {
        presenter_->step();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(w.focused());
    presenter_->step();
    EXPECT_TRUE(w.cursorVisible());

    std::this_thread::sleep_for(std::chrono::milliseconds(5200));
    presenter_->step();
    EXPECT_FALSE(w.cursorVisible());

    // Moving the mouse brings it back at once.
    XWarpPointer(display, None, w.nativeHandle(), 0, 0, 0, 0, 300, 200);
    XSync(display, False);
    for (int i = 0; i < 50 && !w.cursorVisible(); ++i) {
        presenter_->step();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(w.cursorVisible());
    XCloseDisplay(display);
}

TEST_F(PresenterTest, SetDisplayHzShowsItsMessageWithOrWithoutAMatch) {
    start(decklink::bmdModeHD720p5994, 1280, 720, 59);
    ::testing::internal::CaptureStdout();
    presenter_->setDisplayHz(); // the test display has no 59 Hz mode
    std::fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Warning: No suitable display mode found.\n");
    EXPECT_EQ(presenter_->lastMessage(), "Set 59Hz mode");
}

} // namespace
} // namespace lumo
