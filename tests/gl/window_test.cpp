// The presenter's window on a real X server: what the window system sees of it (through an X
// connection of the test's own), the events that reach its callbacks from xdotool and from
// close requests, and the old callback contract.
#include "fixtures/WindowManager.h"
#include "platform/window/Window.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>

// Last: Xlib defines macros (None, Bool, Status) that would break the headers above.
#include "fixtures/XClose.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>

namespace lumo::window {
namespace {

using namespace std::chrono_literals;
using KeyEvents = std::vector<std::pair<int, int>>;

constexpr auto kEventTimeout = 5s;

// Processes window events until done() holds or the timeout has passed; true when it held.
bool pollUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = kEventTimeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        pollEvents();
        if (done()) {
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
}

void pollFor(std::chrono::milliseconds duration) {
    pollUntil([] { return false; }, duration);
}

int xdotool(const std::string& arguments) {
    return std::system(("xdotool " + arguments).c_str());
}

// The test's own view of the X server.
class XConnection {
public:
    XConnection()
        : display_(XOpenDisplay(nullptr)) {}
    ~XConnection() {
        if (display_ != nullptr) {
            XCloseDisplay(display_);
        }
    }
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;

    Display* get() const { return display_; }

    XWindowAttributes attributes(::Window window) const {
        XWindowAttributes attributes{};
        XGetWindowAttributes(display_, window, &attributes);
        return attributes;
    }

    // Where the window's client area lies on the root window.
    std::pair<int, int> rootPosition(::Window window) const {
        int x = 0;
        int y = 0;
        ::Window child = 0;
        XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
        return {x, y};
    }

    // The decorations field of the window's Motif hints, which window managers follow;
    // nothing when the hints are absent or do not set it.
    std::optional<long> motifDecorations(::Window window) const {
        const Atom hintsAtom = XInternAtom(display_, "_MOTIF_WM_HINTS", False);
        Atom type = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        std::optional<long> decorations;
        if (XGetWindowProperty(display_, window, hintsAtom, 0, 5, False, AnyPropertyType, &type,
                               &format, &count, &after, &data) == Success &&
            data != nullptr && format == 32 && count >= 3) {
            const auto* hints = reinterpret_cast<const long*>(data);
            constexpr long kDecorationsFlag = 1L << 1;
            if ((hints[0] & kDecorationsFlag) != 0) {
                decorations = hints[2];
            }
        }
        if (data != nullptr) {
            XFree(data);
        }
        return decorations;
    }

private:
    Display* display_;
};

// A fresh window system and a 640 x 360 window at (10, 10) for each test.
class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) {
            GTEST_SKIP() << "needs an X display (DISPLAY is not set)";
        }
        ASSERT_NE(x_.get(), nullptr) << "cannot connect to the X display";
        ASSERT_TRUE(initialize());
        initialized_ = true;
        window_ = Window::open(640, 360);
        ASSERT_NE(window_, nullptr);
        window_->setPosition(10, 10);
        id_ = window_->nativeHandle();
        ASSERT_NE(id_, 0UL);
    }

    void TearDown() override {
        if (x_.get() != nullptr) {
            // The focus belongs to the whole server; give it back as the server starts.
            XSetInputFocus(x_.get(), PointerRoot, RevertToPointerRoot, CurrentTime);
            XSync(x_.get(), False);
        }
        window_.reset();
        if (initialized_) {
            terminate();
        }
    }

    // A round trip on the window's own X connection: once it returns, the server has carried
    // out every request the window sent before, so the test's connection sees their effect.
    void syncWindowSystem() {
        int width = 0;
        int height = 0;
        window_->clientSize(width, height);
    }

    void focusWindow() {
        XSetInputFocus(x_.get(), id_, RevertToPointerRoot, CurrentTime);
        XSync(x_.get(), False);
    }

    XConnection x_;
    bool initialized_ = false;
    std::unique_ptr<Window> window_;
    unsigned long id_ = 0;
};

