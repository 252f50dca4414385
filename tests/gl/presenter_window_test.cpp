// The presenter's display control against its real window, on the bare test display and under
// a real window manager (openbox), which places the window itself, grants resizes once it has
// processed them and owns full screen. What the window system shows is read through an X
// connection of the test's own; the presenter's events are processed by its own step.
#include "fixtures/PresenterFixture.h"
#include "fixtures/WindowManager.h"

#include <array>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Last: Xlib defines macros (None, Bool, Status) that break headers included after it.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace lumo {
namespace {

using namespace std::chrono_literals;
using lumo::test::Desktop;
using Viewport = std::array<int, 4>;

struct Geometry {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    friend bool operator==(const Geometry&, const Geometry&) = default;
};

std::ostream& operator<<(std::ostream& out, const Geometry& g) {
    return out << g.width << "x" << g.height << " at (" << g.x << ", " << g.y << ")";
}

// The test's own view of the X server.
class XView {
public:
    XView()
        : display_(XOpenDisplay(nullptr)) {}
    ~XView() {
        if (display_ != nullptr) {
            XCloseDisplay(display_);
        }
    }
    XView(const XView&) = delete;
    XView& operator=(const XView&) = delete;

    Display* get() const { return display_; }

    // The client area on the root window.
    Geometry geometry(::Window window) const {
        XWindowAttributes attributes{};
        XGetWindowAttributes(display_, window, &attributes);
        Geometry g;
        g.width = attributes.width;
        g.height = attributes.height;
        ::Window child = 0;
        XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &g.x, &g.y,
                              &child);
        return g;
    }

    bool hasState(::Window window, const char* state) const {
        const Atom wmState = XInternAtom(display_, "_NET_WM_STATE", False);
        const Atom wanted = XInternAtom(display_, state, False);
        Atom type = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        bool found = false;
        if (XGetWindowProperty(display_, window, wmState, 0, 64, False, XA_ATOM, &type, &format,
                               &count, &after, &data) == Success &&
            data != nullptr) {
            const auto* atoms = reinterpret_cast<const unsigned long*>(data);
            for (unsigned long i = 0; i < count; ++i) {
                found = found || atoms[i] == wanted;
            }
        }
        if (data != nullptr) {
            XFree(data);
        }
        return found;
    }

    // The top-level window (a frame under a window manager) that holds window.
    ::Window topLevelOf(::Window window) const {
        for (;;) {
            ::Window root = 0;
            ::Window parent = 0;
            ::Window* children = nullptr;
            unsigned count = 0;
            if (!XQueryTree(display_, window, &root, &parent, &children, &count)) {
                return window;
            }
            if (children != nullptr) {
                XFree(children);
            }
            if (parent == root) {
                return window;
            }
            window = parent;
        }
    }

    // Whether top-level a is stacked above top-level b.
    bool above(::Window a, ::Window b) const {
        ::Window root = 0;
        ::Window parent = 0;
        ::Window* children = nullptr;
        unsigned count = 0;
        XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count);
        int positionA = -1;
        int positionB = -1;
        for (unsigned i = 0; i < count; ++i) {
            positionA = children[i] == a ? static_cast<int>(i) : positionA;
            positionB = children[i] == b ? static_cast<int>(i) : positionB;
        }
        if (children != nullptr) {
            XFree(children);
        }
        return positionA > positionB && positionB >= 0;
    }

private:
    Display* display_;
};

// A panel along the top of the screen, as a desktop's taskbar is: a dock window that reserves
// its strip of the screen (the window manager keeps other windows out of the work area there
// and stacks the panel above them).
class Panel {
public:
    static constexpr int kHeight = 40;

    explicit Panel(Display* display)
        : display_(display) {
        const int width = DisplayWidth(display_, DefaultScreen(display_));
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0,
                                      static_cast<unsigned>(width), kHeight, 0, 0, 0);
        const Atom type = XInternAtom(display_, "_NET_WM_WINDOW_TYPE", False);
        const Atom dock = XInternAtom(display_, "_NET_WM_WINDOW_TYPE_DOCK", False);
        XChangeProperty(display_, window_, type, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&dock), 1);
        const long strut[12] = {0, 0, kHeight, 0, 0, 0, 0, 0, 0, width - 1, 0, 0};
        XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_STRUT_PARTIAL", False),
                        XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(strut), 12);
        XMapWindow(display_, window_);
        XSync(display_, False);
    }
    ~Panel() {
        XDestroyWindow(display_, window_);
        XSync(display_, False);
    }
    Panel(const Panel&) = delete;
    Panel& operator=(const Panel&) = delete;

    ::Window window() const { return window_; }

private:
    Display* display_;
    ::Window window_ = 0;
};

class PresenterOnDesktop : public lumo::test::PresenterTest,
                           public ::testing::WithParamInterface<Desktop> {
protected:
    void SetUp() override {
        desktop_.begin(GetParam());
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        ASSERT_NE(x_.get(), nullptr);
        if (desktop_.managed()) {
            panel_ = std::make_unique<Panel>(x_.get());
        }
        start720p();
        id_ = presenter_->window().nativeHandle();
        // Let the window manager place the window and grant the presenter's position.
        settle();
    }

    void TearDown() override {
        PresenterTest::TearDown();
        panel_.reset();
        desktop_.end();
    }

    Geometry geometry() const { return x_.geometry(id_); }

    // Steps the presenter (which processes its window events) until done() holds; false when
    // it still does not after 5 s.
    bool stepUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        for (;;) {
            presenter_->step();
            if (done()) {
                return true;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(5ms);
        }
    }

    // Steps until the window's geometry has stayed the same for 200 ms (at most 5 s).
    void settle() {
        Geometry last = geometry();
        auto since = std::chrono::steady_clock::now();
        stepUntil([&] {
            const Geometry now = geometry();
            if (!(now == last)) {
                last = now;
                since = std::chrono::steady_clock::now();
            }
            return std::chrono::steady_clock::now() - since > 200ms;
        });
    }

    bool managed() const { return desktop_.managed(); }

    lumo::test::DesktopUnderTest desktop_;
    XView x_;
    std::unique_ptr<Panel> panel_;
    unsigned long id_ = 0;
};

