// Screenshots and the AA test captures of the real program, taken with key presses: the files'
// names, sizes and formats, their pixels against the conversion of the test signal's bars, the
// five files of one AA test, two screenshots within one second, a screenshot just before the
// end, and a missing captures directory.
//
// Each test writes its own keys.ini.
#include "fixtures/LumoProcess.h"
#include "fixtures/PngFile.h"
#include "platform/decklink/testsignal/TestSignal.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace lumo {
namespace {

using lumo::test::LumoProcess;
using lumo::test::LumoRun;
using lumo::test::PngImage;
using lumo::test::readPng;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

constexpr const char* kKeys = "captureScreenshot = GLFW_KEY_F12\n"
                              "testAA = GLFW_KEY_F11\n"
                              "toggleFullscreen = F\n"
                              "setAA(1) = 1\n";
constexpr const char* kStamp = R"([0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{2}-[0-9]{2}-[0-9]{2}(_[0-9]+)?)";

LumoRun keyedRun() {
    LumoRun run;
    run.args = {"-disable-audio"};
    run.keysIni = kKeys;
    run.env["LUMO_PROBE_FILE"] = "probe.txt";
    return run;
}

// Bounded polling: until the condition holds or 30 seconds have passed.
template <class Condition>
bool eventually(Condition condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// The window is open and has shown a frame (the statistics carry a frame time).
void waitForPicture(LumoProcess& lumo) {
    ASSERT_NE(lumo.waitForWindow(), 0u) << lumo.standardError();
    ASSERT_TRUE(
        eventually([&] { return lumo.file("probe.txt").find("ms avg") != std::string::npos; }));
}

// The PNG files in a directory of the working directory, sorted by name.
std::vector<std::string> pngFiles(const LumoProcess& lumo, const std::string& directory) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(lumo.dir() / directory, error)) {
        if (entry.path().extension() == ".png") {
            names.push_back(entry.path().filename().string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A PNG once it is completely written (DevIL writes it in one go; readable means finished).
std::optional<PngImage> waitForPng(const std::filesystem::path& path) {
    std::optional<PngImage> png;
    eventually([&] { return (png = readPng(path.string())).has_value(); });
    return png;
}

// The conversion's result for a limited-range BT.709 colour, 0..255.
std::array<double, 3> expectedRgb(decklink::Ycbcr c) {
    const double y = (c.y - 16) / 219.0;
    const double cb = (c.cb - 128) / 224.0;
    const double cr = (c.cr - 128) / 224.0;
    auto clamp255 = [](double v) { return std::clamp(v, 0.0, 1.0) * 255.0; };
    return {clamp255(y + 1.5748 * cr), clamp255(y - 0.187324 * cb - 0.468124 * cr),
            clamp255(y + 1.8556 * cb)};
}

// The middle of each colour bar holds the conversion of its colour, within one code value.
void expectBars(const PngImage& png) {
    const decklink::SignalLayout layout = decklink::signalLayout(png.width, png.height);
    for (int bar = 0; bar < decklink::kBarCount; ++bar) {
        SCOPED_TRACE(bar);
        const int x = (layout.barEdges[bar] + layout.barEdges[bar + 1]) / 2;
        const std::uint8_t* p = png.at(x, layout.barsBottom / 2);
        const std::array<double, 3> want = expectedRgb(decklink::barColour(bar));
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(p[c], want[c], 1.0) << "channel " << c;
        }
    }
}

class ScreenshotEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) {
            GTEST_SKIP() << "needs an X display (scripts/test starts one)";
        }
    }
};

TEST_F(ScreenshotEndToEnd, AFullScreenScreenshotIsTheFrameAtItsOwnSizeUprightInRgb) {
    LumoProcess lumo(keyedRun());
    waitForPicture(lumo);
    lumo.key("f");
    ASSERT_TRUE(eventually([&] {
        const auto geometry = lumo.geometry();
        return geometry && geometry->width == 1920 && geometry->height == 1080;
    }));
    lumo.key("F12");
    ASSERT_TRUE(eventually([&] { return pngFiles(lumo, "captures").size() == 1; }));
    const std::string name = pngFiles(lumo, "captures")[0];
    EXPECT_THAT(name, MatchesRegex(std::string(kStamp) + R"(\.png)"));
    const std::optional<PngImage> png = waitForPng(lumo.dir() / "captures" / name);
    ASSERT_TRUE(png);
    EXPECT_EQ(png->width, 1280);
    EXPECT_EQ(png->height, 720);
    EXPECT_EQ(png->bitDepth, 8);
    EXPECT_EQ(png->colourType, 2) << "RGB without alpha";
    expectBars(*png); // the bars are at the top: the picture is upright
    lumo.requestClose();
    EXPECT_EQ(lumo.waitForExit(), std::optional<int>(0));
    EXPECT_EQ(lumo.errorLog(), "");
}

