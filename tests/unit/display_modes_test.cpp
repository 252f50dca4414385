// Picking the display mode for a frame rate, and the display-mode handling over a display of
// the test's own making.
#include "base/RTAssert.h"
#include "fixtures/ScratchDir.h"
#include "platform/display/DisplayModes.h"
#include "video/ResHandling.h"

#include <X11/extensions/randr.h>
#include <algorithm>
#include <cstdio>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace lumo {
namespace {

using display::DisplayMode;
using display::ModeSelection;
using display::selectDisplayMode;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

// The braces fill DisplayMode by position, so a change in the order of its fields has to be
// followed here. The defaults give a 32-bit mode without flags, which leaves the tables to state
// only what matters to a case.
DisplayMode mode(std::uint64_t id, unsigned width, unsigned height, unsigned hz, unsigned bpp = 32,
                 unsigned flags = 0) {
    return DisplayMode{id, width, height, hz, bpp, flags};
}

// Keeps the order of the modes, so comparing the ids checks both which modes matched and the order
// they came in.
std::vector<std::uint64_t> idsOf(const std::vector<DisplayMode>& modes) {
    std::vector<std::uint64_t> ids;
    for (const DisplayMode& m : modes) {
        ids.push_back(m.id);
    }
    return ids;
}

// The rate is the dot clock divided by the product of both totals: 148500000 / (2200 * 1125) is
// 60, while 148351648 gives 59.94 and so 59.
TEST(DisplayModeRefresh, WholeHertzRoundedDownFromTheTimings) {
    struct Case {
        const char* what;
        std::uint64_t dotClockHz;
        unsigned hTotal, vTotal;
        std::uint64_t flags;
        unsigned expected;
    };
    // Interlace doubles the rate, 74250000 / 2475000 = 30 becoming 60, and doublescan halves it,
    // 59.94 becoming 29.97 and so 29. With both, rounding has to come last, as 29 doubled would
    // give 58 instead of 59. A zero total must give 0 rather than a division by zero. In the last
    // case 65535 * 65535 * 2 is 8589672450, which no longer fits in 32 bits.
    const Case cases[] = {
        {"1080p at 60.00", 148'500'000, 2200, 1125, 0, 60},
        {"1080p at 59.94", 148'351'648, 2200, 1125, 0, 59},
        {"a hair below 60", 148'499'999, 2200, 1125, 0, 59},
        {"1080p at 118.5", 293'287'500, 2200, 1125, 0, 118},
        {"720p at 50.00", 74'250'000, 1980, 750, 0, 50},
        {"1080i counts fields", 74'250'000, 2200, 1125, RR_Interlace, 60},
        {"doublescan halves the rate", 25'175'000, 800, 525, RR_DoubleScan, 29},
        {"both cancel out", 25'175'000, 800, 525, RR_DoubleScan | RR_Interlace, 59},
        {"sync polarities play no part", 148'500'000, 2200, 1125,
         RR_HSyncPositive | RR_VSyncPositive, 60},
        {"no dot clock (virtual screen)", 0, 0, 0, 0, 0},
        {"no dot clock, real totals", 0, 2200, 1125, 0, 0},
        {"no horizontal total", 148'500'000, 0, 1125, 0, 0},
        {"no vertical total", 148'500'000, 2200, 0, RR_Interlace, 0},
        {"largest totals do not overflow", 17'179'344'900ull, 65535, 65535, RR_DoubleScan, 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(display::refreshHz(c.dotClockHz, c.hTotal, c.vTotal, c.flags), c.expected)
            << c.what;
    }
}

// A mode suits when its size is exactly the one asked for, it has 32 bits per pixel and its
// nonzero rate is a whole multiple of the wanted one. The last such mode in list order is chosen.
TEST(DisplayModeSelection, LastSuitableModeInEnumerationOrderIsChosen) {
    struct Case {
        const char* what;
        unsigned width, height, rate;
        std::vector<DisplayMode> modes;
        // Ids expected to match, in list order; empty means that nothing may be chosen.
        std::vector<std::uint64_t> matches;
    };
    // 118 is twice 59 and suits it, while 60 leaves a remainder of 1. For 24, the rates 24, 48,
    // 72, 120 and 144 divide evenly, giving ids 1, 3, 6, 8 and 9. Zero needs rules of its own: 0
    // Hz leaves no remainder for any wanted rate, and a wanted rate of 0 cannot be divided by.
    const Case cases[] = {
        {"59 and 118 both suit 59: the later one",
         1920,
         1080,
         59,
         {mode(1, 1920, 1080, 59), mode(2, 1920, 1080, 118)},
         {1, 2}},
        {"order decides, not the higher rate",
         1920,
         1080,
         59,
         {mode(1, 1920, 1080, 118), mode(2, 1920, 1080, 59)},
         {1, 2}},
        {"60 is no multiple of 59", 1920, 1080, 59, {mode(1, 1920, 1080, 60)}, {}},
        {"59 (from 59.94) is no multiple of 60", 1920, 1080, 60, {mode(1, 1920, 1080, 59)}, {}},
        {"multiples of 24",
         1920,
         1080,
         24,
         {mode(1, 1920, 1080, 24), mode(2, 1920, 1080, 25), mode(3, 1920, 1080, 48),
          mode(4, 1920, 1080, 50), mode(5, 1920, 1080, 60), mode(6, 1920, 1080, 72),
          mode(7, 1920, 1080, 100), mode(8, 1920, 1080, 120), mode(9, 1920, 1080, 144),
          mode(10, 1920, 1080, 30)},
         {1, 3, 6, 8, 9}},
        {"only the exact size",
         1920,
         1080,
         60,
         {mode(1, 1280, 720, 60), mode(2, 1920, 1200, 60), mode(3, 1080, 1920, 60),
          mode(4, 2560, 1080, 60), mode(5, 1920, 1080, 60)},
         {5}},
        {"only 32 bits per pixel",
         1920,
         1080,
         60,
         {mode(1, 1920, 1080, 60, 16), mode(2, 1920, 1080, 60, 24), mode(3, 1920, 1080, 60, 8)},
         {}},
        {"0 Hz is no rate at all",
         1920,
         1080,
         60,
         {mode(1, 1920, 1080, 0), mode(2, 1920, 1080, 60), mode(3, 1920, 1080, 0)},
         {2}},
        {"0 Hz does not suit rate 1 either", 1920, 1080, 1, {mode(1, 1920, 1080, 0)}, {}},
        {"rate 1 suits every real rate",
         1920,
         1080,
         1,
         {mode(1, 1920, 1080, 23), mode(2, 1920, 1080, 59)},
         {1, 2}},
        {"rate 0 suits nothing", 1920, 1080, 0, {mode(1, 1920, 1080, 60)}, {}},
        {"a rate above the mode's", 1920, 1080, 120, {mode(1, 1920, 1080, 60)}, {}},
        {"no modes", 1920, 1080, 60, {}, {}},
        {"the same timings twice: the later entry",
         1920,
         1080,
         50,
         {mode(7, 1920, 1080, 50), mode(8, 1920, 1080, 50)},
         {7, 8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ModeSelection selection = selectDisplayMode(c.modes, c.width, c.height, c.rate);
        EXPECT_EQ(idsOf(selection.matches), c.matches);
        if (c.matches.empty()) {
            EXPECT_FALSE(selection.chosen);
        } else {
            // Fatal when nothing was chosen, because the next line dereferences it.
            ASSERT_TRUE(selection.chosen);
            // Compared by id, since two entries can share the same timings, as 7 and 8 do in the
            // last case.
            EXPECT_EQ(selection.chosen->id, c.matches.back());
            for (const DisplayMode& m : c.modes) {
                // modeSuits judges one mode by itself and must agree with the list: true for the
                // ids in matches, false for the rest.
                EXPECT_EQ(display::modeSuits(m, c.width, c.height, c.rate),
                          std::find(c.matches.begin(), c.matches.end(), m.id) != c.matches.end())
                    << "mode " << m.id;
            }
        }
    }
}

// A display whose modes the test lays out, recording the modes it is asked to set.
class FakeDisplay : public display::DisplayModeControl {
public:
    bool currentMode(DisplayMode& mode) override {
        // Without a current mode the caller's variable stays untouched and only the return value
        // tells of the failure.
        if (!current) {
            return false;
        }
        mode = *current;
        return true;
    }
    std::vector<DisplayMode> modes() override {
        // Counted so that a test can tell an empty list from one that was never asked for.
        ++enumerations;
        return list;
    }
    bool setMode(const DisplayMode& mode) override {
        // The request is recorded even when it is about to be refused, and current is not updated,
        // so a test sees what was asked for rather than a changed display.
        set.push_back(mode);
        return accepts;
    }

    // Empty stands for a display whose current mode cannot be determined.
    std::optional<DisplayMode> current;
    std::vector<DisplayMode> list;
    bool accepts = true;
    std::vector<DisplayMode> set;
    int enumerations = 0;
};

// setRefreshRate takes the width and height from the current mode and the rate from its caller,
// prints each match in list order and asks for the last one.
TEST(ResHandling, LogsEveryMatchAndSetsTheLast) {
    // The ids differ from the positions in the list, so an index mistaken for an id would show.
    // The first entry has a rate of 0 and must not match, although it serves as the current mode
    // in some cases.
    const std::vector<DisplayMode> desktop = {
        mode(0x3a, 1920, 1080, 0),
        mode(0x41, 1920, 1080, 59, 32, RR_HSyncPositive | RR_VSyncPositive),
        mode(0x42, 1920, 1080, 60),
        mode(0x43, 1920, 1080, 118, 32, RR_Interlace),
        mode(0x44, 1280, 720, 59),
        mode(0x45, 640, 480, 59),
    };
    struct Case {
        const char* what;
        DisplayMode current;
        unsigned rate;
        bool accepts;
        std::string output;
        // The id handed to setMode, or nullopt when setMode must not be called at all.
        std::optional<std::uint64_t> set;
    };
    // The last number of each output line is the mode's flags in hexadecimal: both positive sync
    // flags give 1 + 4 = 5, and RR_Interlace, 16, prints as 10. Widths and heights are padded to
    // four places and rates to three. Rate 50 finds nothing because 59, 60 and 118 leave
    // remainders of 9, 10 and 18.
    const Case cases[] = {
        {"two matches, the later one set", desktop[0], 59, true,
         "Found display mode:\n 1920 x 1080 @  59Hz, 32bpp, 5\n"
         "Found display mode:\n 1920 x 1080 @ 118Hz, 32bpp, 10\n",
         0x43},
        {"the current rate and depth play no part", mode(0x99, 1920, 1080, 75, 16), 60, true,
         "Found display mode:\n 1920 x 1080 @  60Hz, 32bpp, 0\n", 0x42},
        {"a smaller resolution", desktop[4], 59, true,
         "Found display mode:\n 1280 x  720 @  59Hz, 32bpp, 0\n", 0x44},
        {"a refused change is not reported", desktop[5], 59, false,
         "Found display mode:\n  640 x  480 @  59Hz, 32bpp, 0\n", 0x45},
        {"no match", desktop[0], 50, true, "Warning: No suitable display mode found.\n",
         std::nullopt},
        {"a resolution without modes", mode(0x99, 3840, 2160, 60), 60, true,
         "Warning: No suitable display mode found.\n", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeDisplay fake;
        fake.current = c.current;
        fake.list = desktop;
        fake.accepts = c.accepts;
        CaptureStdout();
        setRefreshRate(c.rate, fake);
        // The output has to leave the stdio buffer before the capture is read, or the comparison
        // could miss it.
        std::fflush(stdout);
        EXPECT_EQ(GetCapturedStdout(), c.output);
        if (c.set) {
            // Exactly one request, even with two matches; being fatal, it also guards the index
            // below.
            ASSERT_EQ(fake.set.size(), 1u);
            EXPECT_EQ(fake.set[0].id, *c.set);
        } else {
            EXPECT_TRUE(fake.set.empty());
        }
    }
}

TEST(ResHandling, ModesThatCannotBeReadGiveTheWarning) {
    FakeDisplay fake; // no modes listed, as when enumeration fails
    CaptureStdout();
    // Takes the size directly, so the unset current mode does not matter here, unlike in
    // setRefreshRate.
    findAndSetDisplayMode(1920, 1080, 60, fake);
    std::fflush(stdout);
    EXPECT_EQ(GetCapturedStdout(), "Warning: No suitable display mode found.\n");
    // One enumeration shows that the warning came from the empty list and not from giving up
    // before asking for it.
    EXPECT_EQ(fake.enumerations, 1);
    EXPECT_TRUE(fake.set.empty());
}

TEST(ResHandling, UnknownCurrentModeIsAFailedCheck) {
    // The failed check writes error.log, which belongs in a scratch directory.
    test::ScratchDir scratch;
    FakeDisplay fake;
    // A suitable mode is on offer, so the empty set list below shows that the failed check stopped
    // the call, not a lack of matches.
    fake.list = {mode(1, 1920, 1080, 60)};
    CaptureStdout();
    CaptureStderr();
    EXPECT_THROW(setRefreshRate(60, fake), RTAssertException);
    const std::string err = GetCapturedStderr();
    std::fflush(stdout);
    EXPECT_EQ(GetCapturedStdout(), "");
    // The check text names a Windows call although the modes come from the display interface here;
    // it is part of the fixed report, and its parentheses are escaped for the regular expression.
    EXPECT_THAT(
        err, ::testing::MatchesRegex("Runtime assertion failed in ResHandling on line [0-9]+\n"
                                     "# Check: EnumDisplaySettings\\(NULL, ENUM_CURRENT_SETTINGS, "
                                     "&current\\) == TRUE\n"
                                     "# Message: Could not determine current display mode\\.\n"));
    EXPECT_EQ(test::slurp("error.log"), err);
    // The current mode is checked first, so a failure there ends the call before the modes are
    // listed.
    EXPECT_EQ(fake.enumerations, 0);
    EXPECT_TRUE(fake.set.empty());
}

// Without any X display, the process's own display has no current mode.
TEST(ResHandling, NoDisplayIsAFailedCheckAndNothingToRestore) {
    test::ScratchDir scratch;
    // A display name that cannot be opened. The object is still constructed, and its methods
    // report failure through their return values instead of raising.
    display::XRandRDisplayModes none(":lumo-no-such-display");
    EXPECT_FALSE(none.available());
    DisplayMode current;
    EXPECT_FALSE(none.currentMode(current));
    EXPECT_TRUE(none.modes().empty());
    EXPECT_FALSE(none.setMode(mode(1, 1920, 1080, 60)));
    // A refused setMode must not count as a change, or the restore below would have something to
    // undo.
    EXPECT_FALSE(none.changed());
    // Nothing was changed, so there is nothing to put back, and that counts as success.
    EXPECT_TRUE(none.restoreDisplayMode());
    CaptureStderr();
    // The real display class leads to the same failed check as the fake one, because currentMode
    // returns false in both.
    EXPECT_THROW(setRefreshRate(60, none), RTAssertException);
    EXPECT_THAT(GetCapturedStderr(),
                ::testing::HasSubstr("# Message: Could not determine current display mode.\n"));
}

} // namespace
} // namespace lumo
