// The real program playing compressed sound end to end: the test signal's audio taken from a
// fixture (AC-3 or DTS 5.1 in IEC 61937 bursts), the matching decoder switched on by
// startup.ini, SDL's disk driver writing the six-channel output. Each channel carries its tone
// and no noise burst comes out; a stereo DTS stream ends the program in order with its report.
#include "fixtures/BitstreamFixtures.h"
#include "fixtures/LumoProcess.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace lumo {
namespace {

using lumo::test::LumoProcess;
using lumo::test::LumoRun;

LumoRun bitstreamRun(const std::string& fixture, const std::string& startup) {
    LumoRun run;
    run.env["SDL_AUDIODRIVER"] = "disk";
    run.env["SDL_DISKAUDIOFILE"] = "sound.raw";
    run.env["LUMO_DEVICES"] = "testsignal:audio=" + test::bitstreamFixture(fixture);
    run.startupIni = startup + "\n";
    return run;
}

TEST(BitstreamEndToEnd, StartupSwitchTurnsTheFixtureIntoFivePointOneWithItsTones) {
    if (std::getenv("DISPLAY") == nullptr) {
        GTEST_SKIP() << "needs an X display (scripts/test starts one)";
    }
    struct Case {
        const char* fixture;
        const char* action;
    };
    const Case cases[] = {
        {"ac3_51.wav", "toggleDDDecoding"},
        {"dts_51.wav", "toggleDTSDecoding"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        LumoProcess lumo(bitstreamRun(c.fixture, c.action));
        ASSERT_NE(lumo.waitForWindow(), 0u) << lumo.standardError();
        std::this_thread::sleep_for(std::chrono::seconds(6));
        lumo.requestClose();
        ASSERT_EQ(lumo.waitForExit(), std::optional<int>(0)) << lumo.standardError();

        const std::string raw = lumo.file("sound.raw");
        const std::vector<std::uint8_t> bytes(raw.begin(), raw.end());
        const std::size_t second = 48000 * 6 * sizeof(float);
        ASSERT_GT(bytes.size(), 4 * second) << lumo.log();
        // Each channel's tone in its place, over 1.6 s from the second second on.
        const std::vector<std::uint8_t> middle(
            bytes.begin() + static_cast<std::ptrdiff_t>(2 * second),
            bytes.begin() + static_cast<std::ptrdiff_t>(2 * second) +
                static_cast<std::ptrdiff_t>(76800 * 6 * sizeof(float)));
        for (int ch = 0; ch < 6; ++ch) {
            SCOPED_TRACE(test::kChannelNames[ch]);
            EXPECT_EQ(test::dominantFrequency(test::channelOf(middle, ch)),
                      test::kFixtureTonesHz[ch]);
        }
        // No noise burst anywhere, also not at the start, while the first frame is staged (and
        // whether or not the switch is already on): -12 dBFS tones at 75 % volume stay far
        // below the full scale that bitstream bytes played as PCM reach.
        const std::vector<float> front = test::channelOf(bytes, 0);
        ASSERT_TRUE(std::any_of(front.begin(), front.end(), [](float x) {
            return std::fabs(x) > 1e-4f;
        })) << "no sound in the output";
        for (int ch : {0, 1}) {
            float loudest = 0;
            for (float x : test::channelOf(bytes, ch)) {
                loudest = std::max(loudest, std::fabs(x));
            }
            EXPECT_LT(loudest, 0.35f) << test::kChannelNames[ch];
        }
    }
}

TEST(BitstreamEndToEnd, StereoDtsEndsTheProgramInOrderWithTheLayoutReport) {
    if (std::getenv("DISPLAY") == nullptr) {
        GTEST_SKIP() << "needs an X display (scripts/test starts one)";
    }
    // A known screen-saver timeout, which the program sets to 0 while it runs and must put
    // back however it ends.
    constexpr int kKnownTimeout = 1234;
    test::setScreenSaverTimeout(kKnownTimeout);
    LumoProcess lumo(bitstreamRun("dts_stereo.wav", "toggleDTSDecoding"));
    EXPECT_EQ(lumo.waitForExit(), std::optional<int>(1)) << lumo.log();
    const std::string report = "Runtime assertion failed in Audio on line [0-9]+\n"
                               "# Check: \\(DCA_3F2R \\| DCA_LFE\\) == myFlags\n"
                               "# Message: DTS audio decode failed\\. Not 5\\.1 format\\?\n";
    EXPECT_THAT(lumo.errorLog(), ::testing::MatchesRegex(report));
    EXPECT_THAT(lumo.standardError(), ::testing::HasSubstr(lumo.errorLog()));
    // The stream was found, then its first frame failed the check; the desktop is as found.
    EXPECT_THAT(lumo.log(), ::testing::HasSubstr("# New DTS data stream found at pos"));
    EXPECT_EQ(test::screenSaverTimeout(), kKnownTimeout);
}

} // namespace
} // namespace lumo
