// The sound buffer's window set from the command line or from startup.ini, as the statistics
// panel's audio line shows it: the sound's delay behind the picture settles within the window
// asked for, and the console confirms the window; without either, the default window holds.
#include "fixtures/LumoProcess.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace lumo {
namespace {

using lumo::test::LumoProcess;
using lumo::test::LumoRun;
using namespace std::chrono_literals;

TEST(SoundBufferEndToEnd, TheWindowAskedForIsTheDelayThePanelShows) {
    if (std::getenv("DISPLAY") == nullptr) {
        GTEST_SKIP() << "needs an X display (scripts/test starts one)";
    }
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::optional<std::string> startupIni;
        const char* console; // the confirmation, or empty for none
        double fillMs, trimMs;
    };
    const std::vector<Case> cases = {
        {"default", {}, std::nullopt, "", 62.5, 83.4},
        {"command line",
         {"-audio-buffer-ms=30"},
         std::nullopt,
         "Sound buffer: 30.0-40.7 ms",
         30,
         40.8},
        {"startup.ini", {}, "setSoundBuffer(45)\n", "Sound buffer: 45.0-60.0 ms", 45, 60.1},
        // startup.ini runs after the command line and wins.
        {"both",
         {"-audio-buffer-ms=30"},
         "setSoundBuffer(100)\n",
         "Sound buffer: 100.0-133.3 ms",
         100,
         133.4},
        // A number out of range is refused; the command line's window stays.
        {"refused",
         {"-audio-buffer-ms=30"},
         "setSoundBuffer(1)\n",
         "Sound buffer: 30.0-40.7 ms",
         30,
         40.8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LumoRun run;
        run.args = c.args;
        run.startupIni = c.startupIni;
        run.env["SDL_AUDIODRIVER"] = "dummy";
        run.env["LUMO_PROBE_FILE"] = "probe.txt";
        LumoProcess lumo(run);
        ASSERT_NE(lumo.waitForWindow(), 0u) << lumo.standardError();
        std::this_thread::sleep_for(2500ms);
        lumo.requestClose();
        ASSERT_EQ(lumo.waitForExit(), std::optional<int>(0)) << lumo.log();

        std::istringstream lines(lumo.file("probe.txt"));
        std::string line;
        std::vector<double> delays;
        bool confirmed = false;
        while (std::getline(lines, line)) {
            confirmed =
                confirmed || (*c.console != '\0' && line.find(c.console) != std::string::npos);
            long milliseconds = 0;
            const std::size_t at = line.find("Sound behind picture: ");
            if (std::sscanf(line.c_str(), "%ld", &milliseconds) != 1 || milliseconds < 1000 ||
                at == std::string::npos) {
                continue;
            }
            double delayMs = 0;
            ASSERT_EQ(std::sscanf(line.c_str() + at, "Sound behind picture: %lf ms", &delayMs), 1);
            // After the fill the level is at least the fill level.
            EXPECT_GE(delayMs, c.fillMs) << line;
            delays.push_back(delayMs);
        }
        ASSERT_GT(delays.size(), 5u);
        // The trim holds it below the trim level (a moment above it is trimmed away).
        std::sort(delays.begin(), delays.end());
        EXPECT_LE(delays[delays.size() / 2], c.trimMs);
        EXPECT_EQ(confirmed, *c.console != '\0') << c.console;
        if (std::string(c.name) == "refused") {
            EXPECT_NE(lumo.log().find("Ignored sound buffer: 1 is not a usable number (the buffer "
                                      "holds 5 to 200 ms)."),
                      std::string::npos);
        }
    }
}

} // namespace
} // namespace lumo
