// The colour codes the media device delivers for pictures that do not say their colour space:
// a flat colour made by ffmpeg in the test, read back at the middle of the delivered picture.
// Such a picture of 720 lines or more is taken for BT.709: at the mode's size it is handed over
// in its own planes with its codes as they are and BT.709 limited range stated for the GPU. One
// of fewer lines (here also another size than the mode's) is taken for BT.601 and converted to
// the BT.709 codes of the same colour in UYVY.
#include "fixtures/CaptureFixtures.h"
#include "fixtures/FFmpegProcess.h"
#include "fixtures/ScratchDir.h"
#include "platform/decklink/media/MediaDevice.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace lumo::decklink {
namespace {

using namespace std::chrono_literals;

struct Codes {
    double y = 0;
    double cb = 0;
    double cr = 0;
};

// The codes of a flat colour: what ffmpeg writes, untagged, into the test's clips.
constexpr Codes kSource{86, 107, 190};

// The limited-range codes of the same colour under another matrix (kr, kb of ITU-R BT.601 and
// BT.709): decoded to R'G'B' with one, encoded with the other.
Codes reencoded(const Codes& c, double krFrom, double kbFrom, double krTo, double kbTo) {
    const double y = (c.y - 16) / 219;
    const double pb = (c.cb - 128) / 224;
    const double pr = (c.cr - 128) / 224;
    const double r = y + 2 * (1 - krFrom) * pr;
    const double b = y + 2 * (1 - kbFrom) * pb;
    const double g = (y - krFrom * r - kbFrom * b) / (1 - krFrom - kbFrom);
    const double yTo = krTo * r + (1 - krTo - kbTo) * g + kbTo * b;
    return {16 + 219 * yTo, 128 + 224 * (b - yTo) / (2 * (1 - kbTo)),
            128 + 224 * (r - yTo) / (2 * (1 - krTo))};
}

// The codes at the middle of the first delivered picture that is not black. Written on the
// delivery thread before `seen` is raised (release); read by the test after it.
class MiddleCodes final : public lumo::test::TestInputCallback {
public:
    HRESULT VideoInputFrameArrived(IDeckLinkVideoInputFrame* frame,
                                   IDeckLinkAudioInputPacket*) override {
        FramePlanes planes;
        if (seen.load(std::memory_order_relaxed) || frame == nullptr ||
            frame->GetPlanes(&planes) != S_OK) {
            return S_OK;
        }
        const long row = frame->GetHeight() / 2;
        const long pairAt = frame->GetWidth() / 2 / 2;
        Codes middle;
        if (planes.format == bmdFormat8BitYUV) {
            // A pixel pair of UYVY at an even column: Cb, Y, Cr, Y.
            const std::uint8_t* pair = planes.planes[0] + row * planes.rowBytes[0] + pairAt * 4;
            middle = {double(pair[1]), double(pair[0]), double(pair[2])};
        } else if (planes.format == bmdFormatI420) {
            middle = {double(planes.planes[0][row * planes.rowBytes[0] + 2 * pairAt]),
                      double(planes.planes[1][row / 2 * planes.rowBytes[1] + pairAt]),
                      double(planes.planes[2][row / 2 * planes.rowBytes[2] + pairAt])};
        } else {
            return S_OK;
        }
        if (middle.y > 16) {
            codes = middle;
            format = planes.format;
            colour = planes.colour;
            seen.store(true, std::memory_order_release);
        }
        return S_OK;
    }

    std::atomic<bool> seen{false};
    Codes codes;
    BMDPixelFormat format = 0;
    FrameColour colour;
};

TEST(MediaColour, AnUntaggedPictureGetsTheMatrixOfItsHeight) {
    lumo::test::ScratchDir scratch;
    constexpr double kr601 = 0.299, kb601 = 0.114, kr709 = 0.2126, kb709 = 0.0722;
    const struct {
        int width, height;
        Codes expected;
        BMDPixelFormat layout;
    } cases[] = {
        {1280, 720, kSource, bmdFormatI420},
        {720, 576, reencoded(kSource, kr601, kb601, kr709, kb709), bmdFormat8BitYUV},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const std::string clip =
            (scratch.path() / ("flat" + std::to_string(c.height) + ".nut")).string();
        // Raw 4:2:0 pictures, exactly the codes asked for, with no colour space said.
        ASSERT_TRUE(lumo::test::runFFmpeg(
            {"-f", "lavfi", "-i",
             "color=c=black:size=" + std::to_string(c.width) + "x" + std::to_string(c.height) +
                 ":rate=60000/1001,format=yuv420p,geq=lum=86:cb=107:cr=190",
             "-t", "0.5", "-c:v", "rawvideo", clip}));
        DeviceOptions options;
        const MediaSpecResult parsed = parseMediaSpec(clip, isKnownInputFormat);
        ASSERT_TRUE(parsed.spec) << parsed.error;
        options.media = std::make_shared<const MediaSpec>(*parsed.spec);
        MediaInput* input = MediaInput::create(options);
        MiddleCodes recorder;
        testing::internal::CaptureStdout();
        BMDDisplayModeSupport support = 0;
        ASSERT_EQ(
            input->DoesSupportVideoMode(bmdModeHD720p5994, bmdFormat8BitYUV, 0, &support, nullptr),
            S_OK);
        ASSERT_EQ(input->EnableVideoInput(bmdModeHD720p5994, bmdFormat8BitYUV, 0), S_OK);
        ASSERT_EQ(input->SetCallback(&recorder), S_OK);
        ASSERT_EQ(input->StartStreams(), S_OK);
        const auto limit = std::chrono::steady_clock::now() + 30s;
        while (!recorder.seen.load(std::memory_order_acquire) &&
               std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_EQ(input->StopStreams(), S_OK);
        testing::internal::GetCapturedStdout();
        input->Release();
        ASSERT_TRUE(recorder.seen.load(std::memory_order_acquire));
        // Through R'G'B' the codes may be off by a rounding or two; the other matrix moves
        // luma by 12 and blue difference by 7.
        EXPECT_NEAR(recorder.codes.y, c.expected.y, 2);
        EXPECT_NEAR(recorder.codes.cb, c.expected.cb, 2);
        EXPECT_NEAR(recorder.codes.cr, c.expected.cr, 2);
        EXPECT_EQ(recorder.format, c.layout);
        EXPECT_EQ(int(recorder.colour.matrix), int(ColourMatrix::bt709));
        EXPECT_FALSE(recorder.colour.fullRange);
    }
}

} // namespace
} // namespace lumo::decklink
