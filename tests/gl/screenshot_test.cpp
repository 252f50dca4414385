// Screenshots and the AA test captures through the presenter, on a real window fed with a frame
// of the test signal: the files' names, sizes, formats and pixels, the messages, the failures
// and the names of captures taken within one second.
#include "fixtures/GLTestContext.h"
#include "fixtures/PngFile.h"
#include "fixtures/PresenterFixture.h"
#include "platform/decklink/testsignal/TestSignal.h"
#include "text/Console.h"
#include "video/AAManager.h"
#include "video/PngWriter.h"
#include "video/Screenshots.h"

#include <cmath>
#include <filesystem>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

namespace lumo {
namespace {

using test::PngImage;
using test::PresenterTest;
using test::readPng;
using ::testing::MatchesRegex;

constexpr std::uint64_t kFrameIndex = 1234;

class ScreenshotTest : public PresenterTest {
protected:
    // A 720p presenter showing frame kFrameIndex of the test signal in the AA mode given.
    void showTestSignal(int aaMode = 0) {
        start720p();
        if (IsSkipped()) {
            return;
        }
        presenter_->setAA(aaMode);
        decklink::TestSignalRenderer renderer(
            *decklink::findSignalFormat(decklink::bmdModeHD720p60));
        frame_.resize(renderer.frameBytes());
        renderer.render(kFrameIndex, frame_.data());
        presenter_->onFrame(frame_.data());
        ASSERT_TRUE(presenter_->step());
    }

    std::vector<std::uint8_t> frame_;

    // Frame target A as RGB rows, top row first, as a PNG of it must hold them.
    std::vector<std::uint8_t> targetATopFirst() {
        const std::vector<std::uint8_t> rgba = readTargetA();
        const int width = presenter_->frameWidth();
        const int height = presenter_->frameHeight();
        std::vector<std::uint8_t> rgb;
        rgb.reserve(static_cast<std::size_t>(width) * height * 3);
        for (int y = height - 1; y >= 0; --y) {
            for (int x = 0; x < width; ++x) {
                const std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
                rgb.insert(rgb.end(), {p[0], p[1], p[2]});
            }
        }
        return rgb;
    }

    static std::string capturedName(const std::string& message) {
        const std::string prefix = "Captured screenshot to ";
        return message.rfind(prefix, 0) == 0 ? message.substr(prefix.size()) : std::string();
    }

