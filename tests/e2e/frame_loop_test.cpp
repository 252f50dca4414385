// The waiting frame loop of the real program with no picture coming (testsignal:video=off),
// where nothing but a window event, a signal or a timed duty can wake it: keys still act, and
// every way out still ends the program in order. An unknown LUMO_FRAME_LOOP is a warning.
#include "fixtures/LogLines.h"
#include "fixtures/LumoProcess.h"

#include <csignal>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>

namespace lumo {
namespace {

using lumo::test::kShutdownLines;
using lumo::test::LumoProcess;
using lumo::test::LumoRun;
using lumo::test::occurrences;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Its release writes this warning: once it is in the log, the key was handled.
constexpr const char* kSyncLine = "Warning: Unknown action: sync\n";

// Waits until the log holds the sync line `count` times (or 20 s have passed).
bool waitForSyncLines(LumoProcess& lumo, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (occurrences(lumo.log(), kSyncLine) < count) {
        if (!lumo.running() || std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

LumoRun idleRun(const char* loop) {
    LumoRun run;
    run.args = {"-disable-audio"};
    run.env["LUMO_DEVICES"] = "testsignal:video=off";
    run.env["LUMO_FRAME_LOOP"] = loop;
    run.keysIni = "exit = GLFW_KEY_ESC\nsync = GLFW_KEY_F9\n";
    return run;
}

class FrameLoopEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) {
            GTEST_SKIP() << "needs an X display (scripts/test starts one)";
        }
    }
};

// Each key is handled while the loop sleeps. The idle cursor's timer wakes the loop once, a few
// seconds after start; a loop that did not wake for window events would leave the later keys
// unhandled.
TEST_F(FrameLoopEndToEnd, KeysActWhileNoFrameComes) {
    LumoProcess lumo(idleRun("wait"));
    ASSERT_NE(lumo.waitForWindow(), 0u) << lumo.standardError();
    for (std::size_t count = 1; count <= 4; ++count) {
        lumo.key("F9");
        ASSERT_TRUE(waitForSyncLines(lumo, count)) << "key " << count << " not handled:\n"
                                                   << lumo.log();
        std::this_thread::sleep_for(1500ms); // past the cursor's timer by the later keys
    }
    lumo.key("Escape");
    EXPECT_EQ(lumo.waitForExit(), std::optional<int>(0));
    EXPECT_THAT(lumo.log(), HasSubstr(kShutdownLines));
}

// A close request, a signal and the exit key each end a sleeping loop in order. The close
// request comes once the idle cursor's timer has passed, so that only the window event itself
// can wake the loop for it.
TEST_F(FrameLoopEndToEnd, EveryWayOutEndsTheSleepingLoop) {
    struct Case {
        const char* name;
        void (*leave)(LumoProcess&);
        std::chrono::milliseconds idle;
    };
    const Case cases[] = {
        {"close request", [](LumoProcess& lumo) { lumo.requestClose(); }, 6s},
        {"SIGTERM", [](LumoProcess& lumo) { lumo.sendSignal(SIGTERM); }, 300ms},
        {"SIGINT", [](LumoProcess& lumo) { lumo.sendSignal(SIGINT); }, 300ms},
        {"exit key", [](LumoProcess& lumo) { lumo.key("Escape"); }, 300ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LumoProcess lumo(idleRun("wait"));
        ASSERT_NE(lumo.waitForWindow(), 0u) << lumo.standardError();
        // The key answers: the loop runs, and sleeps again after it.
        lumo.key("F9");
        ASSERT_TRUE(lumo.waitForLog(kSyncLine, 20s)) << lumo.log();
        std::this_thread::sleep_for(c.idle);
        c.leave(lumo);
        EXPECT_EQ(lumo.waitForExit(20s), std::optional<int>(0)) << lumo.log();
        EXPECT_THAT(lumo.log(), HasSubstr(kShutdownLines));
    }
}

TEST_F(FrameLoopEndToEnd, AnUnknownLoopIsAWarningAndTheDefaultRuns) {
    LumoProcess lumo(idleRun("busy"));
    ASSERT_NE(lumo.waitForWindow(), 0u) << lumo.standardError();
    EXPECT_TRUE(lumo.waitForLog("Warning: Unknown value \"busy\" of LUMO_FRAME_LOOP ignored; it "
                                "is \"wait\" or \"spin\"."))
        << lumo.log();
    lumo.key("F9");
    EXPECT_TRUE(lumo.waitForLog(kSyncLine, 20s)) << lumo.log();
    lumo.key("Escape");
    EXPECT_EQ(lumo.waitForExit(), std::optional<int>(0));
}

} // namespace
} // namespace lumo
