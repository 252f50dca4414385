// The choice of a V4L2 card's format for a mode, over the offers of the cards users own, and
// the conversion of every uncompressed format the device reads into the capture format.
#include "platform/decklink/media/MediaVideoConverter.h"
#include "platform/decklink/v4l2/V4l2Formats.h"
#include "platform/decklink/v4l2/V4l2Picture.h"

#include <cmath>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <optional>
#include <string>
#include <vector>

namespace lumo::decklink {
namespace {

constexpr V4l2Rate k60{60, 1};
constexpr V4l2Rate k5994{60000, 1001};
constexpr V4l2Rate k50{50, 1};
constexpr V4l2Rate k30{30, 1};
constexpr V4l2Rate k5{5, 1};
constexpr V4l2Rate k120{120, 1};

// A USB 2 grabber: uncompressed 1080p only at 5 Hz, MJPEG at full rate.
const std::vector<V4l2Size> kUsb2 = {
    {V4L2_PIX_FMT_YUYV, 1920, 1080, {k5}},
    {V4L2_PIX_FMT_YUYV, 1280, 720, {k5}},
    {V4L2_PIX_FMT_MJPEG, 1920, 1080, {k60, k50, k30}},
    {V4L2_PIX_FMT_MJPEG, 1280, 720, {k60, k50, k30}},
};
// A USB 3 card: YUYV and NV12, 2160p30 and 1080p60, and a rate the mode does not have.
const std::vector<V4l2Size> kUsb3 = {
    {V4L2_PIX_FMT_NV12, 3840, 2160, {k30}},      {V4L2_PIX_FMT_NV12, 1920, 1080, {k60, k30}},
    {V4L2_PIX_FMT_YUYV, 3840, 2160, {k30}},      {V4L2_PIX_FMT_YUYV, 1920, 1080, {k60, k50, k30}},
    {V4L2_PIX_FMT_YUYV, 1280, 720, {k120, k60}}, {V4L2_PIX_FMT_MJPEG, 1920, 1080, {k60}},
};
// A card of formats the device does not read, and one with a usable one among them.
const std::vector<V4l2Size> kUnreadable = {{V4L2_PIX_FMT_H264, 1920, 1080, {k60}},
                                           {V4L2_PIX_FMT_RGB24, 1920, 1080, {k60}}};
const std::vector<V4l2Size> kUyvyCard = {{V4L2_PIX_FMT_UYVY, 1920, 1080, {k5994, k60}},
                                         {V4L2_PIX_FMT_YUYV, 1920, 1080, {k5994, k60}}};

TEST(V4l2Formats, TheChoiceForEachModeFollowsSizeRateUncompressedAndTheHighestRate) {
    struct Case {
        const char* what;
        const std::vector<V4l2Size>* offer;
        BMDDisplayMode mode;
        std::optional<V4l2Choice> expected;
    };
    const Case cases[] = {
        {"USB 2, 1080p60: only MJPEG makes the rate", &kUsb2, bmdModeHD1080p6000,
         V4l2Choice{V4L2_PIX_FMT_MJPEG, 1920, 1080, k60}},
        {"USB 2, 720p50: MJPEG at the mode's rate", &kUsb2, bmdModeHD720p50,
         V4l2Choice{V4L2_PIX_FMT_MJPEG, 1280, 720, k50}},
        {"USB 3, 1080p60: YUYV over NV12 and MJPEG", &kUsb3, bmdModeHD1080p6000,
         V4l2Choice{V4L2_PIX_FMT_YUYV, 1920, 1080, k60}},
        {"USB 3, 1080p59.94: a card's 60 Hz is the signal's 59.94", &kUsb3, bmdModeHD1080p5994,
         V4l2Choice{V4L2_PIX_FMT_YUYV, 1920, 1080, k60}},
        {"USB 3, 1080p25: no 25 Hz, the mode's size at the highest rate", &kUsb3, bmdModeHD1080p25,
         V4l2Choice{V4L2_PIX_FMT_YUYV, 1920, 1080, k60}},
        {"USB 3, 720p60: the exact rate before the higher one", &kUsb3, bmdModeHD720p60,
         V4l2Choice{V4L2_PIX_FMT_YUYV, 1280, 720, k60}},
        {"USB 3, PAL: no such size, the mode's rate before a nearer size", &kUsb3, bmdModePALp,
         V4l2Choice{V4L2_PIX_FMT_YUYV, 1920, 1080, k50}},
        {"UYVY first among equals, and 59.94 exactly where offered", &kUyvyCard, bmdModeHD1080p5994,
         V4l2Choice{V4L2_PIX_FMT_UYVY, 1920, 1080, k5994}},
        {"nothing the device reads", &kUnreadable, bmdModeHD1080p6000, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(chooseV4l2Format(*c.offer, *findSignalFormat(c.mode)), c.expected);
    }
}

TEST(V4l2Formats, RatesMatchWithinTheRoundingOfCardsOnly) {
    EXPECT_TRUE(sameSignalRate(60.0, 60000.0 / 1001));
    EXPECT_TRUE(sameSignalRate(30.0, 30000.0 / 1001));
    EXPECT_FALSE(sameSignalRate(50.0, 60000.0 / 1001));
    EXPECT_FALSE(sameSignalRate(0.0, 0.0));
    EXPECT_EQ(fourccText(V4L2_PIX_FMT_MJPEG), "MJPG");
    EXPECT_EQ(fourccText(V4L2_PIX_FMT_YUYV), "YUYV");
}

// One grey level and one chroma pair over a whole 16 x 720 picture (HD, so BT.709 as it is) in each
// format: the UYVY the device makes of it carries the same values (a plane read at the wrong place
// or a chroma line of the wrong length shows as a wrong value or a read past the buffer under
// ASan).
TEST(V4l2Formats, EveryUncompressedFormatBecomesTheSameUyvy) {
    constexpr int kW = 16;
    constexpr int kH = 720;
    constexpr std::uint8_t kY = 100;
    constexpr std::uint8_t kU = 90;
    constexpr std::uint8_t kV = 170;
    struct Case {
        std::uint32_t format;
        std::uint32_t bytesPerLine;
        std::vector<std::uint8_t> bytes;
    };
    const auto repeat = [](std::initializer_list<std::uint8_t> unit, std::size_t times) {
        std::vector<std::uint8_t> out;
        for (std::size_t i = 0; i < times; ++i) {
            out.insert(out.end(), unit);
        }
        return out;
    };
    const auto concat = [](std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::size_t pixels = kW * kH;
    // P010: 10-bit values in the high bits of little-endian 16-bit words (the 8-bit value's
    // bits are the word's high byte).
    const std::uint8_t y10[] = {0, kY};
    const std::uint8_t uv10[] = {0, kU, 0, kV};
    // Lines padded past the picture's width (as drivers align them), in the semi-planar case.
    std::vector<std::uint8_t> nv12Padded;
    for (int row = 0; row < kH; ++row) {
        nv12Padded = concat(nv12Padded, concat(repeat({kY}, kW), repeat({0}, 16)));
    }
    for (int row = 0; row < kH / 2; ++row) {
        nv12Padded = concat(nv12Padded, concat(repeat({kU, kV}, kW / 2), repeat({0}, 16)));
    }
    const Case cases[] = {
        {V4L2_PIX_FMT_UYVY, kW * 2, repeat({kU, kY, kV, kY}, pixels / 2)},
        {V4L2_PIX_FMT_YUYV, kW * 2, repeat({kY, kU, kY, kV}, pixels / 2)},
        {V4L2_PIX_FMT_NV12, kW, concat(repeat({kY}, pixels), repeat({kU, kV}, pixels / 4))},
        {V4L2_PIX_FMT_NV12, kW + 16, nv12Padded},
        {V4L2_PIX_FMT_YUV420, kW,
         concat(concat(repeat({kY}, pixels), repeat({kU}, pixels / 4)), repeat({kV}, pixels / 4))},
        {V4L2_PIX_FMT_YUV422P, kW,
         concat(concat(repeat({kY}, pixels), repeat({kU}, pixels / 2)), repeat({kV}, pixels / 2))},
        {V4L2_PIX_FMT_P010, kW * 2,
         concat(repeat({y10[0], y10[1]}, pixels),
                repeat({uv10[0], uv10[1], uv10[2], uv10[3]}, pixels / 4))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fourccText(c.format) + " with lines of " + std::to_string(c.bytesPerLine));
        V4l2Picture picture(kW, kH);
        std::string error;
        ASSERT_TRUE(picture.prepare({c.format, kW, kH, k60}, c.bytesPerLine, error)) << error;
        EXPECT_EQ(picture.passesAsIs(), c.format == V4L2_PIX_FMT_UYVY);
        std::vector<std::uint8_t> out(pixels * 2, 0);
        ASSERT_TRUE(picture.convert(c.bytes.data(), c.bytes.size(), out.data(), error)) << error;
        for (std::size_t i = 0; i < out.size(); i += 4) {
            ASSERT_NEAR(out[i], kU, 1) << "at byte " << i;
            ASSERT_NEAR(out[i + 1], kY, 1) << "at byte " << i;
            ASSERT_NEAR(out[i + 2], kV, 1) << "at byte " << i;
            ASSERT_NEAR(out[i + 3], kY, 1) << "at byte " << i;
        }
        // A frame the card cut short is refused, not read past its end.
        EXPECT_FALSE(picture.convert(c.bytes.data(), c.bytes.size() - 1, out.data(), error));
        EXPECT_NE(error.find("short"), std::string::npos) << error;
    }
}

// The colours a driver's format fields state, as the frames carry them to the GPU: the
// encoding the driver names, else its colorspace's, else by the lines; the quantization it
// names, else full only for JPEG's colorspace; PQ only for SMPTE 2084's transfer.
TEST(V4l2Formats, TheDriversColourFieldsBecomeTheFramesColours) {
    struct Case {
        V4l2Colours colours;
        int lines;
        FrameColour want;
    };
    using M = ColourMatrix;
    using T = ColourTransfer;
    const Case cases[] = {
        {{}, 1080, {M::bt709, false, T::sdr}},
        {{}, 576, {M::bt601, false, T::sdr}},
        {{V4L2_COLORSPACE_SRGB, 0, 0, 0}, 720, {M::bt709, false, T::sdr}},
        {{V4L2_COLORSPACE_SMPTE170M, 0, 0, 0}, 1080, {M::bt601, false, T::sdr}},
        {{V4L2_COLORSPACE_REC709, 0, 0, 0}, 480, {M::bt709, false, T::sdr}},
        {{V4L2_COLORSPACE_JPEG, 0, 0, 0}, 1080, {M::bt601, true, T::sdr}},
        {{V4L2_COLORSPACE_JPEG, 0, V4L2_QUANTIZATION_LIM_RANGE, 0},
         1080,
         {M::bt601, false, T::sdr}},
        {{V4L2_COLORSPACE_SRGB, V4L2_YCBCR_ENC_709, V4L2_QUANTIZATION_FULL_RANGE, 0},
         480,
         {M::bt709, true, T::sdr}},
        {{V4L2_COLORSPACE_BT2020, 0, 0, V4L2_XFER_FUNC_SMPTE2084}, 2160, {M::bt2020, false, T::pq}},
        {{V4L2_COLORSPACE_REC709, V4L2_YCBCR_ENC_601, 0, V4L2_XFER_FUNC_709},
         1080,
         {M::bt601, false, T::sdr}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "colorspace " << c.colours.colorspace << " encoding "
                     << c.colours.ycbcrEncoding << " quantization " << c.colours.quantization
                     << " transfer " << c.colours.transfer << " lines " << c.lines);
        const FrameColour got = v4l2FrameColour(c.colours, c.lines);
        EXPECT_EQ(int(got.matrix), int(c.want.matrix));
        EXPECT_EQ(got.fullRange, c.want.fullRange);
        EXPECT_EQ(int(got.transfer), int(c.want.transfer));
    }
}

} // namespace
} // namespace lumo::decklink

namespace lumo::decklink {
namespace {

// The JPEG planes' own conversion against libswscale's through RGB (the media device's
// converter), for colours spread over the whole RGB cube, in 4:2:2 and 4:2:0.
TEST(V4l2Formats, AJpegsPlanesBecomeTheSameUyvyAsThroughRgb) {
    constexpr int kW = 64;
    constexpr int kH = 64;
    for (const bool halfHeight : {false, true}) {
        SCOPED_TRACE(halfHeight ? "4:2:0" : "4:2:2");
        const int chromaRows = halfHeight ? kH / 2 : kH;
        std::vector<std::uint8_t> y(kW * kH), u(kW / 2 * chromaRows), v(kW / 2 * chromaRows);
        // Each chroma sample from one colour of the cube (steps of 17 in each primary), its
        // pixels' luma that colour's, so that every pixel lies inside the cube.
        for (int row = 0; row < chromaRows; ++row) {
            for (int pair = 0; pair < kW / 2; ++pair) {
                const int index = row * (kW / 2) + pair;
                const double r = (index % 16) * 17, g = (index / 16 % 16) * 17,
                             b = (index / 256 % 16) * 17;
                const double luma = 0.299 * r + 0.587 * g + 0.114 * b;
                const auto byte = [](double value) {
                    return static_cast<std::uint8_t>(std::clamp<long>(std::lround(value), 0, 255));
                };
                u[index] = byte(128 + (b - luma) / 1.772);
                v[index] = byte(128 + (r - luma) / 1.402);
                for (int line = 0; line < (halfHeight ? 2 : 1); ++line) {
                    const int pictureRow = halfHeight ? 2 * row + line : row;
                    y[pictureRow * kW + 2 * pair] = static_cast<std::uint8_t>(std::lround(luma));
                    y[pictureRow * kW + 2 * pair + 1] =
                        static_cast<std::uint8_t>(std::lround(luma));
                }
            }
        }
        std::vector<std::uint8_t> ours(kW * kH * 2), theirs(kW * kH * 2);
        jpegPlanesToUyvy(y.data(), kW, u.data(), v.data(), kW / 2, kW, kH, halfHeight, ours.data());
        FramePtr frame(av_frame_alloc());
        frame->format = halfHeight ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUVJ422P;
        frame->width = kW;
        frame->height = kH;
        frame->colorspace = AVCOL_SPC_BT470BG;
        frame->color_range = AVCOL_RANGE_JPEG;
        frame->data[0] = y.data();
        frame->data[1] = u.data();
        frame->data[2] = v.data();
        frame->linesize[0] = kW;
        frame->linesize[1] = frame->linesize[2] = kW / 2;
        MediaVideoConverter converter(kW, kH);
        ASSERT_TRUE(converter.convert(*frame, theirs.data()));
        int worst = 0;
        for (std::size_t i = 0; i < ours.size(); ++i) {
            worst = std::max(worst, std::abs(ours[i] - theirs[i]));
        }
        EXPECT_LE(worst, 2);
    }
}

} // namespace
} // namespace lumo::decklink
