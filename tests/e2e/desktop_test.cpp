// The desktop left as found, through the real program: two instances on one display, a window
// killed or destroyed from outside, a run that crashed, a stop request during start-up and an X
// server that goes away. The user's screen-saver settings (`xset s 1234 56`) are back after
// each.
#include "fixtures/LumoProcess.h"
#include "fixtures/ScratchDir.h"
#include "platform/system/DisplaySettingsRecord.h"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace lumo {
namespace {

namespace fs = std::filesystem;
using lumo::test::LumoProcess;
using lumo::test::LumoRun;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr int kUsersTimeout = 1234;
constexpr int kUsersCycle = 56;

class DesktopEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) {
            GTEST_SKIP() << "needs an X display (scripts/test starts one)";
        }
        beforeTimeout_ = test::screenSaverTimeout();
        beforeCycle_ = test::screenSaverCycle();
        test::setScreenSaver(kUsersTimeout, kUsersCycle);
        ASSERT_EQ(test::screenSaverTimeout(), kUsersTimeout);
        // One runtime directory for every instance of the test, as one user's session has.
        shared_.env["XDG_RUNTIME_DIR"] = runtime_.path().string();
    }
    void TearDown() override {
        if (beforeTimeout_ >= 0) {
            test::setScreenSaver(beforeTimeout_, beforeCycle_ >= 0 ? beforeCycle_ : 0);
        }
    }

    static void expectUsersSettings(const char* when) {
        EXPECT_EQ(test::screenSaverTimeout(), kUsersTimeout) << when;
        EXPECT_EQ(test::screenSaverCycle(), kUsersCycle) << when;
    }

    test::ScratchDir runtime_;
    LumoRun shared_;
    int beforeTimeout_ = -1;
    int beforeCycle_ = -1;
};

TEST_F(DesktopEndToEnd, TwoInstancesEndedInEitherOrderPutTheSettingsBackAfterTheLast) {
    for (const bool firstEndsFirst : {true, false}) {
        SCOPED_TRACE(firstEndsFirst ? "first ends first" : "second ends first");
        LumoProcess first(shared_);
        ASSERT_NE(first.waitForWindow(), 0u) << first.standardError();
        LumoProcess second(shared_);
        ASSERT_NE(second.waitForWindow(), 0u) << second.standardError();
        EXPECT_EQ(test::screenSaverTimeout(), 0);

        LumoProcess& earlier = firstEndsFirst ? first : second;
        LumoProcess& later = firstEndsFirst ? second : first;
        earlier.requestClose();
        EXPECT_EQ(earlier.waitForExit(), std::optional<int>(0)) << earlier.standardError();
        EXPECT_EQ(test::screenSaverTimeout(), 0) << "put back while the other still runs";
        later.requestClose();
        EXPECT_EQ(later.waitForExit(), std::optional<int>(0)) << later.standardError();
        expectUsersSettings("after the last");
        EXPECT_EQ(first.standardError(), "");
        EXPECT_EQ(second.standardError(), "");
    }
}

// `xdotool windowkill` ends the program's X connection, as xkill does; the program ends through
// its exit path all the same, putting the settings back through a connection of its own.
TEST_F(DesktopEndToEnd, AKilledWindowLeavesTheSettingsAsFound) {
    for (const bool alone : {true, false}) {
        SCOPED_TRACE(alone ? "alone" : "beside another instance");
        std::optional<LumoProcess> other;
        if (!alone) {
            other.emplace(shared_);
            ASSERT_NE(other->waitForWindow(), 0u) << other->standardError();
        }
        LumoProcess lumo(shared_);
        ASSERT_NE(lumo.waitForWindow(), 0u) << lumo.standardError();
        lumo.killWindow();
        EXPECT_EQ(lumo.waitForExit(), std::optional<int>(0)) << lumo.standardError();
        EXPECT_THAT(lumo.log(), HasSubstr("Warning: Lost the connection to the X display"));
        EXPECT_EQ(lumo.standardError(), "");
        if (other) {
            EXPECT_EQ(test::screenSaverTimeout(), 0);
            other->requestClose();
            EXPECT_EQ(other->waitForExit(), std::optional<int>(0));
        }
        expectUsersSettings("after the killed window");
    }
}

