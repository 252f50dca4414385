// The conversion of every layout a frame may arrive in (YUYV, UYVY, NV12, P010, planar 4:2:2 and
// 4:2:0) against the formula it implements, computed here on the CPU in double precision:
// pixel for pixel within one code value, in both ranges and the three matrices, on frames whose
// samples step through every code value in every position (each plane's samples are odd
// multiples of their column plus a shift per row, so every code meets every column parity and
// every neighbour of the chroma mean). P010 within one 10-bit code into a float target, and
// tone-mapped from PQ and HLG within one 8-bit code of the stated operator. Then the presenter:
// a frame handed over with gaps between its rows, in its layout and colours, and the range
// toggle over the frames' own range.
#include "fixtures/PictureFixture.h"
#include "fixtures/PresenterFixture.h"
#include "platform/decklink/PixelLayout.h"
#include "video/GLPassRunner.h"
#include "video/ScalingManager.h"
#include "video/UyvyConversion.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>

namespace lumo {
namespace {

using namespace decklink;
using test::Picture;
using test::PictureTest;
using test::PresenterTest;

// A tight frame of the layout whose samples hold codes stepping through every value (8 bits, or
// 10 for P010 in the high bits of 16), or noise for seed != 0.
std::vector<std::uint8_t> patternFrame(BMDPixelFormat format, int width, int height,
                                       std::uint32_t seed) {
    std::vector<std::uint8_t> frame(tightFrameBytes(format, width, height));
    const bool tenBits = format == bmdFormatP010;
    const int codes = tenBits ? 1024 : 256;
    for (int p = 0; p < planeCount(format); ++p) {
        std::uint8_t* plane = frame.data() + planeOffset(format, width, height, p);
        const std::size_t line = planeRowBytes(format, width, p);
        const int samples = static_cast<int>(tenBits ? line / 2 : line);
        for (int r = 0; r < planeRows(format, height, p); ++r) {
            for (int i = 0; i < samples; ++i) {
                int code = 0;
                if (seed != 0) {
                    seed = seed * 1664525u + 1013904223u;
                    code = static_cast<int>(seed >> 8) % codes;
                } else {
                    code = ((2 * (i % 4) + 1) * i + 37 * (i % 4) + 11 * r + 97 * p) % codes;
                }
                if (tenBits) {
                    const std::uint16_t value = static_cast<std::uint16_t>(code << 6);
                    std::memcpy(plane + static_cast<std::size_t>(r) * line + 2 * i, &value, 2);
                } else {
                    plane[static_cast<std::size_t>(r) * line + i] = static_cast<std::uint8_t>(code);
                }
            }
        }
    }
    return frame;
}

// The codes of pixel (x, row) of a tight frame, row 0 at the top: luma and the chroma the
// conversion gives it (the pair's own, or for the second pixel the mean with the next pair's).
struct Codes {
    double y, u, v;
};

Codes codesAt(BMDPixelFormat format, const std::vector<std::uint8_t>& frame, int width, int height,
              int x, int row) {
    const auto byte = [&](int plane, std::size_t at) {
        return static_cast<double>(frame[planeOffset(format, width, height, plane) + at]);
    };
    const auto word = [&](int plane, std::size_t at) {
        std::uint16_t value = 0;
        std::memcpy(&value, frame.data() + planeOffset(format, width, height, plane) + at, 2);
        return static_cast<double>(value >> 6);
    };
    const int pair = x / 2;
    const int next = std::min(pair + 1, width / 2 - 1);
    double y = 0.0;
    double u[2] = {0.0, 0.0};
    double v[2] = {0.0, 0.0};
    const auto w = static_cast<std::size_t>(width);
    if (format == bmdFormat8BitYUV || format == bmdFormat8BitYUYV) {
        const std::size_t base = static_cast<std::size_t>(row) * w * 2;
        const bool uyvy = format == bmdFormat8BitYUV;
        y = byte(0, base + 4 * pair + (uyvy ? 1 : 0) + 2 * (x & 1));
        for (int k = 0; k < 2; ++k) {
            const std::size_t at = base + 4 * static_cast<std::size_t>(k == 0 ? pair : next);
            u[k] = byte(0, at + (uyvy ? 0 : 1));
            v[k] = byte(0, at + (uyvy ? 2 : 3));
        }
    } else {
        const bool halfRows = format != bmdFormatI422;
        const std::size_t chromaRow = static_cast<std::size_t>(halfRows ? row / 2 : row);
        for (int k = 0; k < 2; ++k) {
            const auto c = static_cast<std::size_t>(k == 0 ? pair : next);
            if (format == bmdFormatNV12) {
                u[k] = byte(1, chromaRow * w + 2 * c);
                v[k] = byte(1, chromaRow * w + 2 * c + 1);
            } else if (format == bmdFormatP010) {
                u[k] = word(1, chromaRow * w * 2 + 4 * c);
                v[k] = word(1, chromaRow * w * 2 + 4 * c + 2);
            } else {
                u[k] = byte(1, chromaRow * (w / 2) + c);
                v[k] = byte(2, chromaRow * (w / 2) + c);
            }
        }
        y = format == bmdFormatP010 ? word(0, static_cast<std::size_t>(row) * w * 2 + 2 * x)
                                    : byte(0, static_cast<std::size_t>(row) * w + x);
    }
    const bool second = (x & 1) == 1;
    return {y, second ? (u[0] + u[1]) / 2 : u[0], second ? (v[0] + v[1]) / 2 : v[0]};
}

// The formula: R'G'B' of the codes (bits 8 or 10) in the colour's matrix and range, unclamped.
std::array<double, 3> rgbOf(const Codes& c, const FrameColour& colour, int bits) {
    const double steps = bits == 10 ? 4.0 : 1.0;
    const double full = bits == 10 ? 1023.0 : 255.0;
    const double y = colour.fullRange ? c.y / full : (c.y - 16 * steps) / (219 * steps);
    const double cb = (c.u - 128 * steps) / (colour.fullRange ? full : 224 * steps);
    const double cr = (c.v - 128 * steps) / (colour.fullRange ? full : 224 * steps);
    double kr = 0.2126, kb = 0.0722;
    if (colour.matrix == ColourMatrix::bt601) {
        kr = 0.299;
        kb = 0.114;
    } else if (colour.matrix == ColourMatrix::bt2020) {
        kr = 0.2627;
        kb = 0.0593;
    }
    const double kg = 1 - kr - kb;
    return {y + 2 * (1 - kr) * cr, y - 2 * kb * (1 - kb) / kg * cb - 2 * kr * (1 - kr) / kg * cr,
            y + 2 * (1 - kb) * cb};
}

// The stated tone mapping (see the shader): EOTF to cd/m2, BT.2020 to BT.709, reference white
// 203 cd/m2 to 1, extended Reinhard on luminance with a 1000 cd/m2 peak, BT.709 OETF.
std::array<double, 3> toneMapped(std::array<double, 3> e, ColourTransfer transfer) {
    std::array<double, 3> nits{};
    for (double& value : e) {
        value = std::clamp(value, 0.0, 1.0);
    }
    if (transfer == ColourTransfer::pq) {
        const double m1 = 0.1593017578125, m2 = 78.84375, c1 = 0.8359375, c2 = 18.8515625,
                     c3 = 18.6875;
        for (int i = 0; i < 3; ++i) {
            const double p = std::pow(e[i], 1 / m2);
            nits[i] = 10000 * std::pow(std::max(p - c1, 0.0) / (c2 - c3 * p), 1 / m1);
        }
    } else {
        const double a = 0.17883277, b = 0.28466892, c = 0.55991073;
        std::array<double, 3> scene{};
        for (int i = 0; i < 3; ++i) {
            scene[i] = e[i] < 0.5 ? e[i] * e[i] / 3 : (std::exp((e[i] - c) / a) + b) / 12;
        }
        const double ys = 0.2627 * scene[0] + 0.6780 * scene[1] + 0.0593 * scene[2];
        for (int i = 0; i < 3; ++i) {
            nits[i] = 1000 * std::pow(std::max(ys, 1e-6), 0.2) * scene[i];
        }
    }
    const double m[3][3] = {{1.660491, -0.587641, -0.072850},
                            {-0.124550, 1.132900, -0.008349},
                            {-0.018151, -0.100579, 1.118730}};
    std::array<double, 3> linear{};
    for (int i = 0; i < 3; ++i) {
        linear[i] =
            std::max(0.0, (m[i][0] * nits[0] + m[i][1] * nits[1] + m[i][2] * nits[2]) / 203);
    }
    const double white = 1000.0 / 203.0;
    const double l = 0.2126 * linear[0] + 0.7152 * linear[1] + 0.0722 * linear[2];
    const double mapped = l * (1 + l / (white * white)) / (1 + l);
    std::array<double, 3> out{};
    for (int i = 0; i < 3; ++i) {
        const double sdr = std::clamp(l > 0 ? linear[i] * mapped / l : 0.0, 0.0, 1.0);
        out[i] = sdr < 0.018 ? 4.5 * sdr : 1.099 * std::pow(sdr, 0.45) - 0.099;
    }
    return out;
}

// Red, green, blue of every pixel of a float target, bottom row first.
std::vector<float> floatContents(GLRenderTexture& target) {
    std::vector<float> rgba(static_cast<std::size_t>(target.width()) * target.height() * 4);
    target.bind();
    glReadPixels(0, 0, target.width(), target.height(), GL_RGBA, GL_FLOAT, rgba.data());
    target.unbind();
    return rgba;
}

const char* nameOf(BMDPixelFormat format) {
    switch (format) {
    case bmdFormat8BitYUV:
        return "UYVY";
    case bmdFormat8BitYUYV:
        return "YUYV";
    case bmdFormatNV12:
        return "NV12";
    case bmdFormatP010:
        return "P010";
    case bmdFormatI422:
        return "I422";
    default:
        return "I420";
    }
}

// The largest difference, in code values of `scale` steps, between the converted frame in
// got (bottom row first, 4 values a pixel, each 0..1 times `scale`) and the formula.
template <class Values>
double worstDifference(const Values& got, double scale, BMDPixelFormat format,
                       const std::vector<std::uint8_t>& frame, int width, int height,
                       const FrameColour& colour) {
    const int bits = format == bmdFormatP010 ? 10 : 8;
    double worst = 0.0;
    for (int row = 0; row < height; ++row) {
        for (int x = 0; x < width; ++x) {
            std::array<double, 3> want =
                rgbOf(codesAt(format, frame, width, height, x, row), colour, bits);
            if (colour.transfer != ColourTransfer::sdr) {
                want = toneMapped(want, colour.transfer);
            }
            const std::size_t at = (static_cast<std::size_t>(height - 1 - row) * width + x) * 4;
            for (int c = 0; c < 3; ++c) {
                const double expected = std::round(std::clamp(want[c], 0.0, 1.0) * scale);
                worst = std::max(worst, std::abs(double(got[at + c]) - expected));
            }
        }
    }
    return worst;
}

class FrameFormatsTest : public PictureTest {};

TEST_F(FrameFormatsTest, EveryLayoutConvertsAsItsFormulaWithinOneCodeValue) {
    struct Size {
        int width;
        int height;
        std::uint32_t seed;
    };
    // 512 columns let every code reach every column; two rows of a 4:2:0 chroma row each.
    const Size sizes[] = {{512, 64, 0}, {2, 2, 0}, {6, 4, 5}, {1920, 1080, 3}};
    const FrameColour colours[] = {{ColourMatrix::bt709, false, ColourTransfer::sdr},
                                   {ColourMatrix::bt709, true, ColourTransfer::sdr},
                                   {ColourMatrix::bt601, false, ColourTransfer::sdr},
                                   {ColourMatrix::bt601, true, ColourTransfer::sdr},
                                   {ColourMatrix::bt2020, false, ColourTransfer::sdr}};
    for (const BMDPixelFormat format : {bmdFormat8BitYUV, bmdFormat8BitYUYV, bmdFormatNV12,
                                        bmdFormatP010, bmdFormatI422, bmdFormatI420}) {
        for (const Size& size : sizes) {
            const std::vector<std::uint8_t> frame =
                patternFrame(format, size.width, size.height, size.seed);
            GLPassRunner passes(nullptr);
            UyvyConversion conversion(passes, size.width, size.height,
                                      header(size.width, size.height));
            const auto out = target(size.width, size.height);
            for (const FrameColour& colour : colours) {
                SCOPED_TRACE(::testing::Message()
                             << nameOf(format) << " " << size.width << "x" << size.height
                             << " matrix " << int(colour.matrix)
                             << (colour.fullRange ? " full range" : " limited range"));
                conversion.setLayout({format, colour});
                conversion.upload(frame.data());
                conversion.convertInto(*out);
                const Picture got = contents(*out);
                EXPECT_LE(worstDifference(got.rgba, 255.0, format, frame, size.width, size.height,
                                          colour),
                          1.0);
                EXPECT_GT(got.maxDifference(Picture::flat(size.width, size.height, 0, 0, 0)), 0)
                    << "a picture, not black";
            }
            EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
        }
    }
}

// 10 bits kept: into a float target the P010 conversion is within one 10-bit code of the
// formula; an 8-bit path would be up to two off.
TEST_F(FrameFormatsTest, P010KeepsTenBitsThroughTheConversion) {
    constexpr int kWidth = 1024;
    constexpr int kHeight = 16;
    const std::vector<std::uint8_t> frame = patternFrame(bmdFormatP010, kWidth, kHeight, 0);
    GLPassRunner passes(nullptr);
    UyvyConversion conversion(passes, kWidth, kHeight, header(kWidth, kHeight));
    GLRenderTexture out(kWidth, kHeight, GL_RGBA32F, GL_RGBA, GL_FLOAT);
    for (const bool fullRange : {false, true}) {
        SCOPED_TRACE(fullRange ? "full range" : "limited range");
        const FrameColour colour{ColourMatrix::bt2020, fullRange, ColourTransfer::sdr};
        conversion.setLayout({bmdFormatP010, colour});
        conversion.upload(frame.data());
        conversion.convertInto(out);
        std::vector<float> got = floatContents(out);
        // As an unsigned normalised target of more bits would hold them (the conversion leaves
        // the clamp to the target).
        for (float& value : got) {
            value = std::clamp(value, 0.0f, 1.0f) * 1023.0f;
        }
        EXPECT_LE(worstDifference(got, 1023.0, bmdFormatP010, frame, kWidth, kHeight, colour), 1.0);
    }
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(FrameFormatsTest, P010OfPqAndHlgSourcesIsToneMappedAsStated) {
    constexpr int kWidth = 1024;
    constexpr int kHeight = 16;
    const std::vector<std::uint8_t> frame = patternFrame(bmdFormatP010, kWidth, kHeight, 0);
    GLPassRunner passes(nullptr);
    UyvyConversion conversion(passes, kWidth, kHeight, header(kWidth, kHeight));
    const auto out = target(kWidth, kHeight);
    Picture asIs;
    for (const ColourTransfer transfer :
         {ColourTransfer::sdr, ColourTransfer::pq, ColourTransfer::hlg}) {
        SCOPED_TRACE(::testing::Message() << "transfer " << int(transfer));
        const FrameColour colour{ColourMatrix::bt2020, false, transfer};
        conversion.setLayout({bmdFormatP010, colour});
        conversion.upload(frame.data());
        conversion.convertInto(*out);
        const Picture got = contents(*out);
        EXPECT_LE(worstDifference(got.rgba, 255.0, bmdFormatP010, frame, kWidth, kHeight, colour),
                  1.0);
        if (transfer == ColourTransfer::sdr) {
            asIs = got;
        } else {
            EXPECT_GT(got.maxDifference(asIs), 16) << "tone-mapped, not shown as is";
        }
    }
}

// Straight into a window, for every layout: at the frame's size at every offset of the viewport
// (the one-pixel program's chroma exchange works on blocks of the window, whatever column the
// frame starts in), and magnified, minified and squeezed through nearest neighbour and bilinear,
// against converting into a target and drawing that through the scaling manager: within one code
// value (the programs reach the same colours through other float roundings).
TEST_F(FrameFormatsTest, EveryLayoutDrawsStraightIntoTheWindowAsTheScalingWouldDrawItsFrame) {
    constexpr int kWidth = 24;
    constexpr int kHeight = 10;
    struct Case {
        int windowWidth;
        int windowHeight;
        std::array<int, 4> viewport;
    };
    const Case cases[] = {
        {kWidth, kHeight, {0, 0, kWidth, kHeight}},
        {kWidth + 7, kHeight + 4, {3, 2, kWidth, kHeight}},
        {kWidth + 7, kHeight + 4, {4, 1, kWidth, kHeight}},
        {kWidth - 4, kHeight - 2, {-3, -1, kWidth, kHeight}},
        {48, 20, {0, 0, 48, 20}},
        {40, 20, {5, 3, 13, 7}},
        {24, 31, {0, 0, 24, 31}},
    };
    for (const BMDPixelFormat format : {bmdFormat8BitYUV, bmdFormat8BitYUYV, bmdFormatNV12,
                                        bmdFormatP010, bmdFormatI422, bmdFormatI420}) {
        const std::vector<std::uint8_t> frame = patternFrame(format, kWidth, kHeight, 5);
        GLPassRunner passes(nullptr);
        UyvyConversion conversion(passes, kWidth, kHeight, header(kWidth, kHeight));
        ScalingManager scaling(passes, kWidth, kHeight, header(kWidth, kHeight));
        const auto converted = target(kWidth, kHeight);
        conversion.setLayout({format, {ColourMatrix::bt601, false, ColourTransfer::sdr}});
        conversion.upload(frame.data());
        conversion.convertInto(*converted);
        for (const Case& c : cases) {
            for (const int mode : {0, 1}) {
                const auto& [x, y, width, height] = c.viewport;
                SCOPED_TRACE(::testing::Message()
                             << nameOf(format) << " " << width << "x" << height << " at " << x
                             << ", " << y << " in " << c.windowWidth << "x" << c.windowHeight << " "
                             << ScalingManager::kModeNames[mode]);
                const auto direct = target(c.windowWidth, c.windowHeight);
                const auto scaled = target(c.windowWidth, c.windowHeight);
                direct->bindAndClear();
                glViewport(x, y, width, height);
                conversion.drawIntoWindow(mode == 1, c.viewport);
                direct->unbind();
                scaling.setMode(mode);
                scaled->bindAndClear();
                glViewport(x, y, width, height);
                scaling.apply(*converted);
                scaled->unbind();
                EXPECT_LE(contents(*direct).maxDifference(contents(*scaled)), 1);
            }
        }
    }
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// The presenter's way: a frame whose rows have gaps after them (a card's line padding) reaches
// the conversion in its layout and colours; the range toggle turns from the frames' own range.
TEST_F(PresenterTest, FramesOfEveryLayoutAreShownAsTheyStateWithTheRangeToggleOverThem) {
    start720p();
    if (presenter_ == nullptr) {
        return;
    }
    constexpr int kWidth = 1280;
    constexpr int kHeight = 720;
    constexpr long kGap = 64;
    for (const BMDPixelFormat format : {bmdFormat8BitYUYV, bmdFormatNV12, bmdFormatP010,
                                        bmdFormatI422, bmdFormatI420, bmdFormat8BitYUV}) {
        SCOPED_TRACE(nameOf(format));
        const std::vector<std::uint8_t> tight = patternFrame(format, kWidth, kHeight, 9);
        std::vector<std::vector<std::uint8_t>> padded(3);
        FramePlanes planes;
        planes.format = format;
        planes.colour = {ColourMatrix::bt601, true, ColourTransfer::sdr};
        for (int p = 0; p < planeCount(format); ++p) {
            const std::size_t line = planeRowBytes(format, kWidth, p);
            const int rows = planeRows(format, kHeight, p);
            padded[p].assign((line + kGap) * rows, 0xEE);
            for (int r = 0; r < rows; ++r) {
                std::memcpy(padded[p].data() + r * (line + kGap),
                            tight.data() + planeOffset(format, kWidth, kHeight, p) + r * line,
                            line);
            }
            planes.planes[p] = padded[p].data();
            planes.rowBytes[p] = static_cast<long>(line + kGap);
        }
        presenter_->onFrame(planes);
        presenter_->step();
        EXPECT_TRUE(presenter_->fullRangeRGB()) << "the frames' range";
        std::vector<std::uint8_t> got = readTargetA();
        EXPECT_LE(worstDifference(got, 255.0, format, tight, kWidth, kHeight, planes.colour), 1.0);
    }
    presenter_->toggleRGBRange();
    EXPECT_FALSE(presenter_->fullRangeRGB()) << "the user's range over the frames'";
    const std::vector<std::uint8_t> tight = patternFrame(bmdFormatNV12, kWidth, kHeight, 4);
    FramePlanes planes;
    planes.format = bmdFormatNV12;
    planes.colour = {ColourMatrix::bt601, true, ColourTransfer::sdr};
    planes.planes[0] = tight.data();
    planes.planes[1] = tight.data() + planeOffset(bmdFormatNV12, kWidth, kHeight, 1);
    planes.rowBytes[0] = planes.rowBytes[1] = kWidth;
    presenter_->onFrame(planes);
    presenter_->step();
    FrameColour limited = planes.colour;
    limited.fullRange = false;
    EXPECT_LE(worstDifference(readTargetA(), 255.0, bmdFormatNV12, tight, kWidth, kHeight, limited),
              1.0);
}

} // namespace
} // namespace lumo
