// Where a window that does not fit the monitor's work area goes (window::fitIntoWorkArea): the
// largest size of its aspect that fits with the window manager's frame, centred in the work
// area; a window that fits keeps its placement.
#include "platform/window/Window.h"

#include <gtest/gtest.h>
#include <optional>
#include <vector>

namespace lumo::window {
namespace {

TEST(WindowFitTest, AWindowThatDoesNotFitTakesTheLargestSizeOfItsAspectInsideTheWorkArea) {
    struct Case {
        const char* what;
        int width;
        int height;
        FrameExtents frame;
        ScreenArea workArea;
        std::optional<ScreenArea> expected; // x, y, width, height of the client area
    };
    const ScreenArea screen{0, 0, 1920, 1080};
    const FrameExtents openbox{1, 24, 1, 1}; // about what openbox's default theme adds
    const std::vector<Case> cases = {
        {"720p fits the screen at (10, 10)", 1280, 720, {}, screen, std::nullopt},
        {"720p with a frame fits: the title bar above is the manager's", 1280, 720, openbox, screen,
         std::nullopt},
        {"1080p on a bare 1080p screen: its own size, moved inside",
         1920,
         1080,
         {},
         screen,
         ScreenArea{0, 0, 1920, 1080}},
        // 1918 x 1055 are left: 16:9 exactly at 1872 x 1053, centred.
        {"1080p in a frame on a 1080p screen", 1920, 1080, openbox, screen,
         ScreenArea{24, 25, 1872, 1053}},
        // A panel of 40 pixels at the top: 1920 x 1040 left, 1840 x 1035 is 16:9.
        {"1080p under a panel",
         1920,
         1080,
         {},
         ScreenArea{0, 40, 1920, 1040},
         ScreenArea{40, 42, 1840, 1035}},
        {"a work area that limits the width",
         1280,
         720,
         {},
         ScreenArea{100, 0, 800, 1080},
         ScreenArea{100, 315, 800, 450}},
        // 1366:768 reduces to 683:384, whose multiples come nowhere near: to the pixel instead.
        {"an aspect with no near multiple",
         1366,
         768,
         {},
         ScreenArea{0, 0, 1280, 1024},
         ScreenArea{0, 152, 1280, 720}},
        {"a second monitor to the right",
         1920,
         1080,
         {},
         ScreenArea{1920, 0, 1280, 1024},
         ScreenArea{1920, 152, 1280, 720}},
        {"a work area no larger than the frame", 1920, 1080, FrameExtents{10, 10, 10, 10},
         ScreenArea{0, 0, 20, 20}, std::nullopt},
    };
    for (const Case& c : cases) {
        const std::optional<ScreenArea> placed =
            fitIntoWorkArea(c.width, c.height, 10, 10, c.frame, c.workArea);
        ASSERT_EQ(placed.has_value(), c.expected.has_value()) << c.what;
        if (!placed) {
            continue;
        }
        EXPECT_EQ(placed->x, c.expected->x) << c.what;
        EXPECT_EQ(placed->y, c.expected->y) << c.what;
        EXPECT_EQ(placed->width, c.expected->width) << c.what;
        EXPECT_EQ(placed->height, c.expected->height) << c.what;
        // Inside the work area, frame and all.
        EXPECT_GE(placed->x - c.frame.left, c.workArea.x) << c.what;
        EXPECT_GE(placed->y - c.frame.top, c.workArea.y) << c.what;
        EXPECT_LE(placed->x + placed->width + c.frame.right, c.workArea.x + c.workArea.width)
            << c.what;
        EXPECT_LE(placed->y + placed->height + c.frame.bottom, c.workArea.y + c.workArea.height)
            << c.what;
    }
}

} // namespace
} // namespace lumo::window