    static std::vector<std::string> messages() {
        std::vector<std::string> texts;
        for (const ConsoleMessage& message : Console::instance().allMessages()) {
            texts.push_back(message.text);
        }
        return texts;
    }
};

// A 1280 x 720 capture in a full-screen 1920 x 1080 window: the PNG has the frame's size, is
// 8-bit RGB without alpha, upright (the frame number reads back from it), holds exactly what
// frame target A holds, and its name is the one the message shows.
TEST_F(ScreenshotTest, AScreenshotIsTheProcessedFrameUprightInRgbWhateverTheWindow) {
    showTestSignal();
    presenter_->toggleFullscreen();
    ASSERT_EQ(presenter_->windowWidth(), 1920);
    ASSERT_TRUE(presenter_->step());
    std::filesystem::create_directory("captures");

    presenter_->captureScreenshot();
    const std::string name = capturedName(presenter_->lastMessage());
    EXPECT_THAT(name, MatchesRegex(R"(captures/[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{2}-[0-9]{2}-)"
                                   R"([0-9]{2}\.png)"));
    PngWriter::instance().waitUntilIdle();
    const std::optional<PngImage> png = readPng(name);
    ASSERT_TRUE(png) << name;
    EXPECT_EQ(png->width, 1280);
    EXPECT_EQ(png->height, 720);
    EXPECT_EQ(png->bitDepth, 8);
    EXPECT_EQ(png->colourType, 2) << "RGB, no alpha";
    EXPECT_TRUE(png->rgb == targetATopFirst());
    auto luma = [&](int x, int y) {
        const std::uint8_t* p = png->at(x, y);
        return static_cast<int>(std::lround(0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2]));
    };
    EXPECT_EQ(decklink::decodeFrameNumber(1280, 720, luma),
              std::optional<std::uint32_t>(kFrameIndex));
}

// With every pass off the conversion draws straight into the window and no target holds the
// frame; a screenshot then is what a pass would have left in target A: the same file as one of
// the same frame taken with Lanczos scaling on (which converts into A and scales from there).
TEST_F(ScreenshotTest, AScreenshotOfTheFrameDrawnStraightIntoTheWindowIsTheConvertedFrame) {
    showTestSignal();
    ASSERT_EQ(presenter_->processedTarget(), nullptr);
    ASSERT_EQ(presenter_->passes().passesThisFrame(),
              std::vector<std::string>{"convert to window"});
    std::filesystem::create_directory("captures");
    presenter_->captureScreenshot();
    const std::string direct = capturedName(presenter_->lastMessage());
    EXPECT_EQ(presenter_->processedTarget(), presenter_->targetA());
    presenter_->setScaling(2);
    presenter_->onFrame(frame_.data());
    ASSERT_TRUE(presenter_->step());
    ASSERT_EQ(presenter_->passes().passesThisFrame(),
              (std::vector<std::string>{"convert", "lanczos static"}));
    presenter_->captureScreenshot();
    const std::string throughA = capturedName(presenter_->lastMessage());
    ASSERT_NE(direct, throughA);
    PngWriter::instance().waitUntilIdle();
    const std::optional<PngImage> directPng = readPng(direct);
    const std::optional<PngImage> convertedPng = readPng(throughA);
    ASSERT_TRUE(directPng && convertedPng);
    EXPECT_TRUE(directPng->rgb == convertedPng->rgb);
    EXPECT_TRUE(directPng->rgb == targetATopFirst());
}

// With FXAA on, the AA test's five files share one stamp; the "noaa" file is the screenshot of
// the same frame (both carry FXAA), the others differ from it; the mode stays FXAA, TPXAA's run
// flips its history, and the only message is the test's own.
TEST_F(ScreenshotTest, TestAAWritesFiveFilesUnderOneStampAndLeavesTheMode) {
    showTestSignal(1); // target A carries FXAA
    std::filesystem::create_directory("captures");
    presenter_->captureScreenshot();
    const std::string screenshot = capturedName(presenter_->lastMessage());
    const std::size_t before = messages().size();
    const int history = presenter_->antiAliasing().historyIndex();

    presenter_->testAA();
    EXPECT_EQ(messages().size(), before + 1);
    EXPECT_EQ(presenter_->lastMessage(), "AA modes tested, output files generated");
    EXPECT_EQ(presenter_->antiAliasing().mode, 1);
    EXPECT_EQ(presenter_->antiAliasing().historyIndex(), 1 - history);
    PngWriter::instance().waitUntilIdle();

    std::vector<std::string> noaa;
    for (const auto& entry : std::filesystem::directory_iterator(".")) {
        const std::string file = entry.path().filename().string();
        if (file.size() > 10 && file.substr(file.size() - 10) == "__noaa.png") {
            noaa.push_back(file);
        }
    }
    ASSERT_EQ(noaa.size(), 1u);
    const std::string stamp = noaa[0].substr(0, noaa[0].size() - 10);
    EXPECT_THAT(stamp, MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{2}-[0-9]{2}-[0-9]{2})"));
    const std::optional<PngImage> shot = readPng(screenshot);
    ASSERT_TRUE(shot);
    for (const char* suffix :
         {"__noaa.png", "__fxaa.png", "__pxaa.png", "__tpxaa.png", "__smaa.png"}) {
        SCOPED_TRACE(suffix);
        const std::optional<PngImage> png = readPng(stamp + suffix);
        ASSERT_TRUE(png);
        EXPECT_EQ(png->width, 1280);
        EXPECT_EQ(png->height, 720);
        EXPECT_EQ(png->colourType, 2);
        if (std::string(suffix) == "__noaa.png") {
            EXPECT_TRUE(png->rgb == shot->rgb);
        } else {
            EXPECT_FALSE(png->rgb == shot->rgb) << "the mode changed nothing";
        }
    }
}

// Captures that would share a name (the same second, or a file left from before) get the next
// numbered one, also while the first one's file is still being written.
TEST_F(ScreenshotTest, CapturesWithinOneSecondGetNamesOfTheirOwn) {
    showTestSignal();
    std::filesystem::create_directory("captures");
    presenter_->captureScreenshot();
    const std::string first = capturedName(presenter_->lastMessage());
    presenter_->captureScreenshot();
    const std::string second = capturedName(presenter_->lastMessage());
    EXPECT_NE(first, second);
    PngWriter::instance().waitUntilIdle();
    EXPECT_TRUE(readPng(first));
    EXPECT_TRUE(readPng(second));

    const std::string stamp = "2015-03-07_09-41-12";
    EXPECT_EQ(screenshotFileName(stamp), "captures/2015-03-07_09-41-12.png");
    test::writeBytes("captures/2015-03-07_09-41-12.png", "taken");
    EXPECT_EQ(screenshotFileName(stamp), "captures/2015-03-07_09-41-12_2.png");
    // Queued (reserved until written, then present): taken either way.
    PngWriter::instance().write(
        PngJob{std::vector<std::uint8_t>(3, 0), 1, 1, "captures/2015-03-07_09-41-12_2.png"});
    EXPECT_EQ(screenshotFileName(stamp), "captures/2015-03-07_09-41-12_3.png");

    EXPECT_EQ(aaTestStamp(stamp), stamp);
    test::writeBytes(stamp + "__tpxaa.png", "taken");
    EXPECT_EQ(aaTestStamp(stamp), stamp + "_2");
    PngWriter::instance().waitUntilIdle();
}

// A save that fails is reported as a warning line when it fails and as a console line on the
// next step, after the capture's own message, and leaves no file behind.
TEST_F(ScreenshotTest, AFailedSaveIsReportedInTheLogAndOnALaterFrame) {
    showTestSignal();
    struct Case {
        const char* what;
        std::function<void()> prepare;
        std::string reason;
    };
    std::vector<Case> cases = {
        {"no captures directory", [] {},
         "the directory captures does not exist; create it in the working directory"},
        {"captures is a file", [] { test::writeBytes("captures", "not a directory"); },
         "captures is not a directory; replace it with one"},
    };
    if (::geteuid() != 0) { // permissions do not hold for root
        cases.push_back({"captures read-only",
                         [] {
                             std::filesystem::create_directory("captures");
                             std::filesystem::permissions("captures",
                                                          std::filesystem::perms::owner_read |
                                                              std::filesystem::perms::owner_exec);
                         },
                         "the file cannot be created; make captures writable"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ignored;
        std::filesystem::permissions("captures", std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all("captures");
        c.prepare();
        ::testing::internal::CaptureStdout();
        presenter_->captureScreenshot();
        const std::string name = capturedName(presenter_->lastMessage());
        ASSERT_FALSE(name.empty());
        PngWriter::instance().waitUntilIdle();
        std::fflush(stdout);
        const std::string report = "Could not save " + name + ": " + c.reason + ".";
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Warning: " + report + "\n");
        EXPECT_EQ(presenter_->lastMessage(), "Captured screenshot to " + name)
            << "shown by the main thread, not by the writer";
        ASSERT_TRUE(presenter_->step());
        EXPECT_EQ(presenter_->lastMessage(), report);
        EXPECT_FALSE(std::filesystem::is_regular_file(name));
    }
    std::error_code ignored;
    std::filesystem::permissions("captures", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
}

// Rows of a width whose three bytes per pixel are not a multiple of 4 come back without gaps.
class OddWidthTest : public test::GLTestContext {};

TEST_F(OddWidthTest, ATargetOfAnyWidthIsSavedPixelForPixel) {
    test::ScratchDir scratch;
    for (int width : {5, 7, 1, 6}) {
        SCOPED_TRACE(width);
        constexpr int kHeight = 3;
        std::vector<std::uint8_t> rgba;
        for (int i = 0; i < width * kHeight; ++i) {
            rgba.insert(rgba.end(),
                        {static_cast<std::uint8_t>(10 * i), static_cast<std::uint8_t>(255 - 7 * i),
                         static_cast<std::uint8_t>(3 * i + 1), 255});
        }
        GLRenderTexture target(width, kHeight, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, kHeight, GL_RGBA, GL_UNSIGNED_BYTE,
                        rgba.data());
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        PngWriter::initializeDevil();
        const std::string name = "odd" + std::to_string(width) + ".png";
        target.saveAsPng(name);
        EXPECT_FALSE(target.isBound());
        PngWriter::instance().waitUntilIdle();
        const std::optional<PngImage> png = readPng(name);
        ASSERT_TRUE(png);
        ASSERT_EQ(png->width, width);
        ASSERT_EQ(png->height, kHeight);
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < width; ++x) {
                const std::uint8_t* expected =
                    &rgba[(static_cast<std::size_t>(kHeight - 1 - y) * width + x) * 4];
                const std::uint8_t* actual = png->at(x, y);
                EXPECT_TRUE(actual[0] == expected[0] && actual[1] == expected[1] &&
                            actual[2] == expected[2])
                    << x << ", " << y;
            }
        }
    }
}

} // namespace
} // namespace lumo