TEST_F(WindowTest, OpensTheAskedClientAreaWithACompatibilityContextAndNoDepthBuffer) {
    int width = 0;
    int height = 0;
    window_->clientSize(width, height);
    EXPECT_EQ(width, 640);
    EXPECT_EQ(height, 360);
    const XWindowAttributes attributes = x_.attributes(id_);
    EXPECT_EQ(attributes.width, 640);
    EXPECT_EQ(attributes.height, 360);
    EXPECT_EQ(attributes.map_state, IsViewable);
    EXPECT_EQ(x_.rootPosition(id_), std::make_pair(10, 10));

    // The context is current: GL answers.
    ASSERT_NE(glGetString(GL_VERSION), nullptr);
    GLint depthBits = -1;
    GLint stencilBits = -1;
    glGetIntegerv(GL_DEPTH_BITS, &depthBits);
    glGetIntegerv(GL_STENCIL_BITS, &stencilBits);
    EXPECT_EQ(depthBits, 0);
    EXPECT_EQ(stencilBits, 0);
    GLint profileMask = 0;
    glGetIntegerv(GL_CONTEXT_PROFILE_MASK, &profileMask);
    EXPECT_EQ(profileMask & GL_CONTEXT_CORE_PROFILE_BIT, 0)
        << "a core profile has no fixed function";
    // Fixed-function calls work in this context.
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(WindowTest, SizeAndMouseCallbacksRunAtRegistrationWithTheCurrentValues) {
    XWarpPointer(x_.get(), 0, id_, 0, 0, 0, 0, 37, 21);
    XSync(x_.get(), False);

    std::vector<std::pair<int, int>> sizes;
    window_->setSizeCallback([&](int w, int h) { sizes.emplace_back(w, h); });
    EXPECT_EQ(sizes, (std::vector<std::pair<int, int>>{{640, 360}}));

    std::vector<std::pair<int, int>> positions;
    window_->setMousePosCallback([&](int x, int y) { positions.emplace_back(x, y); });
    EXPECT_EQ(positions, (std::vector<std::pair<int, int>>{{37, 21}}));

    // Registering again reports again: the new callback starts from the current state too.
    window_->setSizeCallback([&](int w, int h) { sizes.emplace_back(w, h); });
    EXPECT_EQ(sizes.size(), 2U);

    // Real movement reaches the callback as window coordinates.
    XWarpPointer(x_.get(), 0, id_, 0, 0, 0, 0, 100, 50);
    XSync(x_.get(), False);
    ASSERT_TRUE(pollUntil([&] { return positions.back() == std::make_pair(100, 50); }));
}

// The pattern of the aspect switch: shrink by one and grow back by one, each step reading the
// size that the size callback last stored.
TEST_F(WindowTest, SetClientSizeReportsTheNewSizeBeforeItReturnsAndOnlyOnce) {
    int storedWidth = 0;
    int storedHeight = 0;
    std::vector<std::pair<int, int>> sizes;
    window_->setSizeCallback([&](int w, int h) {
        storedWidth = w;
        storedHeight = h;
        sizes.emplace_back(w, h);
    });
    ASSERT_EQ(storedWidth, 640);

    window_->setClientSize(storedWidth - 1, storedHeight - 1);
    EXPECT_EQ(std::make_pair(storedWidth, storedHeight), std::make_pair(639, 359));
    window_->setClientSize(storedWidth + 1, storedHeight + 1);
    EXPECT_EQ(std::make_pair(storedWidth, storedHeight), std::make_pair(640, 360));

    // The resize events queued meanwhile bring nothing new, and nothing stale.
    pollFor(300ms);
    EXPECT_EQ(sizes, (std::vector<std::pair<int, int>>{{640, 360}, {639, 359}, {640, 360}}));
    const XWindowAttributes attributes = x_.attributes(id_);
    EXPECT_EQ(attributes.width, 640);
    EXPECT_EQ(attributes.height, 360);

    // The size it already has: nothing happens.
    window_->setClientSize(640, 360);
    pollFor(100ms);
    EXPECT_EQ(sizes.size(), 3U);

    // A size changed from outside arrives through the poll.
    XResizeWindow(x_.get(), id_, 800, 450);
    XSync(x_.get(), False);
    ASSERT_TRUE(pollUntil([&] { return sizes.back() == std::make_pair(800, 450); }));
    EXPECT_EQ(sizes.size(), 4U);
}

TEST_F(WindowTest, AKeyPressedWithXdotoolArrivesAsPressThenReleaseOfTheOldCode) {
    KeyEvents keys;
    window_->setKeyCallback([&](int key, int action) { keys.emplace_back(key, action); });

    ASSERT_EQ(xdotool("key --window " + std::to_string(id_) + " F12"), 0);
    ASSERT_TRUE(pollUntil([&] { return keys.size() >= 2; }));
    pollFor(100ms);
    EXPECT_EQ(keys, (KeyEvents{{269, kPress}, {269, kRelease}}));

    keys.clear();
    ASSERT_EQ(xdotool("keydown --window " + std::to_string(id_) + " a"), 0);
    ASSERT_TRUE(pollUntil([&] { return !keys.empty(); }));
    EXPECT_EQ(keys, (KeyEvents{{'A', kPress}}));
    ASSERT_EQ(xdotool("keyup --window " + std::to_string(id_) + " a"), 0);
    ASSERT_TRUE(pollUntil([&] { return keys.size() >= 2; }));
    pollFor(100ms);
    EXPECT_EQ(keys, (KeyEvents{{'A', kPress}, {'A', kRelease}}));
}

TEST_F(WindowTest, AHeldKeyIsDeliveredAsOnePressAndOneRelease) {
    KeyEvents keys;
    window_->setKeyCallback([&](int key, int action) { keys.emplace_back(key, action); });
    // The test's connection watches the same key events, to prove that the server did repeat.
    XSelectInput(x_.get(), id_, KeyPressMask);
    focusWindow();

    // Through the server's own keyboard (no --window), so that its auto-repeat applies. The
    // key is let go whatever happens: a key left down would keep repeating into later tests.
    struct KeyUp {
        ~KeyUp() { xdotool("keyup a"); }
    } keyUp;
    ASSERT_EQ(xdotool("keydown a"), 0);
    pollFor(1500ms);
    ASSERT_EQ(xdotool("keyup a"), 0);
    ASSERT_TRUE(pollUntil([&] { return !keys.empty() && keys.back().second == kRelease; }));
    pollFor(100ms);

    const KeyCode aKey = XKeysymToKeycode(x_.get(), XK_a);
    int serverPresses = 0;
    while (XPending(x_.get()) > 0) {
        XEvent event{};
        XNextEvent(x_.get(), &event);
        if (event.type == KeyPress && event.xkey.keycode == aKey) {
            ++serverPresses;
        }
    }
    ASSERT_GE(serverPresses, 2) << "the server did not repeat the held key";
    EXPECT_EQ(keys, (KeyEvents{{'A', kPress}, {'A', kRelease}}));
}

TEST_F(WindowTest, ACloseRequestCallsTheCloseCallbackAndTheWindowStaysOpen) {
    int closeRequests = 0;
    window_->setCloseCallback([&] { ++closeRequests; });

    ASSERT_TRUE(test::sendCloseRequest(id_));
    ASSERT_TRUE(pollUntil([&] { return closeRequests == 1; }));
    pollFor(100ms);
    EXPECT_EQ(closeRequests, 1);
    EXPECT_EQ(x_.attributes(id_).map_state, IsViewable);

    // Each request is reported: a second one calls the callback again.
    ASSERT_TRUE(test::sendCloseRequest(id_));
    ASSERT_TRUE(pollUntil([&] { return closeRequests == 2; }));
    EXPECT_EQ(x_.attributes(id_).map_state, IsViewable);
}

TEST_F(WindowTest, DecorationsPositionAndSizeRoundTrip) {
    window_->setDecorated(false);
    syncWindowSystem();
    EXPECT_FALSE(window_->decorated());
    EXPECT_EQ(x_.motifDecorations(id_), std::optional<long>(0));
    window_->setDecorated(true);
    syncWindowSystem();
    EXPECT_TRUE(window_->decorated());
    EXPECT_NE(x_.motifDecorations(id_).value_or(0), 0);

    window_->setPosition(200, 150);
    int x = 0;
    int y = 0;
    window_->position(x, y);
    EXPECT_EQ(std::make_pair(x, y), std::make_pair(200, 150));
    EXPECT_EQ(x_.rootPosition(id_), std::make_pair(200, 150));

    window_->setClientSize(1024, 576);
    int width = 0;
    int height = 0;
    window_->clientSize(width, height);
    EXPECT_EQ(std::make_pair(width, height), std::make_pair(1024, 576));
    const XWindowAttributes attributes = x_.attributes(id_);
    EXPECT_EQ(std::make_pair(attributes.width, attributes.height), std::make_pair(1024, 576));
}

TEST_F(WindowTest, PrimaryScreenIsTheWholeXScreen) {
    const std::optional<ScreenArea> screen = primaryScreen();
    ASSERT_TRUE(screen.has_value());
    const int number = DefaultScreen(x_.get());
    EXPECT_EQ(screen->x, 0);
    EXPECT_EQ(screen->y, 0);
    EXPECT_EQ(screen->width, DisplayWidth(x_.get(), number));
    EXPECT_EQ(screen->height, DisplayHeight(x_.get(), number));
}

TEST_F(WindowTest, CursorHidesAndShowsWithoutBeingGrabbed) {
    EXPECT_TRUE(window_->cursorVisible());
    window_->setCursorVisible(false);
    EXPECT_FALSE(window_->cursorVisible());
    // Hidden, not captured: the pointer still leaves the window freely.
    XWarpPointer(x_.get(), 0, DefaultRootWindow(x_.get()), 0, 0, 0, 0, 1500, 900);
    XSync(x_.get(), False);
    pollFor(50ms);
    ::Window root = 0;
    ::Window child = 0;
    int rootX = 0;
    int rootY = 0;
    int winX = 0;
    int winY = 0;
    unsigned int mask = 0;
    XQueryPointer(x_.get(), DefaultRootWindow(x_.get()), &root, &child, &rootX, &rootY, &winX,
                  &winY, &mask);
    EXPECT_EQ(std::make_pair(rootX, rootY), std::make_pair(1500, 900));
    window_->setCursorVisible(true);
    EXPECT_TRUE(window_->cursorVisible());
}

// Focus comes from the focus events: a change is seen once the events are processed, and asking
// for it is no request to the X server.
TEST_F(WindowTest, FocusFollowsTheXInputFocusThroughItsEvents) {
    XSetInputFocus(x_.get(), DefaultRootWindow(x_.get()), RevertToPointerRoot, CurrentTime);
    XSync(x_.get(), False);
    ASSERT_TRUE(pollUntil([&] { return !window_->focused(); }));
    focusWindow();
    EXPECT_FALSE(window_->focused()) << "seen before its event was processed";
    ASSERT_TRUE(pollUntil([&] { return window_->focused(); }));
    XSetInputFocus(x_.get(), DefaultRootWindow(x_.get()), RevertToPointerRoot, CurrentTime);
    XSync(x_.get(), False);
    ASSERT_TRUE(pollUntil([&] { return !window_->focused(); }));

    // No round trip: the X server sees no request of the window's connection for it.
    Display* own = glfwGetX11Display();
    const unsigned long before = NextRequest(own);
    for (int i = 0; i < 100; ++i) {
        (void)window_->focused();
    }
    EXPECT_EQ(NextRequest(own), before);
}

// A window manager is what answers for the root's check window and offers full screen; one
// that ended without cleaning up (its check window gone) is none, and asking does not end the
// program with an X error.
TEST_F(WindowTest, AWindowManagerIsOnlyOneWhoseCheckWindowLives) {
    EXPECT_FALSE(windowManagerRunning());
    Display* x = x_.get();
    const ::Window root = DefaultRootWindow(x);
    const Atom check = XInternAtom(x, "_NET_SUPPORTING_WM_CHECK", False);
    const Atom supported = XInternAtom(x, "_NET_SUPPORTED", False);
    struct Cleanup {
        Display* x;
        ::Window root;
        Atom check, supported;
        ~Cleanup() {
            XDeleteProperty(x, root, check);
            XDeleteProperty(x, root, supported);
            XSync(x, False);
        }
    } cleanup{x, root, check, supported};
    const ::Window checkWindow = XCreateSimpleWindow(x, root, 0, 0, 1, 1, 0, 0, 0);
    XChangeProperty(x, root, check, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&checkWindow), 1);
    XChangeProperty(x, checkWindow, check, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&checkWindow), 1);
    const Atom fullscreen = XInternAtom(x, "_NET_WM_STATE_FULLSCREEN", False);
    XChangeProperty(x, root, supported, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&fullscreen), 1);
    XSync(x, False);
    EXPECT_TRUE(windowManagerRunning());

    XDestroyWindow(x, checkWindow);
    XSync(x, False);
    EXPECT_FALSE(windowManagerRunning());
}

