// The display-mode handling against a real X server: modes are added with xrandr at the
// current resolution, chosen and set through XRandR, read back with xrandr, and the desktop's
// mode is put back afterwards.
#include "base/stuff.h"
#include "fixtures/XrandrModes.h"
#include "platform/display/DisplayModes.h"
#include "video/ResHandling.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace lumo {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

using test::AddedModes;
using test::queryXrandr;
using test::xrandr;
using test::XrandrState;

std::string hex(std::uint64_t id) {
    return formatString("0x%llx", static_cast<unsigned long long>(id));
}

// Adds modes to the handled output and takes them away again, putting the desktop's mode and
// screen size back first, so that later tests see the display as it was.
class DisplayModesTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) {
            GTEST_SKIP() << "DISPLAY is not set; these tests need an X display";
        }
        const auto state = queryXrandr();
        ASSERT_TRUE(state) << "`xrandr --verbose` gave no connected output";
        ASSERT_FALSE(state->currentModeId.empty()) << "the output is switched off";
        original_ = *state;
        modes_.emplace(*state, "lumo-test-" + std::to_string(::getpid()) + "-");
        prefix_ = modes_->prefix();
    }

    void TearDown() override {
        if (!original_) {
            return;
        }
        display::restoreDisplayMode();
        modes_->removeAll();
        const auto after = queryXrandr();
        ASSERT_TRUE(after);
        EXPECT_EQ(after->currentModeId, original_->currentModeId);
        EXPECT_EQ(after->screenWidth, original_->screenWidth);
        for (const std::string& name : modes_->names()) {
            EXPECT_EQ(after->modeIds.count(name), 0u) << name << " is still there";
        }
    }

    std::string addMode(const std::string& suffix, unsigned width, unsigned height, double hz,
                        const std::string& syncFlags = "") {
        return modes_->add(suffix, width, height, hz, syncFlags);
    }

    static std::string currentModeId() { return test::currentModeId(); }

    std::string foundLine(unsigned hz, unsigned flags) const {
        return formatString("Found display mode:\n%5d x%5d @%4dHz, %2dbpp, %x\n",
                            static_cast<int>(original_->screenWidth),
                            static_cast<int>(original_->screenHeight), static_cast<int>(hz), 32,
                            flags);
    }

    std::optional<XrandrState> original_;
    std::optional<AddedModes> modes_;
    std::string prefix_;
};

// 59.94 Hz counts as 59, 118.5 Hz as 118 and 60.02 Hz as 60: for a frame rate of 59 the first
// two match and the one enumerated last is set; the 60 Hz mode does not match.
TEST_F(DisplayModesTest, LastMatchIsSetAndTheDesktopModeComesBack) {
    const unsigned w = original_->screenWidth;
    const unsigned h = original_->screenHeight;
    const std::string id59 = addMode("59", w, h, 59.94, "+hsync +vsync");
    const std::string id60 = addMode("60", w, h, 60.02);
    const std::string id118 = addMode("118", w, h, 118.5);
    ASSERT_FALSE(HasFailure());

    CaptureStdout();
    setRefreshRate(59);
    std::fflush(stdout);
    EXPECT_EQ(GetCapturedStdout(), foundLine(59, 0x5) + foundLine(118, 0));
    EXPECT_EQ(currentModeId(), id118);
    EXPECT_EQ(queryXrandr()->screenWidth, w);
    EXPECT_TRUE(display::processDisplayModes().changed());

    // A second change: the restore still goes back to the mode before the first one.
    CaptureStdout();
    setRefreshRate(60);
    std::fflush(stdout);
    EXPECT_EQ(GetCapturedStdout(), foundLine(60, 0));
    EXPECT_EQ(currentModeId(), id60);

    display::restoreDisplayMode();
    EXPECT_EQ(currentModeId(), original_->currentModeId);
    EXPECT_FALSE(display::processDisplayModes().changed());

    // Idempotent: nothing more is put back, even after another program changed the mode.
    ASSERT_TRUE(xrandr("--output " + original_->output + " --mode " + id59));
    display::restoreDisplayMode();
    EXPECT_EQ(currentModeId(), id59);
}

