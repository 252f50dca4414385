// The real program on the test display: start-up, the window, the close request and every way
// start-up can fail, with the saved screen-saver timeout back afterwards.
#include "fixtures/LogLines.h"
#include "fixtures/LumoProcess.h"

#include <csignal>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lumo {
namespace {

using lumo::test::LumoProcess;
using lumo::test::LumoRun;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// Must differ from 0, the value the tests expect while the program runs; otherwise a timeout that
// was never put back would look the same as a restored one.
constexpr int kKnownTimeout = 611;

// Gives each test a known screen-saver timeout to compare with after the program has ended, and
// puts the display's own value back at the end, even when an assertion has cut the test short.
class LumoEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip returns from SetUp at once, so without a display the timeout is neither read
        // nor set.
        if (std::getenv("DISPLAY") == nullptr) {
            GTEST_SKIP() << "needs an X display (scripts/test starts one)";
        }
        // Read before the next line overwrites it; in the other order TearDown would put back 611
        // instead of the display's own value.
        before_ = lumo::test::screenSaverTimeout();
        lumo::test::setScreenSaverTimeout(kKnownTimeout);
        // Reads the value back, because every later comparison with 611 depends on the setting
        // having taken effect. A mismatch here is fatal, and the test body does not run.
        ASSERT_EQ(lumo::test::screenSaverTimeout(), kKnownTimeout);
    }
    void TearDown() override {
        // TearDown also runs after a skip, when before_ is still -1 and there is nothing to put
        // back. A saved 0 passes the check and is restored like any other value.
        if (before_ >= 0) {
            lumo::test::setScreenSaverTimeout(before_);
        }
    }
    int before_ = -1;
};

TEST_F(LumoEndToEnd, OpensTheWindowAndEndsCleanlyOnACloseRequest) {
    LumoProcess lumo(LumoRun{});
    ASSERT_NE(lumo.waitForWindow(), 0u) << lumo.standardError();
    const auto geometry = lumo.geometry();
    ASSERT_TRUE(geometry);
    EXPECT_EQ(geometry->width, 1280);
    EXPECT_EQ(geometry->height, 720);
    EXPECT_EQ(geometry->title, "Lumo version 5.1851 built on 2014/04/20 20:16:55");
    EXPECT_EQ(geometry->x, 10);
    EXPECT_EQ(geometry->y, 10);
    // While it runs the screen saver is off.
    EXPECT_EQ(lumo::test::screenSaverTimeout(), 0);

    lumo.requestClose();
    EXPECT_EQ(lumo.waitForExit(), std::optional<int>(0)) << lumo.standardError();
    const std::string log = lumo.log();
    EXPECT_THAT(log, HasSubstr("Found Lumo Test Signal capture hardware.\n"));
    EXPECT_THAT(log, HasSubstr("Display mode 720p 59.94Hz, 8 bit YUV supported..\n"));
    EXPECT_THAT(log, HasSubstr("Enabled Audio, 16 bit @ 48KHz\n"));
    EXPECT_THAT(log, EndsWith(lumo::test::kShutdownLines));
    EXPECT_EQ(lumo.errorLog(), "");
    // Compared only after waitForExit, since the timeout is expected to stay 0 until the program
    // has ended.
    EXPECT_EQ(lumo::test::screenSaverTimeout(), kKnownTimeout);
}

TEST_F(LumoEndToEnd, AStopSignalEndsThroughTheExitPath) {
    // Each signal gets a process of its own. A fatal assertion leaves the whole test, so the
    // signals after it are then not tried.
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(signal);
        LumoProcess lumo(LumoRun{});
        ASSERT_NE(lumo.waitForWindow(), 0u) << lumo.standardError();
        // Shows that the program had changed the timeout before the signal, so the 611 found after
        // the exit is a restored value and not an untouched one.
        EXPECT_EQ(lumo::test::screenSaverTimeout(), 0);
        lumo.sendSignal(signal);
        EXPECT_EQ(lumo.waitForExit(), std::optional<int>(0));
        EXPECT_THAT(lumo.log(), EndsWith("OpenGL shutdown finished...\n"));
        EXPECT_EQ(lumo::test::screenSaverTimeout(), kKnownTimeout);
    }
}

