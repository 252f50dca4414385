// The real program on the bare test display and under a real window manager (openbox), which
// frames and places the window itself and carries the user's close request to it.
#include "fixtures/LogLines.h"
#include "fixtures/LumoProcess.h"
#include "fixtures/WindowManager.h"

#include <chrono>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>

namespace lumo {
namespace {

using lumo::test::Desktop;
using lumo::test::LumoProcess;
using lumo::test::LumoRun;
using ::testing::EndsWith;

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

INSTANTIATE_TEST_SUITE_P(Desktops, LumoOnDesktop,
                         ::testing::Values(Desktop::Bare, Desktop::WindowManager),
                         lumo::test::desktopName);

} // namespace
} // namespace lumo
