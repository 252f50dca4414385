#include "base/RTAssert.h"
#include "base/Timer.h"
#include "base/stuff.h"
#include "fixtures/PresenterFixture.h"
#include "platform/decklink/testsignal/TestSignal.h"
#include "platform/decklink/testsignal/TestSignalDevice.h"
#include "text/Console.h"
#include "video/GLFragmentProgram.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <gmock/gmock.h>
#include <limits>
#include <sstream>
#include <thread>

// Last: Xlib defines macros (None, Bool, Status) that break headers included after it.
#include <X11/Xlib.h>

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

// BT.709 reference, 0..255, clamped, from the standard's two luma weights (not from the
// shader's constants). Limited range: luma 16..235, chroma 16..240 around 128. Chroma may be a
// mean of two code values, hence double.
Rgb reference(double yCode, double cbCode, double crCode, bool fullRange) {
    constexpr double kr = 0.2126;
    constexpr double kb = 0.0722;
    constexpr double kg = 1.0 - kr - kb;
    const double y = fullRange ? yCode / 255.0 : (yCode - 16) / 219.0;
    const double cb = fullRange ? (cbCode - 128) / 255.0 : (cbCode - 128) / 224.0;
    const double cr = fullRange ? (crCode - 128) / 255.0 : (crCode - 128) / 224.0;
    auto clamp255 = [](double v) { return std::clamp(v, 0.0, 1.0) * 255.0; };
    return {clamp255(y + 2.0 * (1.0 - kr) * cr),
            clamp255(y - 2.0 * kb * (1.0 - kb) / kg * cb - 2.0 * kr * (1.0 - kr) / kg * cr),
            clamp255(y + 2.0 * (1.0 - kb) * cb)};
}
Rgb reference(Yuv c, bool fullRange) {
    return reference(c.y, c.cb, c.cr, fullRange);
}

// Runs xrandr with the arguments, its output and errors discarded.
void xrandr(const std::string& arguments) {
    [[maybe_unused]] const int status =
        std::system(("xrandr " + arguments + " >/dev/null 2>&1").c_str());
}

// The name of the first connected output xrandr lists.
std::string connectedOutput() {
    std::string text;
    if (std::FILE* pipe = ::popen("xrandr 2>/dev/null", "r")) {
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
            text.append(buffer, n);
        }
        ::pclose(pipe);
    }
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] != ' ' && line.find(" connected") != std::string::npos) {
            return line.substr(0, line.find(' '));
        }
    }
    return {};
}