// With FXAA on, the AA test writes five files under one stamp into the working directory and
// leaves FXAA on: a screenshot taken afterwards carries it as the "noaa" file does (the bars,
// which do not move, are the same in both).
TEST_F(ScreenshotEndToEnd, TestAAWritesFiveFilesUnderOneStampAndLeavesTheMode) {
    LumoProcess lumo(keyedRun());
    waitForPicture(lumo);
    lumo.key("1");
    // The AA test works on the frame already processed: wait until frames have gone through
    // FXAA (the probe's GPU record lists the passes of recent frames).
    ASSERT_TRUE(eventually([&] {
        const std::string probe = lumo.file("probe.txt");
        const std::size_t last = probe.rfind("\tGPU: ");
        return last != std::string::npos && probe.find("fxaa", last) != std::string::npos;
    }));
    lumo.key("F11");
    ASSERT_TRUE(eventually([&] { return pngFiles(lumo, ".").size() == 5; }));
    const std::vector<std::string> files = pngFiles(lumo, ".");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(files[0], match,
                                 std::regex(std::string("(") + kStamp + ")__[a-z]+\\.png")));
    const std::string stamp = match[1].str();
    std::vector<std::string> expected;
    for (const char* suffix :
         {"__fxaa.png", "__noaa.png", "__pxaa.png", "__smaa.png", "__tpxaa.png"}) {
        expected.push_back(stamp + suffix);
    }
    EXPECT_EQ(files, expected);

    lumo.key("F12");
    ASSERT_TRUE(eventually([&] { return pngFiles(lumo, "captures").size() == 1; }));
    const std::optional<PngImage> shot =
        waitForPng(lumo.dir() / "captures" / pngFiles(lumo, "captures")[0]);
    const std::optional<PngImage> noaa = waitForPng(lumo.dir() / (stamp + "__noaa.png"));
    ASSERT_TRUE(shot && noaa);
    const decklink::SignalLayout layout = decklink::signalLayout(1280, 720);
    for (int y = 0; y < layout.barsBottom; ++y) {
        ASSERT_TRUE(std::equal(shot->at(0, y), shot->at(0, y) + 1280 * 3, noaa->at(0, y)))
            << "row " << y;
    }
    for (const std::string& file : files) {
        const std::optional<PngImage> png = waitForPng(lumo.dir() / file);
        ASSERT_TRUE(png) << file;
        EXPECT_EQ(png->width, 1280);
        EXPECT_EQ(png->colourType, 2);
    }
    lumo.requestClose();
    EXPECT_EQ(lumo.waitForExit(), std::optional<int>(0));
}

TEST_F(ScreenshotEndToEnd, TwoScreenshotsWithinOneSecondGiveTwoFiles) {
    LumoProcess lumo(keyedRun());
    waitForPicture(lumo);
    lumo.key("F12");
    lumo.key("F12");
    ASSERT_TRUE(eventually([&] { return pngFiles(lumo, "captures").size() == 2; }));
    for (const std::string& name : pngFiles(lumo, "captures")) {
        EXPECT_THAT(name, MatchesRegex(std::string(kStamp) + R"(\.png)"));
        EXPECT_TRUE(waitForPng(lumo.dir() / "captures" / name)) << name;
    }
    lumo.requestClose();
    EXPECT_EQ(lumo.waitForExit(), std::optional<int>(0));
    EXPECT_THAT(lumo.log(), ::testing::Not(HasSubstr("Could not save")));
}

// A screenshot asked for just before the window closes is still written: the process ends
// only once the writer has finished.
TEST_F(ScreenshotEndToEnd, AScreenshotTakenJustBeforeTheEndIsStillWritten) {
    LumoRun run = keyedRun();
    run.args.push_back("-mode=1080p60");
    LumoProcess lumo(run);
    waitForPicture(lumo);
    lumo.key("F12");
    lumo.requestClose();
    ASSERT_EQ(lumo.waitForExit(), std::optional<int>(0));
    const std::vector<std::string> files = pngFiles(lumo, "captures");
    ASSERT_EQ(files.size(), 1u);
    const std::optional<PngImage> png = readPng((lumo.dir() / "captures" / files[0]).string());
    ASSERT_TRUE(png) << "a whole PNG";
    EXPECT_EQ(png->width, 1920);
    EXPECT_EQ(png->height, 1080);
}

TEST_F(ScreenshotEndToEnd, WithoutACapturesDirectoryTheFailureIsReported) {
    LumoRun run = keyedRun();
    run.remove = {"captures"};
    LumoProcess lumo(run);
    waitForPicture(lumo);
    lumo.key("F12");
    EXPECT_TRUE(lumo.waitForLog("the directory captures does not exist; create it in the "
                                "working directory.\n"));
    EXPECT_TRUE(
        std::regex_search(lumo.log(), std::regex(std::string("Warning: Could not save captures/") +
                                                 kStamp + "\\.png: the directory captures")))
        << lumo.log();
    EXPECT_FALSE(std::filesystem::exists(lumo.dir() / "captures"));
    lumo.requestClose();
    EXPECT_EQ(lumo.waitForExit(), std::optional<int>(0));
}

// A capture asked for at start (startup.ini), before any frame arrived, saves nothing: the
// textures hold no picture yet. Both captures say why on screen and in the log; a screenshot
// once the picture is there is saved as ever.
TEST_F(ScreenshotEndToEnd, ACaptureBeforeTheFirstFrameIsRefusedOnScreenAndInTheLog) {
    LumoRun run = keyedRun();
    run.startupIni = "captureScreenshot\ntestAA\n";
    LumoProcess lumo(run);
    waitForPicture(lumo);
    const std::string line = "No frame has arrived yet; nothing to capture.";
    const std::string log = lumo.log();
    std::size_t lines = 0;
    for (std::size_t at = log.find(line + "\n"); at != std::string::npos;
         at = log.find(line + "\n", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 2u) << log;
    EXPECT_THAT(lumo.lastLine("probe.txt"), HasSubstr(line + "|" + line));
    EXPECT_EQ(pngFiles(lumo, "captures"), std::vector<std::string>{});
    EXPECT_EQ(pngFiles(lumo, "."), std::vector<std::string>{});

    lumo.key("F12");
    EXPECT_TRUE(eventually([&] { return pngFiles(lumo, "captures").size() == 1; }));
    lumo.requestClose();
    EXPECT_EQ(lumo.waitForExit(), std::optional<int>(0));
}

} // namespace
} // namespace lumo
