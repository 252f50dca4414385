// The desktop kept awake where it listens, through the real program: on a session bus of the
// test's own, a stand-in screen-saver service sees one Inhibit when Lumo starts and the
// matching UnInhibit however it ends (a key, a signal, the window killed, a failed start, the X
// server gone); a Lumo killed outright leaves none either, since its bus name goes. Without a
// session bus the run is the same, with one log line more.
#include "fixtures/LogLines.h"
#include "fixtures/LumoProcess.h"
#include "fixtures/PrivateBus.h"
#include "fixtures/ScratchDir.h"
#include "fixtures/StandInScreenSaver.h"

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace lumo {
namespace {

using lumo::test::LumoProcess;
using lumo::test::LumoRun;
using lumo::test::StandInScreenSaver;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kNoBusLine = "Warning: No session bus (DBUS_SESSION_BUS_ADDRESS is not "
                                   "set); the screen saver is held off through the X server "
                                   "only.\n";

// The calls made since the first `from` calls.
std::vector<StandInScreenSaver::Call> callsSince(StandInScreenSaver& service, std::size_t from) {
    const auto calls = service.calls();
    return {calls.begin() + static_cast<std::ptrdiff_t>(std::min(from, calls.size())), calls.end()};
}

// One Inhibit in Lumo's name, then its UnInhibit from the same connection with its cookie.
void expectInhibitThenUnInhibit(const std::vector<StandInScreenSaver::Call>& calls) {
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].method, "Inhibit");
    EXPECT_EQ(calls[0].application, "Lumo");
    EXPECT_EQ(calls[0].reason, "Showing live video");
    EXPECT_EQ(calls[1].method, "UnInhibit");
    EXPECT_EQ(calls[1].cookie, calls[0].cookie);
    EXPECT_EQ(calls[1].sender, calls[0].sender);
}

class DesktopInhibitEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) {
            GTEST_SKIP() << "needs an X display (scripts/test starts one)";
        }
        if (bus_.address().empty()) {
            GTEST_SKIP() << "no dbus-daemon to run a private bus (package dbus-daemon)";
        }
        service_.emplace(bus_.address());
        ASSERT_TRUE(service_->ready());
        run_.env["DBUS_SESSION_BUS_ADDRESS"] = bus_.address();
        run_.keysIni = "exit = GLFW_KEY_ESC\n";
        run_.startupIni = "";
    }

    test::PrivateBus bus_;
    std::optional<StandInScreenSaver> service_;
    LumoRun run_;
};

TEST_F(DesktopInhibitEndToEnd, IsHeldWhileLumoRunsAndWithdrawnOnEveryExit) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::function<void(LumoProcess&)> end; // null: the run ends by itself
        int exitCode;
    };
    const Case cases[] = {
        {"Escape", {}, [](LumoProcess& lumo) { lumo.key("Escape"); }, 0},
        {"SIGTERM", {}, [](LumoProcess& lumo) { lumo.sendSignal(SIGTERM); }, 0},
        {"the window killed", {}, [](LumoProcess& lumo) { lumo.killWindow(); }, 0},
        {"a failed start", {"-mode=pal"}, nullptr, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = service_->calls().size();
        LumoRun run = run_;
        run.args = c.args;
        LumoProcess lumo(run);
        if (c.end) {
            ASSERT_NE(lumo.waitForWindow(), 0u) << lumo.standardError();
            const auto whileRunning = callsSince(*service_, before);
            ASSERT_EQ(whileRunning.size(), 1u) << "the inhibit is asked for during start-up";
            EXPECT_EQ(service_->held(), 1u);
            c.end(lumo);
        }
        EXPECT_EQ(lumo.waitForExit(), std::optional<int>(c.exitCode)) << lumo.standardError();
        expectInhibitThenUnInhibit(callsSince(*service_, before));
        EXPECT_EQ(service_->held(), 0u);
        EXPECT_THAT(lumo.log(), Not(HasSubstr("session bus")));
        if (c.exitCode == 0) {
            EXPECT_EQ(lumo.standardError(), "");
        }
    }
}

// A Lumo killed outright withdraws nothing itself; its connection goes with the process, and
// with its bus name the desktop's service drops the inhibit.
TEST_F(DesktopInhibitEndToEnd, AKilledLumoLeavesNoneBehind) {
    LumoProcess lumo(run_);
    ASSERT_NE(lumo.waitForWindow(), 0u) << lumo.standardError();
    const auto calls = service_->calls();
    ASSERT_EQ(calls.size(), 1u);
    lumo.sendSignal(SIGKILL);
    EXPECT_EQ(lumo.waitForExit(), std::optional<int>(128 + SIGKILL));
    EXPECT_TRUE(StandInScreenSaver::waitUntil([&] { return service_->vanished(calls[0].sender); }));
    EXPECT_EQ(service_->calls().size(), 1u);
    EXPECT_EQ(service_->held(), 0u);
}

// An X server of the test's own, ended as a crash ends it; the bus outlives it, and Lumo
// withdraws its inhibit there before it ends.
TEST_F(DesktopInhibitEndToEnd, AnXServerThatCrashesLeavesNoneBehind) {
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
    LumoRun run = run_;
    run.env["DISPLAY"] = ":" + number;
    run.env["XDG_RUNTIME_DIR"] = runtime.path().string();
    run.env["LUMO_PROBE_FILE"] = "probe.txt"; // written from the frame loop
    LumoProcess lumo(run);
    ASSERT_TRUE(lumo.waitForFile("probe.txt")) << lumo.standardError();
    ASSERT_EQ(service_->held(), 1u);
    ::kill(server, SIGKILL);
    ::waitpid(server, nullptr, 0);
    EXPECT_EQ(lumo.waitForExit(), std::optional<int>(0)) << lumo.standardError();
    const auto calls = service_->calls();
    expectInhibitThenUnInhibit(calls);
    EXPECT_EQ(service_->held(), 0u);
    EXPECT_TRUE(StandInScreenSaver::waitUntil([&] { return service_->vanished(calls[0].sender); }));
}

// The harness gives the program no session bus unless the run names one. The line is in the
// log only: a failed start does not repeat it among the warnings that may explain the failure.
TEST(DesktopInhibitWithoutBus, IsOneLogLineAndTheRunGoesOn) {
    if (std::getenv("DISPLAY") == nullptr) {
        GTEST_SKIP() << "needs an X display (scripts/test starts one)";
    }
    for (const bool failedStart : {false, true}) {
        SCOPED_TRACE(failedStart ? "a failed start" : "a run to its close request");
        LumoRun run;
        if (failedStart) {
            run.args = {"-mode=pal"};
        }
        LumoProcess lumo(run);
        if (!failedStart) {
            ASSERT_NE(lumo.waitForWindow(), 0u) << lumo.standardError();
            lumo.requestClose();
        }
        EXPECT_EQ(lumo.waitForExit(), std::optional<int>(failedStart ? 1 : 0))
            << lumo.standardError();
        const std::string log = lumo.log();
        EXPECT_EQ(test::occurrences(log, kNoBusLine), 1u) << log;
        EXPECT_EQ(test::occurrences(log, "session bus"), 1u) << log;
        if (failedStart) {
            EXPECT_THAT(lumo.standardError(), Not(HasSubstr("session bus")));
        } else {
            EXPECT_EQ(lumo.standardError(), "");
        }
    }
}

} // namespace
} // namespace lumo
