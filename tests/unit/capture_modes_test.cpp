// The modes beyond the classic ten: which source a mode fits best, which modes a device makes
// only from a source that sends them as they are, what -mode=auto starts in, and the refusal of
// a mode a device does not make, with the modes it does.
#include "capture/CaptureModes.h"
#include "capture/DeckLinkCapture.h"
#include "fixtures/CaptureFixtures.h"
#include "fixtures/CapturedOutput.h"
#include "fixtures/FFmpegProcess.h"
#include "fixtures/ScratchDir.h"
#include "platform/decklink/DeckLinkDriver.h"
#include "platform/decklink/SignalFormat.h"
#include "platform/decklink/media/MediaDevice.h"
#include "platform/decklink/media/MediaSpec.h"

#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace lumo {
namespace {

using namespace decklink;
using lumo::test::InstalledDriver;
using lumo::test::oneDevice;
using testing::HasSubstr;

TEST(CaptureModes, EachModeHasItsFormatAndTheSourcesFitTheirModes) {
    // The two tables agree, mode by mode, and the classic ten come first.
    ASSERT_EQ(kCaptureModes.size(), kSignalFormats.size());
    for (std::size_t i = 0; i < kCaptureModes.size(); ++i) {
        const CaptureMode& mode = kCaptureModes[i];
        const SignalFormat* format = findSignalFormat(mode.code);
        ASSERT_NE(format, nullptr) << mode.commandLineName;
        EXPECT_EQ(format->width, mode.frameWidth) << mode.commandLineName;
        EXPECT_EQ(format->height, mode.frameHeight) << mode.commandLineName;
        EXPECT_EQ(static_cast<int>(format->rateNumerator / format->rateDenominator),
                  mode.frameRate == 59 ? 59 : mode.frameRate)
            << mode.commandLineName;
        EXPECT_EQ(madeOnlyAsSent(mode.code), i >= kClassicModeCount) << mode.commandLineName;
    }

    struct Case {
        int width, height;
        double hertz;
        BMDDisplayMode expected;
    };
    const std::vector<Case> cases = {
        {1920, 1080, 60.0, bmdModeHD1080p6000},
        {1920, 1080, 59.94006, bmdModeHD1080p5994},
        {3840, 2160, 60.0, bmdMode4K2160p60},
        {2560, 1440, 59.94, bmdMode1440p5994},
        {1920, 1080, 120.0, bmdModeHD1080p120},
        {1280, 720, 144.0, bmdModeHD720p144},
        {1920, 1200, 60.0, bmdModeHD1080p6000}, // the nearest height at the rate
        {3840, 2160, 120.0, bmdModeHD1080p120}, // no 2160p120: the nearest size at 120 Hz
        {1920, 1080, 23.976, 0},                // no mode has the rate
        {1920, 1080, 0.0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bestSignalMode(c.width, c.height, c.hertz), c.expected)
            << c.width << "x" << c.height << "@" << c.hertz;
    }
}

// Frame numbers from stream times stay exact at every mode's rate (144 Hz included).
TEST(CaptureModes, TheModeTimeScaleHoldsAWholeNumberOfTicksPerFrame) {
    for (const SignalFormat& format : kSignalFormats) {
        EXPECT_EQ((kModeTimeScale * format.rateDenominator) % format.rateNumerator, 0)
            << format.mode;
    }
}

struct ManualDevice {
    std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
    DeviceOptions options() {
        DeviceOptions o;
        o.manualDelivery = true;
        o.callLog = log;
        return o;
    }
};

TEST(CaptureModes, AutoStartsInWhatTheTestSignalMakesByDefault) {
    ManualDevice device;
    InstalledDriver driver(oneDevice(device.options()));
    std::optional<DeckLinkCapture> capture;
    const std::string out =
        test::stdoutOf([&] { capture.emplace(bmdModePALp, true, /*autoMode=*/true); });
    EXPECT_EQ(capture->mode(), bmdModeHD720p5994);
    EXPECT_THAT(out, HasSubstr("-mode=auto: the source sends 720p 59.94Hz.\n"
                               "Display mode 720p 59.94Hz, 8 bit YUV supported..\n"));
}

TEST(CaptureModes, AModeTheDeviceDoesNotMakeIsRefusedWithTheModesItMakes) {
    test::ScratchDir scratch;
    ManualDevice device;
    DeviceOptions options = device.options();
    options.support = [](BMDDisplayMode mode) {
        return mode == bmdModeHD720p60 || mode == bmdModeHD1080p120 ? bmdDisplayModeSupported
                                                                    : bmdDisplayModeNotSupported;
    };
    InstalledDriver driver(oneDevice(options));
    testing::internal::CaptureStderr();
    EXPECT_THROW(test::stdoutOf([&] { DeckLinkCapture capture(bmdMode4K2160p60, true); }),
                 std::runtime_error);
    const std::string err = testing::internal::GetCapturedStderr();
    std::ifstream in("error.log");
    std::stringstream report;
    report << in.rdbuf();
    EXPECT_THAT(report.str(), HasSubstr("# Message: Requested display mode not supported.\n"));
    EXPECT_EQ(err, report.str() + "This device makes: 720p60, 1080p120 (start with -mode=NAME or "
                                  "-mode=auto).\n");
}

// A media source makes the modes beyond the ten only at its own size and rate, and -mode=auto
// takes that mode.
TEST(CaptureModes, AMediaSourceMakesTheHighModesOnlyAsItSendsThem) {
    test::ScratchDir scratch;
    ASSERT_TRUE(test::runFFmpeg({"-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=120",
                                 "-t", "0.2", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                                 "yuv420p", "clip.mkv"}));
    MediaSpecResult parsed = parseMediaSpec("clip.mkv", isKnownInputFormat);
    ASSERT_TRUE(parsed.spec);
    DeviceOptions options;
    options.media = std::make_shared<const MediaSpec>(*parsed.spec);
    MediaInput* input = MediaInput::create(options);
    testing::internal::CaptureStdout();
    const std::vector<std::pair<BMDDisplayMode, BMDDisplayModeSupport>> cases = {
        {bmdModeHD1080p120, bmdDisplayModeSupportedWithConversion}, // H.264: converted to UYVY
        {bmdModeHD1080p144, bmdDisplayModeNotSupported},
        {bmdMode4K2160p60, bmdDisplayModeNotSupported},
        {bmdModeHD720p60, bmdDisplayModeSupportedWithConversion}, // the classic ten convert
    };
    for (const auto& [mode, expected] : cases) {
        BMDDisplayModeSupport support = 99;
        EXPECT_EQ(input->DoesSupportVideoMode(mode, bmdFormat8BitYUV, 0, &support, nullptr), S_OK);
        EXPECT_EQ(support, expected) << mode;
    }
    BMDDisplayMode detected = 0;
    EXPECT_EQ(input->GetDetectedDisplayMode(&detected), S_OK);
    EXPECT_EQ(detected, bmdModeHD1080p120);
    EXPECT_EQ(input->GetDetectedDisplayMode(nullptr), E_POINTER);
    testing::internal::GetCapturedStdout();
    input->Release();
}

} // namespace
} // namespace lumo
