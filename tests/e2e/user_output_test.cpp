// What the user reads, through the real program: the usage text, the line after a refused
// argument, the warnings repeated after a failed start, a working directory that cannot be
// written, and an installed tree started from a directory of its own.
#include "fixtures/LumoProcess.h"
#include "fixtures/ScratchDir.h"

#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifndef LUMO_BUILD_DIR
#error "LUMO_BUILD_DIR must name the build tree, for cmake --install"
#endif

namespace lumo {
namespace {

namespace fs = std::filesystem;
using lumo::test::LumoProcess;
using lumo::test::LumoRun;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

constexpr int kKnownTimeout = 733;

class UserOutputEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) {
            GTEST_SKIP() << "needs an X display (scripts/test starts one)";
        }
        before_ = test::screenSaverTimeout();
        test::setScreenSaverTimeout(kKnownTimeout);
    }
    void TearDown() override {
        if (before_ >= 0) {
            test::setScreenSaverTimeout(before_);
        }
    }
    int before_ = -1;
};

TEST_F(UserOutputEndToEnd, HelpPrintsTheUsageAndTouchesNothing) {
    for (const char* argument : {"-h", "--help"}) {
        SCOPED_TRACE(argument);
        LumoProcess lumo(LumoRun{.args = {"-mode=720p60", argument}});
        EXPECT_EQ(lumo.waitForExit(), std::optional<int>(0));
        const std::string usage = lumo.standardOutput();
        EXPECT_THAT(usage,
                    StartsWith("Usage: lumo [-mode=NAME] [-disable-audio] [-audio-buffer-ms=N]\n"));
        for (const char* expected :
             {"-disable-audio", "-audio-buffer-ms=N", "1080p5994",
              "NTSC progressive (720x480@59.94Hz)", "LUMO_DEVICES", "LUMO_DRIVER",
              "LUMO_PROBE_FILE", "XDG_RUNTIME_DIR", "SDL_AUDIODRIVER", "lumo.log", "error.log",
              "startup.ini", "share/lumo"}) {
            EXPECT_THAT(usage, HasSubstr(expected));
        }
        EXPECT_EQ(lumo.standardError(), "");
        EXPECT_FALSE(fs::exists(lumo.dir() / "lumo.log"));
        EXPECT_EQ(test::screenSaverTimeout(), kKnownTimeout);
    }
}