TEST_F(WindowTest, SwapBuffersShowsTheDrawnPictureAndTheSwapIntervalIsAccepted) {
    ::testing::internal::CaptureStdout();
    window_->setSwapInterval(1);
    window_->setSwapInterval(0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "GLFW reported an error";

    glViewport(0, 0, 640, 360);
    glClearColor(0.0F, 1.0F, 0.0F, 1.0F);
    glClear(GL_COLOR_BUFFER_BIT);
    window_->swapBuffers();
    glFinish();
    syncWindowSystem();
    // What the X server now shows in the window.
    XImage* image = XGetImage(x_.get(), id_, 320, 180, 1, 1, AllPlanes, ZPixmap);
    ASSERT_NE(image, nullptr);
    const unsigned long pixel = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    EXPECT_EQ(pixel & 0xFFFFFFUL, 0x00FF00UL);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// The same window on the bare display and under openbox, which grants sizes and positions once
// it has processed them.
class WindowOnDesktop : public WindowTest, public ::testing::WithParamInterface<test::Desktop> {
protected:
    void SetUp() override {
        desktop_.begin(GetParam());
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        WindowTest::SetUp();
    }
    void TearDown() override {
        WindowTest::TearDown();
        desktop_.end();
    }

    std::pair<int, int> liveSize() const {
        int width = 0;
        int height = 0;
        window_->clientSize(width, height);
        return {width, height};
    }

    test::DesktopUnderTest desktop_;
};

TEST_P(WindowOnDesktop, SizeRequestsEndAtTheLastSizeAskedForWhenEverTheyAreGranted) {
    std::vector<std::pair<int, int>> sizes;
    window_->setSizeCallback([&](int w, int h) { sizes.emplace_back(w, h); });
    ASSERT_TRUE(pollUntil([&] { return liveSize() == std::make_pair(640, 360); }));

    // Shrink by one and back to the size it has, without waiting in between: under a window
    // manager the second request leaves while the window still has that size.
    window_->setClientSize(639, 359);
    window_->setClientSize(640, 360);
    pollFor(300ms);
    EXPECT_EQ(liveSize(), std::make_pair(640, 360));
    EXPECT_EQ(x_.attributes(id_).width, 640);
    EXPECT_EQ(sizes.back(), std::make_pair(640, 360));

    // A size granted later reaches the callback through the poll, once.
    window_->setClientSize(800, 450);
    ASSERT_TRUE(pollUntil([&] { return sizes.back() == std::make_pair(800, 450); }));
    pollFor(200ms);
    EXPECT_EQ(std::count(sizes.begin(), sizes.end(), std::make_pair(800, 450)), 1);
    EXPECT_EQ(liveSize(), std::make_pair(800, 450));

    EXPECT_EQ(windowManagerRunning(), desktop_.managed());
}

INSTANTIATE_TEST_SUITE_P(Desktops, WindowOnDesktop,
                         ::testing::Values(test::Desktop::Bare, test::Desktop::WindowManager),
                         test::desktopName);

// A window manager killed without cleaning up leaves the root's check naming a window that has
// gone; GLFW would abort opening a window there, so start-up refuses and says how to clear it.
TEST(WindowSystem, RefusesADisplayThatNamesAWindowManagerThatHasGone) {
    XConnection x;
    if (x.get() == nullptr) {
        GTEST_SKIP() << "needs an X display";
    }
    Display* display = x.get();
    const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    struct Cleanup {
        Display* display;
        Atom check;
        ~Cleanup() {
            XDeleteProperty(display, DefaultRootWindow(display), check);
            XSync(display, False);
        }
    } cleanup{display, check};
    const ::Window gone =
        XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    XChangeProperty(display, DefaultRootWindow(display), check, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&gone), 1);
    XDestroyWindow(display, gone);
    XSync(display, False);

    ::testing::internal::CaptureStdout();
    const bool started = initialize();
    const std::string output = ::testing::internal::GetCapturedStdout();
    terminate();
    EXPECT_FALSE(started);
    EXPECT_THAT(output, ::testing::HasSubstr("xprop -root -remove _NET_SUPPORTING_WM_CHECK"));
}

TEST(WindowSystem, FailsToStartWithoutADisplayAndSaysWhy) {
    const char* display = std::getenv("DISPLAY");
    const std::string saved = display != nullptr ? display : "";
    ::setenv("DISPLAY", ":lumo-no-such-display", 1);
    ::testing::internal::CaptureStdout();
    const bool started = initialize();
    // Nothing is open, so nothing can be opened.
    const bool opened = Window::open(64, 64) != nullptr;
    const std::string output = ::testing::internal::GetCapturedStdout();
    if (display != nullptr) {
        ::setenv("DISPLAY", saved.c_str(), 1);
    } else {
        ::unsetenv("DISPLAY");
    }
    EXPECT_FALSE(started);
    EXPECT_NE(output.find("Warning: GLFW error"), std::string::npos) << output;
    EXPECT_NE(output.find("X11"), std::string::npos) << output;
    EXPECT_FALSE(opened);
}

} // namespace
} // namespace lumo::window
