// The conversion of UYVY frames uploaded in GL_RGBA order: within one code value of the picture
// of the conversion that read GL_ABGR_EXT uploads (kept as a reference shader among the
// fixtures; the conversion now has its colour code compiled in as constants, which the
// compiler may fold into other roundings than the reference's uniforms), in both RGB ranges, on
// frames that hold every byte value in every position of a group and on sizes whose last group,
// first and last rows are the whole frame, up to 3840 x 2160. And the conversion straight into a
// viewport against converting into a target and scaling that.
#include "fixtures/PictureFixture.h"
#include "video/GLFragmentProgram.h"
#include "video/GLPassRunner.h"
#include "video/ScalingManager.h"
#include "video/UyvyConversion.h"

#include <gtest/gtest.h>

#ifndef LUMO_FIXTURES_DIR
#error "LUMO_FIXTURES_DIR must name the tests' fixtures directory"
#endif

namespace lumo {
namespace {

using test::Picture;
using test::PictureTest;

// Group g of row r: U, Y0, V and Y1 each step through all 256 values along a row (odd
// multipliers), shifted from row to row, so that every byte value meets every position and
// every neighbour pattern of the chroma mean; `seed` != 0 gives noise instead.
std::vector<std::uint8_t> uyvyFrame(int width, int height, std::uint32_t seed) {
    std::vector<std::uint8_t> frame(static_cast<std::size_t>(width) * height * 2);
    for (int r = 0; r < height; ++r) {
        for (int g = 0; g < width / 2; ++g) {
            std::uint8_t* p = &frame[(static_cast<std::size_t>(r) * width + 2 * g) * 2];
            for (int k = 0; k < 4; ++k) {
                if (seed != 0) {
                    seed = seed * 1664525u + 1013904223u;
                    p[k] = static_cast<std::uint8_t>(seed >> 24);
                } else {
                    p[k] = static_cast<std::uint8_t>((2 * k + 1) * g + 37 * k + 11 * r);
                }
            }
        }
    }
    return frame;
}

class UyvyConversionTest : public PictureTest {
protected:
    void SetUp() override {
        PictureTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        std::filesystem::copy_file(std::filesystem::path(LUMO_FIXTURES_DIR) / "shaders" /
                                       "uyvy_to_rgb_abgr.glsl",
                                   "shaders/uyvy_to_rgb_abgr.glsl");
    }

    // The reference: the frame uploaded with GL_ABGR_EXT and converted by the former shader.
    static Picture reference(int width, int height, const std::vector<std::uint8_t>& frame,
                             bool fullRange) {
        GLTexture texture(width / 2, height, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, GL_NEAREST,
                          GL_CLAMP);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width / 2, height, GL_ABGR_EXT, GL_UNSIGNED_BYTE,
                        frame.data());
        GLFragmentProgram program("shaders/uyvy_to_rgb_abgr.glsl", header(width, height));
        if (fullRange) {
            program.setUniformFloat("lowB", 0.0f);
            program.setUniformFloat("scale1", 1.0f);
            program.setUniformFloat("scale2", 1.0f);
        }
        glUseProgramObjectARB(0);
        const auto out = target(width, height);
        GLPassRunner passes(nullptr);
        passes.run("abgr", *out, &program, {texture.name()});
        return contents(*out);
    }
};

TEST_F(UyvyConversionTest, RgbaUploadsConvertToThePictureOfAbgrUploadsWithinOneCodeValue) {
    struct Case {
        int width;
        int height;
        std::uint32_t seed;
    };
    // The last is larger than any card's mode: the sampled texture coordinate of the one-pixel
    // program still lands inside the pixel's texel there.
    const Case cases[] = {
        {1280, 720, 0}, {1920, 1080, 7}, {2, 1, 0},   {2, 1, 99},
        {6, 3, 0},      {10, 5, 3},      {514, 3, 0}, {3840, 2160, 11},
    };
    for (const Case& c : cases) {
        const std::vector<std::uint8_t> frame = uyvyFrame(c.width, c.height, c.seed);
        GLPassRunner passes(nullptr);
        UyvyConversion conversion(passes, c.width, c.height, header(c.width, c.height));
        const auto out = target(c.width, c.height);
        for (const bool fullRange : {false, true, false}) {
            SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " seed " << c.seed
                                              << (fullRange ? " full range" : " limited range"));
            conversion.setFullRange(fullRange);
            conversion.upload(frame.data());
            conversion.convertInto(*out);
            const Picture want = reference(c.width, c.height, frame, fullRange);
            const Picture got = contents(*out);
            ASSERT_EQ(got.rgba.size(), want.rgba.size());
            std::size_t differing = 0;
            if (got.rgba != want.rgba) { // counted only when they differ: frames of 33 MB
                for (std::size_t i = 0; i < got.rgba.size(); ++i) {
                    differing += got.rgba[i] != want.rgba[i] ? 1 : 0;
                }
            }
            EXPECT_LE(got.maxDifference(want), 1)
                << differing << " differing bytes of " << got.rgba.size();
            EXPECT_GT(want.maxDifference(Picture::flat(c.width, c.height, 0, 0, 0)), 0)
                << "a picture, not black";
        }
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    }
}