// After the report on standard error: the valid forms or names, and the warning lines that
// came before the failure.
TEST_F(UserOutputEndToEnd, AFailedStartSaysWhatWouldHaveWorked) {
    const std::string modes = "Capture modes (the name is searched for, case-sensitive): "
                              "720p60, 720p5994, 720p50, 1080p60, 1080p5994, 1080p50, 1080p30, "
                              "1080p25, PAL, NTSC, 1440p24, 1440p25, 1440p30, 1440p50, "
                              "1440p5994, 1440p60, 2160p24, 2160p25, 2160p30, 2160p50, "
                              "2160p5994, 2160p60, 720p100, 720p120, 720p144, 1080p100, "
                              "1080p120, 1080p144, auto.\n";
    const std::string arguments = "Valid arguments: -mode=NAME, -disable-audio, "
                                  "-audio-buffer-ms=N, -list-devices, -h or --help (lumo --help "
                                  "lists the modes).\n";
    struct Case {
        const char* name;
        LumoRun run;
        std::string afterReport;   // right after the report
        std::string repeatedLater; // warning lines repeated at the end
    };
    const std::vector<Case> cases = {
        {"unknown mode", LumoRun{.args = {"-mode=pal"}}, modes, ""},
        {"unknown argument", LumoRun{.args = {"--fullscreen"}}, arguments, ""},
        {"sound buffer out of range", LumoRun{.args = {"-audio-buffer-ms=2"}},
         "The sound buffer is a number of milliseconds from 5 to 200 (-audio-buffer-ms=30).\n", ""},
        {"unknown device", LumoRun{.env = {{"LUMO_DEVICES", "testsignl"}}},
         "Error during DeckLinkCapture initialization.\n",
         "Warning: Unknown capture device \"testsignl\" in LUMO_DEVICES, skipped.\n"},
        {"unknown driver value", LumoRun{.env = {{"LUMO_DRIVER", "missing"}, {"LUMO_DEVICES", ""}}},
         "Error during DeckLinkCapture initialization.\n",
         "Warning: Unknown value \"missing\" of LUMO_DRIVER ignored; the only value is "
         "\"absent\".\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LumoProcess lumo(c.run);
        EXPECT_EQ(lumo.waitForExit(), std::optional<int>(1));
        const std::string report = lumo.errorLog();
        ASSERT_THAT(report, StartsWith("Runtime assertion failed in "));
        const std::string err = lumo.standardError();
        EXPECT_THAT(err, StartsWith(report + c.afterReport));
        EXPECT_THAT(err, EndsWith(c.repeatedLater));
        if (!c.repeatedLater.empty()) {
            EXPECT_THAT(lumo.log(), HasSubstr(c.repeatedLater)) << "not in the log first";
        }
        EXPECT_EQ(test::screenSaverTimeout(), kKnownTimeout);
    }
}

// lumo.log cannot be opened: the log goes to standard output, one warning on standard error
// says so, and the run is otherwise the same; a report that error.log cannot take is said
// beside it.
TEST_F(UserOutputEndToEnd, AWorkingDirectoryThatCannotTakeTheLogLosesNothing) {
    const std::string logWarning = "Warning: Could not open lumo.log in the working directory "
                                   "\\((Permission denied|Is a directory)\\); the log goes to "
                                   "standard output.\n";
    struct Case {
        const char* name;
        LumoRun run;
    };
    const std::vector<Case> cases = {
        {"read-only directory", LumoRun{.readOnlyDirectory = true}},
        {"lumo.log a directory", LumoRun{.makeDirectories = {"lumo.log", "error.log"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            LumoProcess lumo(c.run);
            ASSERT_NE(lumo.waitForWindow(), 0u) << lumo.standardError();
            lumo.requestClose();
            EXPECT_EQ(lumo.waitForExit(), std::optional<int>(0)) << lumo.standardError();
            EXPECT_THAT(lumo.standardError(), MatchesRegex(logWarning));
            const std::string out = lumo.standardOutput();
            EXPECT_THAT(out, HasSubstr("Found Lumo Test Signal capture hardware.\n"));
            EXPECT_THAT(out, EndsWith("OpenGL shutdown finished...\n"));
            EXPECT_EQ(test::screenSaverTimeout(), kKnownTimeout);
        }
        LumoRun failing = c.run;
        failing.args = {"-mode=pal"};
        LumoProcess lumo(failing);
        EXPECT_EQ(lumo.waitForExit(), std::optional<int>(1));
        EXPECT_THAT(lumo.standardError(),
                    MatchesRegex(logWarning +
                                 "Runtime assertion failed in Lumo on line [0-9]+\n# Check: false\n"
                                 "# Message: Unknown capture mode.\n"
                                 "Warning: Could not write error.log \\((Permission denied|Is a "
                                 "directory)\\); the report above is its only copy.\n"
                                 "Capture modes .*\n"));
        EXPECT_EQ(test::screenSaverTimeout(), kKnownTimeout);
    }
}

// With the sound device SDL finds by itself (its probing of ALSA's devices included), and with
// SDL's PipeWire driver where no PipeWire runs (its client library, installed, has errors of its
// own to say), a run from start to close request writes nothing on standard error.
TEST_F(UserOutputEndToEnd, ANormalRunPrintsNothingOnStandardError) {
    const std::optional<std::string> drivers[] = {std::nullopt, "pipewire"};
    for (const std::optional<std::string>& driver : drivers) {
        SCOPED_TRACE(driver.value_or("SDL's own choice"));
        LumoProcess lumo(LumoRun{.env = {{"SDL_AUDIODRIVER", driver}}});
        ASSERT_NE(lumo.waitForWindow(), 0u) << lumo.standardError();
        lumo.requestClose();
        EXPECT_EQ(lumo.waitForExit(), std::optional<int>(0));
        EXPECT_EQ(lumo.standardError(), "");
        const std::string log = lumo.log();
        if (driver && log.find("No sound device could be opened") != std::string::npos) {
            // Where PipeWire runs, its device opens; elsewhere its library was loaded and failed.
            EXPECT_THAT(log, HasSubstr("No sound device could be opened (Pipewire")) << log;
        }
    }
}

// Log lines that cannot be written (standard output is a pipe nobody reads any more) are no
// reason to end: the run goes on and ends as usual.
TEST_F(UserOutputEndToEnd, AStandardOutputWithoutAReaderDoesNotEndTheRun) {
    LumoProcess lumo(LumoRun{.makeDirectories = {"lumo.log"}, .brokenStandardOutput = true});
    ASSERT_NE(lumo.waitForWindow(), 0u) << lumo.standardError();
    lumo.requestClose();
    EXPECT_EQ(lumo.waitForExit(), std::optional<int>(0));
    EXPECT_EQ(test::screenSaverTimeout(), kKnownTimeout);
}

TEST_F(UserOutputEndToEnd, AnInstalledTreeRunsFromAnUnrelatedDirectory) {
    const test::ScratchDir prefix;
    std::string installLog;
    ASSERT_EQ(test::runProgram({LUMO_CMAKE_COMMAND, "--install", LUMO_BUILD_DIR, "--prefix",
                                prefix.path().string()},
                               &installLog),
              0)
        << installLog;
    const fs::path share = prefix.path() / "share" / "lumo";
    for (const fs::path& installed :
         {prefix.path() / "bin" / "lumo", share / "shaders" / "uyvy_to_rgb_smooth.glsl",
          share / "textures" / "smaa_area.raw", share / "textures" / "smaa_search.raw",
          share / "textures" / "LICENSE", share / "font.ttf", share / "font-LICENSE.txt"}) {
        EXPECT_TRUE(fs::is_regular_file(installed)) << installed;
    }
    EXPECT_TRUE(fs::is_directory(share / "captures"));

    LumoProcess lumo(LumoRun{.program = (prefix.path() / "bin" / "lumo").string()});
    ASSERT_NE(lumo.waitForWindow(), 0u) << lumo.standardError();
    lumo.requestClose();
    EXPECT_EQ(lumo.waitForExit(), std::optional<int>(0)) << lumo.standardError();
    EXPECT_EQ(lumo.standardError(), "");
    // The log is written where the program was started, not beside it.
    EXPECT_THAT(lumo.log(), EndsWith("OpenGL shutdown finished...\n"));
    EXPECT_FALSE(fs::exists(prefix.path() / "bin" / "lumo.log"));
    EXPECT_FALSE(fs::exists(lumo.dir() / "error.log"));
    EXPECT_EQ(test::screenSaverTimeout(), kKnownTimeout);
}

} // namespace
} // namespace lumo
