// The real program driven by real key presses (xdotool) and by startup.ini: actions run on a
// key's release and once, full screen and back, the shipped keys in place of a keys.ini that
// cannot be read, the volume key heard in SDL's disk-audio output, exit from a key and as the
// first startup command, an invalid startup call, and a display mode set by a startup command
// put back when the window is closed.
#include "fixtures/LogLines.h"
#include "fixtures/LumoProcess.h"
#include "fixtures/XrandrModes.h"
#include "platform/decklink/testsignal/TestSignal.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace lumo {
namespace {

using lumo::test::kShutdownLines;
using lumo::test::LumoProcess;
using lumo::test::LumoRun;
using lumo::test::occurrences;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Bound in every test's keys.ini: its release writes this warning, so that once the warning
// is in the log, every key event sent before it has been handled.
constexpr const char* kSyncBinding = "sync = GLFW_KEY_F9\n";
constexpr const char* kSyncLine = "Warning: Unknown action: sync\n";

class KeysEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) {
            GTEST_SKIP() << "needs an X display (scripts/test starts one)";
        }
    }

    // Presses and releases the sync key and waits until the program has handled it: the
    // count-th sync line is in the log.
    static bool sync(LumoProcess& lumo, std::size_t count) {
        lumo.key("F9");
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (occurrences(lumo.log(), kSyncLine) < count) {
            if (!lumo.running() || std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    // Waits until condition holds; false when it does not come.
    template <typename Condition>
    static bool waitFor(Condition condition) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    static bool waitForGeometry(LumoProcess& lumo, int x, int y, int width, int height) {
        return waitFor([&] {
            const auto g = lumo.geometry();
            return g && g->x == x && g->y == y && g->width == width && g->height == height;
        });
    }
};

// A press runs nothing, and neither do the presses that a held key repeats (the window system
// repeats a held key as further presses); the release runs the action once.
TEST_F(KeysEndToEnd, AnActionRunsOnceOnTheReleaseOnly) {
    LumoRun run;
    run.args = {"-disable-audio"};
    run.keysIni = std::string("setDisplayHz = GLFW_KEY_F5\n") + kSyncBinding;
    run.startupIni = "";
    LumoProcess lumo(run);
    ASSERT_NE(lumo.waitForWindow(), 0u) << lumo.standardError();
    const std::string ran = "Warning: No suitable display mode found.\n"; // the test display's

    for (int press = 0; press < 4; ++press) {
        lumo.keyDown("F5");
    }
    ASSERT_TRUE(sync(lumo, 1));
    EXPECT_EQ(occurrences(lumo.log(), ran), 0u) << lumo.log();

    lumo.keyUp("F5");
    ASSERT_TRUE(sync(lumo, 2));
    EXPECT_EQ(occurrences(lumo.log(), ran), 1u) << lumo.log();

    lumo.key("F5");
    ASSERT_TRUE(sync(lumo, 3));
    EXPECT_EQ(occurrences(lumo.log(), ran), 2u);

    lumo.requestClose();
    EXPECT_EQ(lumo.waitForExit(), std::optional<int>(0));
}

// The shipped keys.ini: F switches to full screen over the whole test screen and back to the
// window where it was; Escape ends the program through the exit path. (No window manager.)
TEST_F(KeysEndToEnd, TheShippedFullScreenAndExitKeys) {
    const int timeoutBefore = lumo::test::screenSaverTimeout();
    LumoRun run;
    run.args = {"-disable-audio"};
    LumoProcess lumo(run);
    ASSERT_NE(lumo.waitForWindow(), 0u) << lumo.standardError();
    ASSERT_TRUE(waitForGeometry(lumo, 10, 10, 1280, 720));

    lumo.key("f");
    EXPECT_TRUE(waitForGeometry(lumo, 0, 0, 1920, 1080));
    lumo.key("f");
    EXPECT_TRUE(waitForGeometry(lumo, 10, 10, 1280, 720));
    const auto g = lumo.geometry();
    ASSERT_TRUE(g);
    EXPECT_EQ(g->width, 1280);

    lumo.key("Escape");
    EXPECT_EQ(lumo.waitForExit(), std::optional<int>(0)) << lumo.standardError();
    EXPECT_THAT(lumo.log(), EndsWith(kShutdownLines));
    EXPECT_EQ(lumo.errorLog(), "");
    EXPECT_EQ(lumo::test::screenSaverTimeout(), timeoutBefore);
}

// A directory in place of the user's keys.ini and startup.ini: each is a warning naming it and
// the cause, the shipped keys are used instead, so Escape still ends the program.
TEST_F(KeysEndToEnd, FilesThatCannotBeReadAreNamedAndTheShippedKeysServe) {
    LumoRun run;
    run.args = {"-disable-audio"};
    // The build's own program, beside its shipped keys.ini, in a working directory of its own.
    run.program = (std::filesystem::path(LUMO_BIN_DIR) / "lumo").string();
    run.makeDirectories = {"keys.ini", "startup.ini"};
    LumoProcess lumo(run);
    ASSERT_NE(lumo.waitForWindow(), 0u) << lumo.standardError();
    lumo.key("Escape");
    EXPECT_EQ(lumo.waitForExit(), std::optional<int>(0)) << lumo.standardError();
    const std::string shipped =
        std::filesystem::canonical(std::filesystem::path(LUMO_BIN_DIR) / "keys.ini").string();
    const std::string log = lumo.log();
    EXPECT_THAT(log, HasSubstr("Warning: Could not read keys.ini (Is a directory); using the "
                               "shipped " +
                               shipped + ".\n"));
    EXPECT_THAT(log, HasSubstr("Warning: Could not read startup.ini (Is a directory); no startup "
                               "command is run.\n"));
    EXPECT_THAT(log, EndsWith(kShutdownLines));
}

// The level of the left tone in 10 ms blocks of the disk output (six float channels), as the
// median block amplitude between two byte offsets: silence the buffer control inserts now and
// then does not move a median.
double medianLeftLevel(const std::string& raw, std::size_t fromByte, std::size_t toByte) {
    constexpr int kChannels = 6;
    constexpr std::size_t kFrameBytes = sizeof(float) * kChannels;
    constexpr std::size_t kBlock = 480;
    const double coefficient = 2.0 * std::cos(2.0 * M_PI * decklink::kLeftToneHz / 48000.0);
    std::vector<double> levels;
    for (std::size_t start = fromByte / kFrameBytes; (start + kBlock) * kFrameBytes <= toByte;
         start += kBlock) {
        double s1 = 0, s2 = 0;
        for (std::size_t i = start; i < start + kBlock; ++i) {
            float left = 0;
            std::memcpy(&left, raw.data() + i * kFrameBytes, sizeof left);
            const double s0 = left + coefficient * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        levels.push_back(
            std::sqrt((s1 * s1 + s2 * s2 - coefficient * s1 * s2) / (kBlock * kBlock / 4.0)));
    }
    if (levels.empty()) {
        return -1.0;
    }
    std::nth_element(levels.begin(), levels.begin() + levels.size() / 2, levels.end());
    return levels[levels.size() / 2];
}

TEST_F(KeysEndToEnd, TheVolumeKeyChangesTheLevelOfTheSound) {
    LumoRun run;
    run.env["SDL_AUDIODRIVER"] = "disk";
    run.env["SDL_DISKAUDIOFILE"] = "sound.raw";
    run.keysIni = std::string("adjustVolume(-0.5) = GLFW_KEY_DOWN\n") + kSyncBinding;
    run.startupIni = "";
    LumoProcess lumo(run);
    ASSERT_NE(lumo.waitForWindow(), 0u) << lumo.standardError();
    const std::filesystem::path sound = lumo.dir() / "sound.raw";
    constexpr std::size_t kSecond = 48000 * 6 * sizeof(float);
    const auto waitForSound = [&](std::size_t bytes) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        std::error_code error;
        while (std::filesystem::file_size(sound, error) < bytes || error) {
            if (!lumo.running() || std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(20ms);
        }
        return true;
    };
    ASSERT_TRUE(waitForSound(2 * kSecond));
    const std::size_t beforeKey = std::filesystem::file_size(sound);
    lumo.key("Down");
    ASSERT_TRUE(sync(lumo, 1));
    const std::size_t afterKey = std::filesystem::file_size(sound);
    ASSERT_TRUE(waitForSound(afterKey + 2 * kSecond));
    lumo.requestClose();
    ASSERT_EQ(lumo.waitForExit(), std::optional<int>(0)) << lumo.standardError();

    // -12 dBFS tones: amplitude 0.25 at the starting volume of 75 %, then at 25 %. The second
    // before the key, and from 0.3 s after the key was handled (past what was buffered).
    const std::string raw = lumo.file("sound.raw");
    const double before = medianLeftLevel(raw, beforeKey - kSecond, beforeKey);
    const double after = medianLeftLevel(raw, afterKey + kSecond * 3 / 10, afterKey + 2 * kSecond);
    EXPECT_NEAR(before, 0.25 * 0.75, 0.03);
    EXPECT_NEAR(after, 0.25 * 0.25, 0.03);
}

// The first startup command is exit: the program ends inside the presenter's construction, with
// exit code 0, before the capture starts (no sound packet is ever handled) and before the frame
// loop (which would create the probe file).
TEST_F(KeysEndToEnd, ExitAsTheFirstStartupCommandEndsBeforeAnyFrame) {
    const int timeoutBefore = lumo::test::screenSaverTimeout();
    LumoRun run;
    run.env["LUMO_PROBE_FILE"] = "probe.txt";
    run.startupIni = "exit\ntoggleFullscreen\nbogus\n";
    LumoProcess lumo(run);
    EXPECT_EQ(lumo.waitForExit(), std::optional<int>(0)) << lumo.standardError();
    const std::string log = lumo.log();
    EXPECT_THAT(log, HasSubstr("Enabled Audio, 16 bit @ 48KHz\n"));
    EXPECT_THAT(log, EndsWith(kShutdownLines));
    EXPECT_THAT(log, Not(HasSubstr("UNDERRUN")));
    EXPECT_THAT(log, Not(HasSubstr("Unknown action")));
    EXPECT_FALSE(std::filesystem::exists(lumo.dir() / "probe.txt"));
    EXPECT_EQ(lumo.errorLog(), "");
    EXPECT_EQ(lumo::test::screenSaverTimeout(), timeoutBefore);
}

// An invalid call ends start-up from startup.ini, and the run from a key, with its report and
// exit code 1, the desktop's settings put back.
TEST_F(KeysEndToEnd, AnInvalidCallEndsTheRunWithTheReport) {
    const int timeoutBefore = lumo::test::screenSaverTimeout();
    for (const bool fromKey : {false, true}) {
        SCOPED_TRACE(fromKey ? "key" : "startup.ini");
        LumoRun run;
        run.args = {"-disable-audio"};
        run.keysIni = fromKey ? "setAA() = GLFW_KEY_F5\n" : "";
        run.startupIni = fromKey ? "" : "toggleVSync\nsetAA()\n";
        LumoProcess lumo(run);
        if (fromKey) {
            ASSERT_NE(lumo.waitForWindow(), 0u) << lumo.standardError();
            lumo.key("F5");
        }
        EXPECT_EQ(lumo.waitForExit(), std::optional<int>(1)) << lumo.standardError();
        const std::string report = lumo.errorLog();
        EXPECT_THAT(report, ::testing::StartsWith("Runtime assertion failed in keys on line "));
        EXPECT_THAT(report, EndsWith("\n# Check: rpos != action.npos && rpos-lpos-1 > 0\n# "
                                     "Message: Invalid keybinding/autostart function call: )\n"));
        EXPECT_THAT(lumo.standardError(), HasSubstr(report));
        EXPECT_EQ(lumo::test::screenSaverTimeout(), timeoutBefore);
    }
}

// setDisplayHz from startup.ini on a display that has a mode of the capture's rate: the mode is
// set while the program runs and is back when the window has been closed.
TEST_F(KeysEndToEnd, TheDisplayModeSetAtStartIsPutBackOnClose) {
    const auto original = test::queryXrandr();
    ASSERT_TRUE(original) << "`xrandr --verbose` gave no connected output";
    ASSERT_FALSE(original->currentModeId.empty());
    test::AddedModes modes(*original, "lumo-keys-" + std::to_string(::getpid()) + "-");
    // Taken away however the test ends.
    struct RemoveModes {
        test::AddedModes& modes;
        ~RemoveModes() { modes.removeAll(); }
    } removeModes{modes};
    // 59.94 Hz counts as 59, the rate of the default capture mode (720p 59.94).
    const std::string id59 = modes.add("59", original->screenWidth, original->screenHeight, 59.94);
    ASSERT_FALSE(HasFailure());

    LumoRun run;
    run.args = {"-disable-audio"};
    run.startupIni = "setDisplayHz\n";
    {
        LumoProcess lumo(run);
        ASSERT_NE(lumo.waitForWindow(), 0u) << lumo.standardError();
        EXPECT_TRUE(lumo.waitForLog("Found display mode:\n"));
        EXPECT_TRUE(waitFor([&] { return test::currentModeId() == id59; }));
        lumo.requestClose();
        EXPECT_EQ(lumo.waitForExit(), std::optional<int>(0)) << lumo.standardError();
        EXPECT_EQ(test::currentModeId(), original->currentModeId);
    }
    modes.removeAll();
    const auto after = test::queryXrandr();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->currentModeId, original->currentModeId);
    EXPECT_EQ(after->modeIds.count(modes.prefix() + "59"), 0u);
}

} // namespace
} // namespace lumo