TEST_F(DisplayModesTest, NoMatchGivesTheWarningAndChangesNothing) {
    const unsigned w = original_->screenWidth;
    const unsigned h = original_->screenHeight;
    addMode("59", w, h, 59.94);
    addMode("60", w, h, 60.02);
    addMode("other-size", w / 2, h / 2, 50.01); // 50 Hz, but not at the current resolution
    ASSERT_FALSE(HasFailure());

    CaptureStdout();
    setRefreshRate(50);
    std::fflush(stdout);
    EXPECT_EQ(GetCapturedStdout(), "Warning: No suitable display mode found.\n");
    EXPECT_EQ(currentModeId(), original_->currentModeId);
    EXPECT_FALSE(display::processDisplayModes().changed());
    display::restoreDisplayMode();
    EXPECT_EQ(currentModeId(), original_->currentModeId);
}

// What the layer reads agrees with xrandr, and a mode too large for the screen grows the
// screen, which shrinks back on restore.
TEST_F(DisplayModesTest, ModesAgreeWithXrandrAndTheScreenFollowsTheMode) {
    const unsigned w = original_->screenWidth;
    const unsigned h = original_->screenHeight;
    const std::string smallId = addMode("small", w / 2, h / 2, 60.02);
    const std::string fullId = addMode("full", w, h, 59.94);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(xrandr(formatString("--output %s --mode %s --fb %ux%u", original_->output.c_str(),
                                    smallId.c_str(), w / 2, h / 2)));
    ASSERT_EQ(queryXrandr()->screenWidth, w / 2);

    display::XRandRDisplayModes modes;
    ASSERT_TRUE(modes.available());
    display::DisplayMode current;
    ASSERT_TRUE(modes.currentMode(current));
    EXPECT_EQ(hex(current.id), smallId);
    EXPECT_EQ(current.width, w / 2);
    EXPECT_EQ(current.height, h / 2);
    EXPECT_EQ(current.refreshHz, 60u);
    EXPECT_EQ(current.bitsPerPixel, 32u); // the test server runs at depth 24

    const std::vector<display::DisplayMode> list = modes.modes();
    const display::DisplayMode* full = nullptr;
    for (const display::DisplayMode& m : list) {
        if (hex(m.id) == fullId) {
            full = &m;
        }
        if (hex(m.id) == original_->currentModeId) {
            EXPECT_EQ(m.width, w);
        }
    }
    ASSERT_NE(full, nullptr) << "the added mode is not enumerated";
    EXPECT_EQ(full->width, w);
    EXPECT_EQ(full->height, h);
    EXPECT_EQ(full->refreshHz, 59u);
    // The added modes come last, in the order they were added.
    ASSERT_GE(list.size(), 2u);
    EXPECT_EQ(hex(list[list.size() - 2].id), smallId);
    EXPECT_EQ(hex(list.back().id), fullId);

    ASSERT_TRUE(modes.setMode(*full));
    auto state = queryXrandr();
    EXPECT_EQ(state->currentModeId, fullId);
    EXPECT_EQ(state->screenWidth, w);
    EXPECT_EQ(state->screenHeight, h);

    EXPECT_TRUE(modes.restoreDisplayMode());
    state = queryXrandr();
    EXPECT_EQ(state->currentModeId, smallId);
    EXPECT_EQ(state->screenWidth, w / 2);
    EXPECT_EQ(state->screenHeight, h / 2);
}

// A mode the output does not have is refused without a change, and nothing is remembered.
TEST_F(DisplayModesTest, ForeignModeIsRefused) {
    const unsigned w = original_->screenWidth;
    const unsigned h = original_->screenHeight;
    // Known to the server, but not added to the output.
    const std::string loose = prefix_ + "loose";
    ASSERT_TRUE(xrandr(formatString("--newmode %s %.6f %u %u %u %u %u %u %u %u", loose.c_str(),
                                    50.01 * (w + 280) * (h + 45) / 1e6, w, w + 88, w + 132, w + 280,
                                    h, h + 4, h + 9, h + 45)));
    modes_->remember(loose);
    const std::string looseId = queryXrandr()->modeIds.at(loose);

    display::XRandRDisplayModes modes;
    display::DisplayMode foreign{std::stoull(looseId, nullptr, 16), w, h, 50, 32, 0};
    EXPECT_FALSE(modes.setMode(foreign));
    EXPECT_FALSE(modes.changed());
    EXPECT_EQ(currentModeId(), original_->currentModeId);
    // A mode that no longer exists at all.
    display::DisplayMode gone = foreign;
    gone.id = 0x7ffffff0;
    EXPECT_FALSE(modes.setMode(gone));
    EXPECT_FALSE(modes.changed());
    EXPECT_EQ(currentModeId(), original_->currentModeId);
}

} // namespace
} // namespace lumo