TEST_F(LumoEndToEnd, ModeAndAudioSwitchInEitherOrder) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-mode=1080p5994", "-disable-audio"},
          std::vector<std::string>{"-disable-audio", "-mode=1080p5994"}}) {
        // The first argument differs between the two orders, so it is enough to name the failing
        // one.
        SCOPED_TRACE(args[0]);
        LumoProcess lumo(LumoRun{.args = args});
        ASSERT_NE(lumo.waitForWindow(), 0u) << lumo.standardError();
        const auto geometry = lumo.geometry();
        ASSERT_TRUE(geometry);
        EXPECT_EQ(geometry->width, 1920);
        EXPECT_EQ(geometry->height, 1080);
        lumo.requestClose();
        EXPECT_EQ(lumo.waitForExit(), std::optional<int>(0));
        EXPECT_THAT(lumo.log(), HasSubstr("Display mode 1080p 59.94Hz, 8 bit YUV supported..\n"));
        // The close-request test expects this same text in a run with audio, so a changed wording
        // would fail there instead of passing unnoticed here.
        EXPECT_THAT(lumo.log(), Not(HasSubstr("Enabled Audio")));
        EXPECT_EQ(lumo::test::screenSaverTimeout(), kKnownTimeout);
    }
}

TEST_F(LumoEndToEnd, FailedStartsReportAndPutTheSettingsBack) {
    struct Case {
        const char* name;
        LumoRun run;
        // The module and the message are the two ends of the expected report; what stands between
        // them is left open.
        const char* module;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"lower-case mode", LumoRun{.args = {"-mode=pal"}}, "Lumo", "Unknown capture mode."},
        {"no dash", LumoRun{.args = {"mode=720p60"}}, "Lumo", "Unknown argument: mode=720p60"},
        {"no driver", LumoRun{.env = {{"LUMO_DRIVER", "absent"}}}, "Capture",
         "Failed to create DeckLinkIterator instance.\nTry updating your Blackmagic software."},
        {"no device", LumoRun{.env = {{"LUMO_DEVICES", ""}}}, "Capture",
         "Failed to get DeckLink instance."},
        {"missing shader", LumoRun{.remove = {"shaders/uyvy_to_rgb_smooth.glsl"}}, "stuff",
         "Could not 'stat' shader file \"shaders/uyvy_to_rgb_smooth.glsl\" to determine its "
         "size."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LumoProcess lumo(c.run);
        // No window is waited for: these runs end by themselves.
        EXPECT_EQ(lumo.waitForExit(), std::optional<int>(1));
        const std::string report = lumo.errorLog();
        // The match stops before the line number, so moving code in the program does not break the
        // test. For "lower-case mode" the report has to begin with "Runtime assertion failed in
        // Lumo on line " and end with "# Message: Unknown capture mode." and a newline.
        EXPECT_THAT(report, ::testing::StartsWith(std::string("Runtime assertion failed in ") +
                                                  c.module + " on line "));
        EXPECT_THAT(report, EndsWith(std::string("\n# Message: ") + c.message + "\n"));
        // A substring is enough because standard error may hold more than the report, such as the
        // list of capture modes after an unknown one.
        EXPECT_THAT(lumo.standardError(), HasSubstr(report));
        EXPECT_EQ(lumo::test::screenSaverTimeout(), kKnownTimeout);
    }
}

// Failures once the capture runs: one on the capture thread (handed over to the main thread),
// one in the shutdown of a close request. Exit code 1, the report written, the settings back.
TEST_F(LumoEndToEnd, AFailureWhileCapturingReportsAndPutsTheSettingsBack) {
    struct Case {
        const char* devices;
        // True where the failure needs a close request to come about; false where the run fails
        // without one.
        bool closeRequest;
        const char* message;
    };
    for (const Case& c :
         {Case{"testsignal:fail=GetVideoFrameBytes", false, "Error getting frame buffer pointer."},
          Case{"testsignal:fail=StopStreams", true, "Error stopping capture stream."}}) {
        SCOPED_TRACE(c.devices);
        LumoProcess lumo(LumoRun{.env = {{"LUMO_DEVICES", c.devices}}});
        // The other case is not made to wait for a window, as its failure may end the program
        // first.
        if (c.closeRequest) {
            ASSERT_NE(lumo.waitForWindow(), 0u) << lumo.standardError();
            EXPECT_EQ(lumo::test::screenSaverTimeout(), 0);
            lumo.requestClose();
        }
        // The exit code is 1 even though the second case was asked to close, which gives 0 when
        // the shutdown succeeds.
        EXPECT_EQ(lumo.waitForExit(), std::optional<int>(1)) << lumo.standardError();
        const std::string report = lumo.errorLog();
        EXPECT_THAT(report, ::testing::StartsWith("Runtime assertion failed in Capture on line "));
        EXPECT_THAT(report, EndsWith(std::string("\n# Message: ") + c.message + "\n"));
        EXPECT_THAT(lumo.standardError(), HasSubstr(report));
        EXPECT_EQ(lumo::test::screenSaverTimeout(), kKnownTimeout);
    }
}

} // namespace
} // namespace lumo
