// End-to-end key tests that need parts of the program not in this tree yet: the screenshot
// and AA-test operations, the anti-aliasing and scaling managers, and the window manager in
// the harness. Not built (the e2e glob takes tests/e2e/*_test.cpp only): move this file up to
// tests/e2e/ once those parts are in, wiring the actions in control/PresenterActions.cpp first.
//
// Assumptions to check when moving it:
// - the screenshot key is the shipped F12 and the AA-test key the shipped F10;
// - the anti-aliasing and scaling passes run under names that contain "smaa" and "lanczos"
//   (case-insensitive), as the probe file's "GPU: " record lists them;
// - openbox is started here by hand; where the harness has grown its own window-manager
//   support, use that instead.
#include "fixtures/LumoProcess.h"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <iterator>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace lumo {
namespace {

using lumo::test::LumoProcess;
using lumo::test::LumoRun;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

template <typename Condition>
bool waitFor(Condition condition, std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The PNG files directly in dir whose names end with suffix.
std::vector<fs::path> pngs(const fs::path& dir, const std::string& suffix) {
    std::vector<fs::path> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(dir, error)) {
        const std::string name = entry.path().filename().string();
        if (name.size() >= suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            found.push_back(entry.path());
        }
    }
    return found;
}

bool isWholePng(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return bytes.size() > 16 && bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0 &&
           bytes.find("IEND") != std::string::npos;
}

class KeysPendingEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) {
            GTEST_SKIP() << "needs an X display (scripts/test starts one)";
        }
    }
};

// F12 writes one screenshot into captures/, F10 the five AA test pictures into the working
// directory, each once per release.
TEST_F(KeysPendingEndToEnd, TheShippedScreenshotKeysWriteTheirFiles) {
    LumoRun run;
    run.args = {"-disable-audio"};
    LumoProcess lumo(run);
    ASSERT_NE(lumo.waitForWindow(), 0u) << lumo.standardError();

    lumo.key("F12");
    ASSERT_TRUE(waitFor([&] { return pngs(lumo.dir() / "captures", ".png").size() == 1; }));
    const fs::path shot = pngs(lumo.dir() / "captures", ".png").front();
    EXPECT_TRUE(waitFor([&] { return isWholePng(shot); }));

    lumo.key("F10");
    for (const char* mode :
         {"__noaa.png", "__fxaa.png", "__pxaa.png", "__tpxaa.png", "__smaa.png"}) {
        SCOPED_TRACE(mode);
        ASSERT_TRUE(waitFor([&] { return pngs(lumo.dir(), mode).size() == 1; }));
        EXPECT_TRUE(waitFor([&] { return isWholePng(pngs(lumo.dir(), mode).front()); }));
    }
    lumo.requestClose();
    EXPECT_EQ(lumo.waitForExit(), std::optional<int>(0));
    EXPECT_EQ(pngs(lumo.dir() / "captures", ".png").size(), 1u);
}

// setAA(4) and setScaling(2) in startup.ini: from the first frame on, SMAA and the fixed
// Lanczos filter run.
TEST_F(KeysPendingEndToEnd, StartupCommandsChooseTheModesOfTheFirstFrames) {
    LumoRun run;
    run.args = {"-disable-audio"};
    run.env["LUMO_PROBE_FILE"] = "probe.txt";
    run.startupIni = "setAA(4)\nsetScaling(2)\n";
    LumoProcess lumo(run);
    ASSERT_NE(lumo.waitForWindow(), 0u) << lumo.standardError();
    ASSERT_TRUE(waitFor([&] { return lumo.file("probe.txt").find("GPU: ") != std::string::npos; }));
    lumo.requestClose();
    ASSERT_EQ(lumo.waitForExit(), std::optional<int>(0));

    std::string probe = lumo.file("probe.txt");
    std::transform(probe.begin(), probe.end(), probe.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::string firstGpuRecord = probe.substr(probe.find("gpu: "));
    EXPECT_THAT(firstGpuRecord.substr(0, firstGpuRecord.find('\n')), HasSubstr("smaa"));
    EXPECT_THAT(firstGpuRecord.substr(0, firstGpuRecord.find('\n')), HasSubstr("lanczos"));
}

// openbox, started for one test and stopped afterwards.
class Openbox {
public:
    Openbox() {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Until it manages the screen: then xprop finds its check window on the root.
        waitFor(
            [] {
                return std::system("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | "
                                   "grep -q 'window id'") == 0;
            },
            10s);
    }
    // openbox leaves its check-window property on the root window when it ends, naming a
    // window that no longer exists; GLFW 3.3 aborts in glfwCreateWindow on such a display
    // (assertion in _glfwGrabErrorHandlerX11), so every later test would fail. It goes too.
    ~Openbox() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            std::system("xprop -root -remove _NET_SUPPORTING_WM_CHECK 2>/dev/null");
        }
    }
    Openbox(const Openbox&) = delete;
    Openbox& operator=(const Openbox&) = delete;

private:
    pid_t pid_ = -1;
};

// Under a window manager, which grants sizes when it decides: F covers the screen and F again
// puts the window back where it was, at its former size.
TEST_F(KeysPendingEndToEnd, TheFullScreenKeyUnderAWindowManager) {
    Openbox windowManager;
    LumoRun run;
    run.args = {"-disable-audio"};
    LumoProcess lumo(run);
    ASSERT_NE(lumo.waitForWindow(), 0u) << lumo.standardError();
    ASSERT_TRUE(waitFor([&] {
        const auto g = lumo.geometry();
        return g && g->width == 1280 && g->height == 720;
    }));
    const auto windowed = lumo.geometry();

    lumo.key("f");
    EXPECT_TRUE(waitFor([&] {
        const auto g = lumo.geometry();
        return g && g->x == 0 && g->y == 0 && g->width == 1920 && g->height == 1080;
    }));
    lumo.key("f");
    EXPECT_TRUE(waitFor([&] {
        const auto g = lumo.geometry();
        return g && g->x == windowed->x && g->y == windowed->y && g->width == 1280 &&
               g->height == 720;
    }));
    lumo.requestClose();
    EXPECT_EQ(lumo.waitForExit(), std::optional<int>(0));
}

} // namespace
} // namespace lumo