TEST_P(PresenterOnDesktop, FullScreenCoversTheScreenAndReturnsToTheFormerGeometry) {
    const Geometry before = geometry();
    ASSERT_EQ(before.width, 1280);
    ASSERT_EQ(before.height, 720);
    const Geometry screen{0, 0, 1920, 1080}; // the test display
    if (managed()) {
        // A normal window stays below the panel.
        ASSERT_TRUE(x_.above(x_.topLevelOf(panel_->window()), x_.topLevelOf(id_)));
    }

    presenter_->toggleFullscreen();
    EXPECT_EQ(presenter_->lastMessage(), "Fullscreen Mode");
    EXPECT_TRUE(presenter_->fullscreen());
    ASSERT_TRUE(stepUntil([&] { return geometry() == screen; })) << geometry();
    settle();
    EXPECT_EQ(geometry(), screen);
    EXPECT_EQ(presenter_->viewport(), (Viewport{0, 0, 1920, 1080}));
    EXPECT_EQ(presenter_->windowWidth(), 1920);
    EXPECT_EQ(presenter_->windowHeight(), 1080);
    if (managed()) {
        EXPECT_TRUE(x_.hasState(id_, "_NET_WM_STATE_FULLSCREEN"));
        // The panel's strip is covered, and the panel is not on top of the picture.
        EXPECT_TRUE(x_.above(x_.topLevelOf(id_), x_.topLevelOf(panel_->window())));
    }

    presenter_->toggleFullscreen();
    EXPECT_EQ(presenter_->lastMessage(), "Windowed Mode");
    EXPECT_FALSE(presenter_->fullscreen());
    ASSERT_TRUE(stepUntil([&] { return geometry() == before; })) << geometry();
    settle();
    EXPECT_EQ(geometry(), before);
    EXPECT_EQ(presenter_->viewport(), (Viewport{0, 0, 1280, 720}));
    EXPECT_TRUE(presenter_->window().decorated());
    if (managed()) {
        EXPECT_FALSE(x_.hasState(id_, "_NET_WM_STATE_FULLSCREEN"));
    }
}

TEST_P(PresenterOnDesktop, FourAspectSwitchesKeepTheWindowSizeAndAnExactViewport) {
    const Geometry before = geometry();
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        presenter_->switchAspect();
        const bool fourThree = i % 2 == 0;
        EXPECT_EQ(presenter_->lastMessage(),
                  fourThree ? "Set 4:3 aspect ratio" : "Set 16:9 aspect ratio");
        const Viewport exact = fourThree ? Viewport{160, 0, 960, 720} : Viewport{0, 0, 1280, 720};
        // At once, without waiting for the window system...
        EXPECT_EQ(presenter_->viewport(), exact);
        // ...and still after every event it sends.
        settle();
        EXPECT_EQ(presenter_->viewport(), exact);
        EXPECT_EQ(geometry(), before);
    }
}

TEST_P(PresenterOnDesktop, ResizeAndOneToNFollowTheSizeTheWindowIsGranted) {
    const Geometry before = geometry();
    presenter_->toggleOneToNScaling(1.0f);
    EXPECT_EQ(presenter_->viewport(), (Viewport{0, 0, 1280, 720}));

    presenter_->resizeTo(480);
    EXPECT_EQ(presenter_->lastMessage(), "Resized to 853x480");
    ASSERT_TRUE(stepUntil([&] { return geometry().width == 853 && geometry().height == 480; }))
        << geometry();
    settle();
    // The 1:1 picture centred in the smaller window, its edges cut off evenly.
    EXPECT_EQ(presenter_->viewport(), (Viewport{-213, -120, 1280, 720}));
    presenter_->toggleOneToNScaling(1.0f);
    EXPECT_EQ(presenter_->viewport(), (Viewport{0, 0, 853, 479}));

    // A resize still on its way when the aspect changes is not undone by it.
    presenter_->resizeTo(720);
    presenter_->switchAspect();
    ASSERT_TRUE(stepUntil([&] { return geometry().width == 1280 && geometry().height == 720; }))
        << geometry();
    settle();
    EXPECT_EQ(geometry(), before);
    EXPECT_EQ(presenter_->viewport(), (Viewport{160, 0, 960, 720}));

    // From full screen, resizeTo returns to the window first.
    presenter_->toggleFullscreen();
    ASSERT_TRUE(stepUntil([&] { return geometry().width == 1920; })) << geometry();
    presenter_->resizeTo(576);
    EXPECT_FALSE(presenter_->fullscreen());
    EXPECT_EQ(presenter_->lastMessage(), "Resized to 1024x576");
    ASSERT_TRUE(stepUntil([&] {
        return geometry() == Geometry{before.x, before.y, 1024, 576};
    })) << geometry();
    settle();
    EXPECT_EQ(geometry(), (Geometry{before.x, before.y, 1024, 576}));
    EXPECT_EQ(presenter_->viewport(), (Viewport{128, 0, 768, 576}));
}

INSTANTIATE_TEST_SUITE_P(Desktops, PresenterOnDesktop,
                         ::testing::Values(Desktop::Bare, Desktop::WindowManager),
                         lumo::test::desktopName);

} // namespace
} // namespace lumo
