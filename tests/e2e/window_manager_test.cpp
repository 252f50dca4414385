// The real program on the bare test display and under a real window manager (openbox), which
// frames and places the window itself and carries the user's close request to it.
#include "fixtures/LogLines.h"
#include "fixtures/LumoProcess.h"
#include "fixtures/WindowManager.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <array>
#include <chrono>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <optional>
#include <thread>

namespace lumo {
namespace {

using lumo::test::Desktop;
using lumo::test::LumoProcess;
using lumo::test::LumoRun;
using ::testing::EndsWith;
using ::testing::HasSubstr;

class LumoOnDesktop : public ::testing::TestWithParam<Desktop> {
protected:
    void SetUp() override {
        desktop_.begin(GetParam());
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        before_ = lumo::test::screenSaverTimeout();
        lumo::test::setScreenSaverTimeout(kKnownTimeout);
    }
    void TearDown() override {
        if (before_ >= 0) {
            lumo::test::setScreenSaverTimeout(before_);
        }
        desktop_.end();
    }

    static constexpr int kKnownTimeout = 613;
    lumo::test::DesktopUnderTest desktop_;
    int before_ = -1;
};

TEST_P(LumoOnDesktop, TheWindowGoesWhereTheProgramPutsItAndACloseRequestEndsItWithCodeZero) {
    LumoProcess lumo(LumoRun{});
    ASSERT_NE(lumo.waitForWindow(), 0u) << lumo.standardError();
    // A window manager places the window first and grants the program's position after.
    std::optional<lumo::test::WindowGeometry> geometry;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
        geometry = lumo.geometry();
        if (geometry && geometry->x == 10 && geometry->y == 10) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    ASSERT_TRUE(geometry);
    EXPECT_EQ(geometry->width, 1280);
    EXPECT_EQ(geometry->height, 720);
    EXPECT_EQ(geometry->x, 10);
    EXPECT_EQ(geometry->y, 10);
    EXPECT_EQ(geometry->title, "Lumo version 5.1851 built on 2014/04/20 20:16:55");
    EXPECT_EQ(lumo::test::screenSaverTimeout(), 0);

    lumo.requestClose(); // through the window manager where one runs
    EXPECT_EQ(lumo.waitForExit(), std::optional<int>(0)) << lumo.standardError();
    EXPECT_THAT(lumo.log(), EndsWith(lumo::test::kShutdownLines));
    EXPECT_EQ(lumo.errorLog(), "");
    EXPECT_EQ(lumo.standardError(), "");
    EXPECT_EQ(lumo::test::screenSaverTimeout(), kKnownTimeout);
}

// Four CARDINALs of a property (_NET_WORKAREA's first desktop, _NET_FRAME_EXTENTS), or none.
std::optional<std::array<long, 4>> cardinals(::Window window, const char* name) {
    ::Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        return std::nullopt;
    }
    std::optional<std::array<long, 4>> values;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window != 0 ? window : DefaultRootWindow(display),
                           XInternAtom(display, name, False), 0, 4, False, XA_CARDINAL, &type,
                           &format, &count, &after, &data) == Success &&
        data != nullptr && format == 32 && count == 4) {
        const auto* longs = reinterpret_cast<const long*>(data);
        values = std::array<long, 4>{longs[0], longs[1], longs[2], longs[3]};
    }
    if (data != nullptr) {
        XFree(data);
    }
    XCloseDisplay(display);
    return values;
}

// A 1080p window on the 1920 x 1080 test screen would hang off it at the placement (10, 10),
// and under a window manager its frame takes room too: it opens inside the work area, frame
// and all, at the largest size of the frame's 16:9 that fits (its own size on the bare screen),
// and the log says so.
TEST_P(LumoOnDesktop, A1080pWindowOpensInsideTheWorkAreaWithTheFramesAspect) {
    LumoRun run;
    run.args = {"-mode=1080p60", "-disable-audio"};
    LumoProcess lumo(run);
    const unsigned long window = lumo.waitForWindow();
    ASSERT_NE(window, 0u) << lumo.standardError();
    std::array<long, 4> workArea{0, 0, 1920, 1080}; // the screen, without a window manager
    std::array<long, 4> frame{0, 0, 0, 0};          // left, right, top, bottom
    if (desktop_.managed()) {
        const auto area = cardinals(0, "_NET_WORKAREA");
        ASSERT_TRUE(area);
        workArea = *area;
    }
    // The window manager places the window and grants its size after the program asked.
    std::optional<lumo::test::WindowGeometry> g;
    const auto inside = [&] {
        if (desktop_.managed()) {
            if (const auto extents = cardinals(window, "_NET_FRAME_EXTENTS")) {
                frame = *extents;
            }
        }
        return g && g->x - frame[0] >= workArea[0] && g->y - frame[2] >= workArea[1] &&
               g->x + g->width + frame[1] <= workArea[0] + workArea[2] &&
               g->y + g->height + frame[3] <= workArea[1] + workArea[3];
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
        g = lumo.geometry();
        if (inside() && g->width * 9 == g->height * 16) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    ASSERT_TRUE(g);
    EXPECT_TRUE(inside()) << g->width << "x" << g->height << "+" << g->x << "+" << g->y
                          << " in a frame of " << frame[0] << "," << frame[1] << "," << frame[2]
                          << "," << frame[3];
    EXPECT_EQ(g->width * 9, g->height * 16) << g->width << "x" << g->height;
    if (desktop_.managed()) {
        // As large as the frame leaves room for, to a step of 16:9 (16 x 9 pixels), on the side
        // that limits it.
        EXPECT_TRUE(g->width + 16 + frame[0] + frame[1] > workArea[2] ||
                    g->height + 9 + frame[2] + frame[3] > workArea[3])
            << g->width << "x" << g->height;
    } else {
        EXPECT_EQ(g->width, 1920);
        EXPECT_EQ(g->height, 1080);
        EXPECT_EQ(g->x, 0);
        EXPECT_EQ(g->y, 0);
    }
    EXPECT_THAT(lumo.log(), HasSubstr("The 1920x1080 window does not fit the work area "));
    EXPECT_THAT(lumo.log(), HasSubstr("it opens at " + std::to_string(g->width) + "x" +
                                      std::to_string(g->height) + "+" + std::to_string(g->x) + "+" +
                                      std::to_string(g->y) + ".\n"));

    lumo.requestClose();
    EXPECT_EQ(lumo.waitForExit(), std::optional<int>(0)) << lumo.standardError();
}

INSTANTIATE_TEST_SUITE_P(Desktops, LumoOnDesktop,
                         ::testing::Values(Desktop::Bare, Desktop::WindowManager),
                         lumo::test::desktopName);

} // namespace
} // namespace lumo
