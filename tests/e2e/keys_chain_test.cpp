// End-to-end key tests of the actions that reach the screenshots, the anti-aliasing and
// scaling managers, and full screen under a window manager.
#include "fixtures/LumoProcess.h"
#include "fixtures/WindowManager.h"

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
    run.env["LUMO_PROBE_FILE"] = "probe.txt";
    LumoProcess lumo(run);
    ASSERT_NE(lumo.waitForWindow(), 0u) << lumo.standardError();
    // A capture before the first frame is refused: the keys wait for the picture (the frame
    // time in the statistics comes with the first frame shown).
    ASSERT_TRUE(lumo.waitForLastLine("probe.txt", " ms avg")) << lumo.log();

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

// Under a window manager, which grants sizes when it decides: F covers the screen and F again
// puts the window back where it was, at its former size.
TEST_F(KeysPendingEndToEnd, TheFullScreenKeyUnderAWindowManager) {
    test::WindowManager windowManager;
    ASSERT_TRUE(windowManager.ready()) << windowManager.problem();
    LumoRun run;
    run.args = {"-disable-audio"};
    LumoProcess lumo(run);
    ASSERT_NE(lumo.waitForWindow(), 0u) << lumo.standardError();
    // The window manager places the window and then carries out the program's own move; the
    // geometry to return to is the one that stays.
    std::optional<test::WindowGeometry> windowed;
    ASSERT_TRUE(waitFor([&] {
        const auto g = lumo.geometry();
        if (!g || g->width != 1280 || g->height != 720) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        windowed = lumo.geometry();
        return windowed && windowed->x == g->x && windowed->y == g->y &&
               windowed->width == g->width && windowed->height == g->height;
    }));

    lumo.key("f");
    EXPECT_TRUE(waitFor([&] {
        const auto g = lumo.geometry();
        return g && g->x == 0 && g->y == 0 && g->width == 1920 && g->height == 1080;
    }));
    lumo.key("f");
    std::optional<test::WindowGeometry> last;
    EXPECT_TRUE(waitFor([&] {
        last = lumo.geometry();
        return last && last->x == windowed->x && last->y == windowed->y && last->width == 1280 &&
               last->height == 720;
    })) << "windowed at "
        << windowed->x << "," << windowed->y << "; now "
        << (last ? std::to_string(last->x) + "," + std::to_string(last->y) + " " +
                       std::to_string(last->width) + "x" + std::to_string(last->height)
                 : std::string("no geometry"));
    lumo.requestClose();
    EXPECT_EQ(lumo.waitForExit(), std::optional<int>(0));
}

} // namespace
} // namespace lumo