// Straight into a viewport, against converting into a frame target and drawing that through
// the scaling manager's bilinear and nearest-neighbour modes, in both ranges: at the frame's
// own size (the window of a frame-sized viewport) pixel for pixel; magnified, minified and
// squeezed, nearest neighbour pixel for pixel and bilinear within one code value (the two
// round the blend weights differently).
TEST_F(UyvyConversionTest, DrawingStraightIntoTheViewportGivesTheScaledConvertedFrame) {
    constexpr int kWidth = 24;
    constexpr int kHeight = 10;
    const std::vector<std::uint8_t> frame = uyvyFrame(kWidth, kHeight, 5);
    GLPassRunner passes(nullptr);
    UyvyConversion conversion(passes, kWidth, kHeight, header(kWidth, kHeight));
    ScalingManager scaling(passes, kWidth, kHeight, header(kWidth, kHeight));
    const auto converted = target(kWidth, kHeight);
    conversion.upload(frame.data());
    // A window (a target) of windowWidth x windowHeight and the viewport in it.
    struct Case {
        int windowWidth;
        int windowHeight;
        std::array<int, 4> viewport;
    };
    const Case cases[] = {
        {kWidth, kHeight, {0, 0, kWidth, kHeight}},
        {kWidth + 7, kHeight + 4, {3, 2, kWidth, kHeight}},   // bars around the picture
        {kWidth - 4, kHeight - 2, {-2, -1, kWidth, kHeight}}, // 1:1 in a smaller window
        {48, 20, {0, 0, 48, 20}},
        {61, 27, {0, 0, 61, 27}},
        {40, 20, {5, 3, 13, 7}},
        {24, 31, {0, 0, 24, 31}},
        {5, 3, {0, 0, 5, 3}},
    };
    for (const bool fullRange : {false, true}) {
        conversion.setFullRange(fullRange);
        conversion.convertInto(*converted);
        for (const Case& c : cases) {
            for (const int mode : {0, 1}) {
                const auto& [x, y, width, height] = c.viewport;
                SCOPED_TRACE(::testing::Message()
                             << width << "x" << height << " at " << x << ", " << y << " in "
                             << c.windowWidth << "x" << c.windowHeight << " "
                             << ScalingManager::kModeNames[mode]
                             << (fullRange ? ", full range" : ", limited range"));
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
                const bool exact = mode == 1 || (width == kWidth && height == kHeight);
                EXPECT_LE(contents(*direct).maxDifference(contents(*scaled)), exact ? 0 : 1);
            }
        }
    }
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

} // namespace
} // namespace lumo