// Steps until done() holds, for at most a few seconds.
bool stepUntil(GLPresenter& presenter, const std::function<bool()>& done) {
    for (int i = 0; i < 500 && !done(); ++i) {
        presenter.step();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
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

// Limited range as the shader starts, full range, and limited range again as toggleRGBRange
// sets it: the picture each time, not only the message.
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
        {180, 128, 128},
        {200, 128, 128},
        {234, 128, 128},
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
    for (int round = 0; round < 3; ++round) {
        const bool fullRange = round == 1;
        SCOPED_TRACE(round == 0 ? "limited range (start)"
                                : (fullRange ? "full range" : "limited range (toggled back)"));
        if (round > 0) {
            presenter_->toggleRGBRange();
            EXPECT_EQ(presenter_->lastMessage(),
                      fullRange ? "Full range RGB mode" : "Limited range RGB mode");
            EXPECT_EQ(presenter_->fullRangeRGB(), fullRange);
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
}

// A group's chroma is sited with its first pixel; the second takes the mean of its own group's
// chroma and the next group's (the last group of a row has no next and keeps its own). Seen at
// the odd pixels where the chroma changes: the last pixel of each stripe.
TEST_F(PresenterTest, TheSecondPixelOfAGroupTakesTheMeanChromaOfItsGroupAndTheNext) {
    start720p();
    const std::vector<Yuv> colours = {{219, 16, 138}, {188, 154, 16}, {78, 214, 230},
                                      {32, 240, 118}, {126, 0, 255},  {126, 128, 128},
                                      {63, 102, 240}, {173, 42, 26}};
    const auto frame = stripes(1280, 720, colours);
    presenter_->onFrame(frame.data());
    ASSERT_TRUE(presenter_->step());
    const auto pixels = readTargetA();
    auto check = [&](int x, Rgb want) {
        const std::uint8_t* p = &pixels[(static_cast<std::size_t>(360) * 1280 + x) * 4];
        EXPECT_NEAR(p[0], want.r, 1.0) << "x " << x;
        EXPECT_NEAR(p[1], want.g, 1.0) << "x " << x;
        EXPECT_NEAR(p[2], want.b, 1.0) << "x " << x;
    };
    const std::size_t stripesPerRow = 1280 / 16;
    for (std::size_t stripe = 0; stripe < stripesPerRow; ++stripe) {
        const Yuv& here = colours[stripe % colours.size()];
        const Yuv& next = colours[(stripe + 1) % colours.size()];
        const int first = static_cast<int>(stripe) * 16;
        SCOPED_TRACE(::testing::Message() << "stripe " << stripe);
        check(first, reference(here, false));     // first pixel: its own chroma
        check(first + 9, reference(here, false)); // second pixel inside: the same chroma twice
        const int last = first + 15;              // second pixel of the stripe's last group
        if (stripe + 1 < stripesPerRow) {
            check(last,
                  reference(here.y, (here.cb + next.cb) / 2.0, (here.cr + next.cr) / 2.0, false));
        } else {
            check(last, reference(here, false)); // the row's last group has no next
        }
    }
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

// What the source says reaches the screen at the next step: its notices as console lines, its
// missing signal as the console's status line, what it is as the source's statistics line, and
// a display aspect it states as the picture's aspect (the aspect switch takes it from there).
TEST_F(PresenterTest, TheSourcesNewsReachTheConsoleTheStatisticsAndTheAspect) {
    start720p();
    if (presenter_ == nullptr) {
        return;
    }
    sourceStatus_->post("Media source \"x\" stopped (gone); no signal until it returns.");
    sourceStatus_->update([](decklink::SourceStatus& status) {
        status.noSignal = "No signal: x (gone)";
        status.description = "h264 720x480 29.97 Hz progressive, 4:3; paced";
        status.displayAspect = 4.0 / 3.0;
    });
    presenter_->step();
    EXPECT_EQ(presenter_->lastMessage(),
              "Media source \"x\" stopped (gone); no signal until it returns.");
    EXPECT_EQ(Console::instance().statusLine(), "No signal: x (gone)");
    EXPECT_EQ(presenter_->sourceStatisticsText(),
              "Source: \nh264 720x480 29.97 Hz progressive, 4:3; paced");
    EXPECT_DOUBLE_EQ(presenter_->aspect(), 4.0 / 3.0);
    // The viewport follows: a 4:3 picture centred in the 16:9 window.
    EXPECT_EQ(presenter_->viewport()[3], presenter_->windowHeight());
    EXPECT_NEAR(static_cast<double>(presenter_->viewport()[2]) / presenter_->viewport()[3],
                4.0 / 3.0, 0.01);

    // The user's choice stands until the source states another aspect.
    presenter_->switchAspect();
    EXPECT_DOUBLE_EQ(presenter_->aspect(), 16.0 / 9.0);
    sourceStatus_->update([](decklink::SourceStatus& status) { status.noSignal.clear(); });
    presenter_->step();
    EXPECT_EQ(Console::instance().statusLine(), "");
    EXPECT_DOUBLE_EQ(presenter_->aspect(), 16.0 / 9.0);
    sourceStatus_->update([](decklink::SourceStatus& status) { status.displayAspect = 2.35; });
    presenter_->step();
    EXPECT_DOUBLE_EQ(presenter_->aspect(), 2.35);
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
    layOutData();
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

// The presenter's clock is the program's Timer, which the test drives: the cursor's five seconds
// are tried to the millisecond without waiting for them.
std::atomic<std::int64_t> gTestNanoseconds{0};
std::int64_t testNow() {
    return gTestNanoseconds.load(std::memory_order_relaxed);
}

class PresenterOnTestClock : public PresenterTest {
protected:
    static constexpr std::int64_t kStart = 1'000'000'000'000;

    void SetUp() override {
        gTestNanoseconds = kStart;
        Timer::setClockForTesting(testNow);
    }
    void TearDown() override {
        PresenterTest::TearDown(); // every Timer started under the test clock goes with it
        Timer::setClockForTesting(nullptr);
    }
    // Puts the clock at the given time after the presenter was made.
    static void at(double seconds) {
        gTestNanoseconds = kStart + static_cast<std::int64_t>(std::llround(seconds * 1e9));
    }
    // Steps for a real 50 ms so that every pending window event is processed.
    void drainEvents() {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
        while (std::chrono::steady_clock::now() < end) {
            presenter_->step();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    bool stepUntil(const std::function<bool()>& done) { return lumo::stepUntil(*presenter_, done); }
};

TEST_F(PresenterOnTestClock, TheCursorHidesAfterFiveStillSecondsWhileTheWindowHasTheFocus) {
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    struct Close {
        Display* display;
        ~Close() {
            XSetInputFocus(display, PointerRoot, RevertToPointerRoot, CurrentTime);
            XCloseDisplay(display);
        }
    } close{display};
    // The pointer away from where the window opens: no motion reaches it until the test moves
    // the mouse.
    XWarpPointer(display, None, DefaultRootWindow(display), 0, 0, 0, 0, 1900, 1070);
    XSync(display, False);
    start720p();
    window::Window& w = presenter_->window();
    XSetInputFocus(display, w.nativeHandle(), RevertToParent, CurrentTime);
    XSync(display, False);
    ASSERT_TRUE(stepUntil([&] { return w.focused(); }));
    drainEvents();

    // Five seconds from the mouse position reported when the presenter was made.
    at(4.999);
    presenter_->step();
    EXPECT_TRUE(w.cursorVisible());
    at(5.001);
    presenter_->step();
    EXPECT_FALSE(w.cursorVisible());

    // Moving the mouse brings it back at once, for five seconds from the move.
    XWarpPointer(display, None, w.nativeHandle(), 0, 0, 0, 0, 300, 200);
    XSync(display, False);
    ASSERT_TRUE(stepUntil([&] { return w.cursorVisible(); }));
    drainEvents();
    at(10.000);
    presenter_->step();
    EXPECT_TRUE(w.cursorVisible());
    at(10.002);
    presenter_->step();
    EXPECT_FALSE(w.cursorVisible());

    // Without the focus nothing is changed, not even by a move; with it back, the move counts.
    XSetInputFocus(display, DefaultRootWindow(display), RevertToPointerRoot, CurrentTime);
    XSync(display, False);
    ASSERT_TRUE(stepUntil([&] { return !w.focused(); }));
    XWarpPointer(display, None, w.nativeHandle(), 0, 0, 0, 0, 400, 300);
    XSync(display, False);
    drainEvents();
    EXPECT_FALSE(w.cursorVisible());
    XSetInputFocus(display, w.nativeHandle(), RevertToParent, CurrentTime);
    XSync(display, False);
    ASSERT_TRUE(stepUntil([&] { return w.focused(); }));
    presenter_->step();
    EXPECT_TRUE(w.cursorVisible());
}

// Numbers that would overflow a size, or are not finite, change nothing and say so in one
// warning line; the largest sensible values still work.
TEST_F(PresenterTest, NumbersThatWouldOverflowASizeAreRefusedAndChangeNothing) {
    start720p();
    const std::array<int, 2> largest = presenter_->largestViewport();
    GLint dims[2] = {0, 0};
    glGetIntegerv(GL_MAX_VIEWPORT_DIMS, dims);
    EXPECT_EQ(largest[0], std::min(dims[0], 32767));
    EXPECT_EQ(largest[1], std::min(dims[1], 32767));
    ASSERT_GE(largest[1] * 1280, largest[0] * 720) << "the width bounds the factor here";
    const std::size_t messages = Console::instance().allMessages().size();
    const std::array<int, 4> viewport = presenter_->viewport();
    auto refused = [&](const std::function<void()>& action) {
        ::testing::internal::CaptureStdout();
        action();
        std::fflush(stdout);
        return ::testing::internal::GetCapturedStdout();
    };

    const float atLimit = static_cast<float>(largest[0]) / 1280.0f;
    for (float factor : {std::nanf(""), std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity(), 1e30f, atLimit + 0.01f}) {
        SCOPED_TRACE(factor);
        const std::string out = refused([&] { presenter_->toggleOneToNScaling(factor); });
        EXPECT_THAT(out, ::testing::StartsWith("Warning: Ignored 1:N scaling factor: "));
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
        EXPECT_LT(presenter_->oneToN(), 0.0);
        EXPECT_EQ(presenter_->viewport(), viewport);
    }
    EXPECT_EQ(refused([&] { presenter_->toggleOneToNScaling(1e30f); }),
              formatString("Warning: Ignored 1:N scaling factor: 1e+30 is not a usable number "
                           "(the 1280x720 picture would exceed the largest viewport, %dx%d).\n",
                           largest[0], largest[1]));
    EXPECT_EQ(refused([&] { presenter_->toggleOneToNScaling(std::nanf("")); }),
              "Warning: Ignored 1:N scaling factor: nan is not a usable number (it is not "
              "finite).\n");
    EXPECT_EQ(Console::instance().allMessages().size(), messages);
    // The largest picture the viewport takes is accepted.
    presenter_->toggleOneToNScaling(atLimit);
    EXPECT_EQ(presenter_->viewport()[2], largest[0]);
    presenter_->toggleOneToNScaling(1.0f);
    EXPECT_LT(presenter_->oneToN(), 0.0);

    const int highest = presenter_->largestWindowHeight();
    EXPECT_LE((16 * highest) / 9, largest[0]);
    EXPECT_GT((16 * (highest + 1)) / 9, largest[0]);
    presenter_->toggleFullscreen(); // a refused resize does not leave full screen either
    const std::size_t before = Console::instance().allMessages().size();
    for (int height :
         {0, -1, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), highest + 1}) {
        SCOPED_TRACE(height);
        EXPECT_EQ(refused([&] { presenter_->resizeTo(height); }),
                  formatString("Warning: Ignored resizeTo height: %g is not a usable number (a "
                               "16:9 window here is 1 to %d pixels high).\n",
                               static_cast<double>(height), highest));
        EXPECT_TRUE(presenter_->fullscreen());
        EXPECT_EQ(presenter_->windowWidth(), 1920);
    }
    EXPECT_EQ(Console::instance().allMessages().size(), before);
    presenter_->resizeTo(720);
    EXPECT_EQ(presenter_->lastMessage(), "Resized to 1280x720");
}

// Without a monitor there is no screen to cover: full screen says so and changes nothing.
TEST_F(PresenterTest, FullScreenWithoutAMonitorIsAWarningAndChangesNothing) {
    start720p();
    const std::string output = connectedOutput();
    ASSERT_FALSE(output.empty()) << "xrandr names no connected output";
    struct SwitchBackOn {
        std::string output;
        ~SwitchBackOn() { xrandr("--output " + output + " --auto"); }
    } on{output};
    xrandr("--output " + output + " --off");
    ASSERT_TRUE(stepUntil(*presenter_, [] { return !window::primaryScreen().has_value(); }))
        << "the window system still reports a monitor";
    const std::size_t messages = Console::instance().allMessages().size();
    ::testing::internal::CaptureStdout();
    presenter_->toggleFullscreen();
    std::fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Warning: Full screen needs a monitor and the window system reports none (is one "
              "connected and switched on?); the window stays as it is.\n");
    EXPECT_FALSE(presenter_->fullscreen());
    EXPECT_EQ(Console::instance().allMessages().size(), messages);
    EXPECT_EQ(presenter_->windowWidth(), 1280);
    EXPECT_TRUE(presenter_->window().decorated());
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