// Destroyed once the frame loop runs (during start-up, the step in progress may fail on the
// missing window first and end with its report).
TEST_F(DesktopEndToEnd, ADestroyedWindowEndsThroughTheExitPath) {
    shared_.env["LUMO_PROBE_FILE"] = "probe.txt"; // written from the frame loop
    LumoProcess lumo(shared_);
    ASSERT_NE(lumo.waitForWindow(), 0u) << lumo.standardError();
    ASSERT_TRUE(lumo.waitForFile("probe.txt")) << lumo.standardError();
    lumo.destroyWindow();
    EXPECT_EQ(lumo.waitForExit(), std::optional<int>(0)) << lumo.standardError();
    EXPECT_THAT(lumo.log(), HasSubstr("Warning: X protocol error: "));
    expectUsersSettings("after the destroyed window");
}

// A run killed outright leaves the screen saver off and its record behind; the next run finds
// the record stale and puts the user's value back when it ends.
TEST_F(DesktopEndToEnd, TheRecordOfAKilledRunIsUsedByTheNext) {
    {
        LumoProcess killed(shared_);
        ASSERT_NE(killed.waitForWindow(), 0u) << killed.standardError();
        killed.sendSignal(SIGKILL);
        EXPECT_EQ(killed.waitForExit(), std::optional<int>(128 + SIGKILL));
    }
    EXPECT_EQ(test::screenSaverTimeout(), 0);
    LumoProcess next(shared_);
    ASSERT_NE(next.waitForWindow(), 0u) << next.standardError();
    next.requestClose();
    EXPECT_EQ(next.waitForExit(), std::optional<int>(0)) << next.standardError();
    expectUsersSettings("after the next run");
}

// Start-up waits for the display's settings record while another instance holds it; a stop
// request then ends the program at once, before anything else is built.
TEST_F(DesktopEndToEnd, AStopRequestDuringStartUpEndsAfterTheStepInProgress) {
    const std::string name = system::DisplaySettingsRecord::fileNameFor(std::getenv("DISPLAY"));
    const fs::path directory = runtime_.path() / "lumo";
    fs::create_directory(directory);
    ::chmod(directory.c_str(), 0700);
    const int holder = ::open((directory / name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(holder, 0);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    ASSERT_EQ(::fcntl(holder, F_OFD_SETLK, &lock), 0);

    LumoProcess lumo(shared_);
    ASSERT_TRUE(lumo.waitForLog("Waiting for another Lumo on this display")) << lumo.log();
    lumo.sendSignal(SIGTERM);
    EXPECT_EQ(lumo.waitForExit(), std::optional<int>(0)) << lumo.standardError();
    EXPECT_THAT(lumo.log(), Not(HasSubstr("capture hardware")));
    EXPECT_EQ(lumo.errorLog(), "");
    ::close(holder);
    expectUsersSettings("after the stop");
}

// When the X server itself goes, there is nothing left to restore: one line says so, and the
// program ends with exit code 0.
TEST(DesktopServerGone, TheEndOfTheServerIsOneLineAndExitCodeZero) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t server = ::fork();
    if (server == 0) {
        ::close(fds[0]);
        const std::string fd = std::to_string(fds[1]);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24",
                 "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') {
        number.push_back(c);
    }
    ::close(fds[0]);
    if (number.empty()) {
        ::kill(server, SIGKILL);
        ::waitpid(server, nullptr, 0);
        GTEST_SKIP() << "could not start an X server of the test's own (Xvfb)";
    }
    test::ScratchDir runtime;
    LumoRun run;
    run.env["DISPLAY"] = ":" + number;
    run.env["XDG_RUNTIME_DIR"] = runtime.path().string();
    run.env["LUMO_PROBE_FILE"] = "probe.txt"; // written from the frame loop
    LumoProcess lumo(run);
    ASSERT_TRUE(lumo.waitForFile("probe.txt")) << lumo.standardError();
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    EXPECT_EQ(lumo.waitForExit(), std::optional<int>(0)) << lumo.standardError();
    EXPECT_EQ(lumo.standardError(), "Warning: The X display has gone; there is nothing left to "
                                    "restore.\n");
}

} // namespace
} // namespace lumo
