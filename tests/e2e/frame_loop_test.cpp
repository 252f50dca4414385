// The waiting frame loop of the real program with no picture coming (testsignal:video=off, or
// a file that has ended), where nothing but a window event, a signal or a timed duty can wake
// it: it takes next to no CPU, keys still act, and every way out still ends the program in
// order. An unknown LUMO_FRAME_LOOP is a warning.
#include "fixtures/FFmpegProcess.h"
#include "fixtures/LogLines.h"
#include "fixtures/LumoProcess.h"
#include "fixtures/ScratchDir.h"

#include <csignal>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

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

// CPU time (user and system) a thread of a process has used, in seconds; -1 when it cannot be
// read.
double threadCpuSeconds(int pid, int tid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The name, in parentheses, may hold spaces: the fields are counted after it, from the
    // state (field 3); utime and stime are fields 14 and 15.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return -1;
    }
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    for (int i = 3; i < 14 && fields >> field; ++i) {
    }
    long user = 0;
    long system = 0;
    if (!(fields >> user >> system)) {
        return -1;
    }
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// With no frame coming the main thread sleeps: over three seconds it takes a small share of a
// core (here at most a tenth), where a loop that never sleeps takes all of one. Both with no
// picture ever, and after a file's end, once frames have woken the loop many times.
TEST_F(FrameLoopEndToEnd, TheLoopSleepsWhileNoFrameComes) {
    lumo::test::ScratchDir scratch;
    const std::string clip = (scratch.path() / "clip.mkv").string();
    ASSERT_TRUE(lumo::test::runFFmpeg(
        {"-f", "lavfi", "-i", lumo::test::numberedPictureSource(1280, 720, "60000/1001"), "-t", "1",
         "-c:v", "libx264", "-preset", "ultrafast", clip}));
    struct Case {
        const char* name;
        std::string devices;
        const char* idleLine; // the log line after which no frame comes
    };
    const Case cases[] = {
        {"no picture", "testsignal:video=off", "capture hardware.\n"},
        {"after a file's end", "media:" + clip, "ended; the last picture stays.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LumoRun run = idleRun("wait");
        run.env["LUMO_DEVICES"] = c.devices;
        LumoProcess lumo(run);
        ASSERT_NE(lumo.waitForWindow(), 0u) << lumo.standardError();
        ASSERT_TRUE(lumo.waitForLog(c.idleLine, 20s)) << lumo.log();
        std::this_thread::sleep_for(1s); // past the start-up's own work
        const double before = threadCpuSeconds(lumo.pid(), lumo.pid());
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(3s);
        const double after = threadCpuSeconds(lumo.pid(), lumo.pid());
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ASSERT_GE(before, 0);
        ASSERT_GE(after, 0);
        EXPECT_LT((after - before) / elapsed, 0.1) << after - before << " s of CPU in " << elapsed;
        lumo.key("Escape");
        EXPECT_EQ(lumo.waitForExit(), std::optional<int>(0));
    }
}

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
