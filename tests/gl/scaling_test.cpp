// The four scaling filters on small synthetic frames, drawn into the test window's framebuffer
// within a viewport and read back; the Lanczos table; and the presenter's scaling operations.
#include "fixtures/PictureFixture.h"
#include "fixtures/PresenterFixture.h"
#include "video/GLPassRunner.h"
#include "video/IPManager.h"
#include "video/ScalingManager.h"

#include <array>
#include <cmath>
#include <complex>
#include <gtest/gtest.h>
#include <numbers>
#include <string>
#include <vector>

namespace lumo {
namespace {

using test::Picture;
using test::PictureTest;

constexpr int kBilinear = 0;
constexpr int kNearest = 1;
constexpr int kFixedLanczos = 2;
constexpr int kAdaptiveLanczos = 3;

class ScalingTest : public PictureTest {
protected:
    // A manager for frames of width x height and a frame target holding the picture.
    void makeFrame(const Picture& picture) {
        manager_.reset();
        source_.reset();
        manager_ = std::make_unique<ScalingManager>(passes_, picture.width, picture.height,
                                                    header(picture.width, picture.height));
        source_ = target(picture.width, picture.height);
        upload(*source_, picture);
    }

    // The frame drawn in `mode` into a viewport of width x height at the window's lower-left
    // corner, read back.
    Picture draw(int mode, int width, int height) {
        EXPECT_TRUE(manager_->setMode(mode));
        glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);
        glViewport(0, 0, kWindowSize, kWindowSize);
        glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        glViewport(0, 0, width, height);
        manager_->apply(*source_);
        // What every pass after this one relies on.
        EXPECT_EQ(integer(GL_CURRENT_PROGRAM), 0);
        EXPECT_EQ(integer(GL_ACTIVE_TEXTURE), GL_TEXTURE0);
        EXPECT_EQ(integer(GL_FRAMEBUFFER_BINDING_EXT), 0);
        EXPECT_EQ(viewport(), (std::vector<GLint>{0, 0, width, height}));
        return readBack(0, 0, width, height);
    }

    void TearDown() override {
        manager_.reset(); // while the context lives
        source_.reset();
        PictureTest::TearDown();
    }

    GLPassRunner passes_{nullptr};
    std::unique_ptr<ScalingManager> manager_;
    std::unique_ptr<GLRenderTexture> source_;
};

// Bilinear filtering with clamp-to-edge at output pixel (x, y) of a width x height viewport.
double bilinear(const Picture& frame, int width, int height, int x, int y, int c) {
    const double u = (x + 0.5) * frame.width / width - 0.5;
    const double v = (y + 0.5) * frame.height / height - 0.5;
    const int x0 = static_cast<int>(std::floor(u));
    const int y0 = static_cast<int>(std::floor(v));
    const double fx = u - x0;
    const double fy = v - y0;
    auto texel = [&](int tx, int ty) {
        return static_cast<double>(
            frame.at(std::clamp(tx, 0, frame.width - 1), std::clamp(ty, 0, frame.height - 1), c));
    };
    return (1 - fy) * ((1 - fx) * texel(x0, y0) + fx * texel(x0 + 1, y0)) +
           fy * ((1 - fx) * texel(x0, y0 + 1) + fx * texel(x0 + 1, y0 + 1));
}

// Nearest at exactly twice the size repeats each frame pixel in a 2 x 2 block; the frame's
// filter is linear again afterwards, so the bilinear frame that follows is bilinear.
TEST_F(ScalingTest, NearestRepeatsEveryPixelAtTwiceTheSizeAndBilinearFollowsTheFormula) {
    const Picture frame = Picture::noise(8, 8, 7);
    makeFrame(frame);

    const Picture nearest = draw(kNearest, 16, 16);
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            for (int c = 0; c < 3; ++c) {
                ASSERT_EQ(nearest.at(x, y, c), frame.at(x / 2, y / 2, c)) << x << ", " << y;
            }
        }
    }
    glBindTexture(GL_TEXTURE_2D, source_->texture());
    GLint minFilter = 0;
    GLint magFilter = 0;
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &minFilter);
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, &magFilter);
    EXPECT_EQ(minFilter, GL_LINEAR);
    EXPECT_EQ(magFilter, GL_LINEAR);

    // Sizes whose sample positions fall on the texture unit's sub-texel grid (GL guarantees only
    // a few bits of it), so that the formula and the hardware see the same positions.
    for (const int size : {4, 16, 32, 64}) {
        const Picture drawn = draw(kBilinear, size, size);
        for (int y = 0; y < size; ++y) {
            for (int x = 0; x < size; ++x) {
                for (int c = 0; c < 3; ++c) {
                    ASSERT_NEAR(drawn.at(x, y, c), bilinear(frame, size, size, x, y, c), 1.0)
                        << size << ": " << x << ", " << y << ", " << c;
                }
            }
        }
    }
    EXPECT_EQ(drainGLErrors(), static_cast<GLenum>(GL_NO_ERROR));
}

// Both Lanczos modes: a flat picture stays flat at every ratio (the weights are normalised),
// and at 1:1 the frame comes out as it went in (the weights at whole-pixel distances are 0).
TEST_F(ScalingTest, LanczosKeepsAFlatPictureAndReproducesTheFrameAtOneToOne) {
    for (const int mode : {kFixedLanczos, kAdaptiveLanczos}) {
        SCOPED_TRACE(ScalingManager::kModeNames[mode]);
        const Picture flat = Picture::flat(16, 16, 77, 150, 201);
        makeFrame(flat);
        for (const auto& [width, height] :
             std::vector<std::pair<int, int>>{{16, 16}, {64, 64}, {40, 23}, {11, 7}, {5, 64}}) {
            const Picture drawn = draw(mode, width, height);
            EXPECT_LE(drawn.maxDifference(Picture::flat(width, height, 77, 150, 201)), 1)
                << width << " x " << height;
        }
        const Picture noise = Picture::noise(16, 16, 11);
        makeFrame(noise);
        EXPECT_LE(draw(mode, 16, 16).maxDifference(noise), 1);
    }
    EXPECT_EQ(drainGLErrors(), static_cast<GLenum>(GL_NO_ERROR));
}

// A vertical edge from grey 64 to grey 192 between two flat areas, magnified four times. The
// three-lobe kernel's step response overshoots by 11.8 % of the step at most (15 code values
// here); the adaptive filter, whose flat sides lose the negative lobes, does not overshoot at
// all, yet keeps the edge as steep as the fixed filter does.
TEST_F(ScalingTest, TheAdaptiveFilterDoesNotRingAtAHardEdgeNextToAFlatArea) {
    const Picture edge = Picture::make(16, 16, [](int x, int, int) { return x < 8 ? 64 : 192; });
    makeFrame(edge);
    struct Profile {
        int overshoot = 0; // beyond either side's level, in code values
        int rise = 0;      // output pixels between 10 % and 90 % of the step
    };
    auto profile = [&](int mode) {
        const Picture drawn = draw(mode, 64, 64);
        Profile p;
        int first = -1;
        int last = -1;
        for (int y = 0; y < 64; ++y) {
            for (int x = 0; x < 64; ++x) {
                const int value = drawn.at(x, y, 1);
                p.overshoot = std::max({p.overshoot, value - 192, 64 - value});
                if (y == 32 && value > 64 + 13 && first < 0) {
                    first = x;
                }
                if (y == 32 && value < 192 - 13) {
                    last = x;
                }
            }
        }
        p.rise = last - first + 1;
        return p;
    };
    const Profile fixed = profile(kFixedLanczos);
    const Profile adaptive = profile(kAdaptiveLanczos);
    const Profile linear = profile(kBilinear);
    EXPECT_GE(fixed.overshoot, 8) << "the fixed filter is a three-lobe Lanczos";
    EXPECT_LE(fixed.overshoot, 16);
    EXPECT_LE(adaptive.overshoot, 1);
    EXPECT_LE(adaptive.rise, fixed.rise + 1);
    EXPECT_LT(adaptive.rise, linear.rise) << "the edge stays sharper than bilinear";
    EXPECT_EQ(linear.overshoot, 0);
}

// A fine grating (13/32 cycles per frame pixel) minified by 2 lies above what the output can
// hold; what is left of it appears at the alias frequency, 6/32 cycles per output pixel. The
// Lanczos modes widen their kernel and keep far less of it than bilinear filtering does (on
// llvmpipe about 1/20000 of its energy; without the widening they would keep more than it).
TEST_F(ScalingTest, MinifyingByTwoAliasesLessThanBilinear) {
    const Picture grating = Picture::make(64, 64, [](int x, int, int) {
        return static_cast<int>(
            std::lround(128 + 100 * std::cos(2 * std::numbers::pi * 26.0 * x / 64.0)));
    });
    makeFrame(grating);
    auto aliasEnergy = [&](int mode) {
        const Picture drawn = draw(mode, 32, 32);
        double energy = 0.0;
        for (int y = 0; y < 32; ++y) {
            std::complex<double> bin = 0.0;
            for (int x = 0; x < 32; ++x) {
                bin += static_cast<double>(drawn.at(x, y, 0)) *
                       std::polar(1.0, -2 * std::numbers::pi * 6.0 * x / 32.0);
            }
            energy += std::norm(bin);
        }
        return energy / 32.0;
    };
    const double linear = aliasEnergy(kBilinear);
    ASSERT_GT(linear, 0.0);
    for (const int mode : {kFixedLanczos, kAdaptiveLanczos}) {
        const double energy = aliasEnergy(mode);
        EXPECT_LT(energy, 0.01 * linear) << ScalingManager::kModeNames[mode] << ": " << energy
                                         << " against bilinear's " << linear;
    }
}

// The table as read back: L(d) = sinc(d) sinc(d / 3) at d = (63 row + column) / 168, within the
// rounding of a half float, with exact 1 and 0 at the whole distances and each row's last
// column equal to the next row's first.
TEST_F(ScalingTest, TheLanczosTableHoldsTheKernelWithinHalfFloatPrecision) {
    makeFrame(Picture::flat(8, 8, 0, 0, 0));
    const GLRenderTexture& lut = manager_->lanczosLut();
    ASSERT_EQ(lut.width(), ScalingManager::kLutWidth);
    ASSERT_EQ(lut.height(), ScalingManager::kLutHeight);
    std::vector<float> table(64 * 8);
    glBindTexture(GL_TEXTURE_2D, lut.texture());
    glGetTexImage(GL_TEXTURE_2D, 0, GL_LUMINANCE, GL_FLOAT, table.data());
    GLint internalFormat = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &internalFormat);
    EXPECT_EQ(internalFormat, GL_LUMINANCE16F_ARB);

    auto kernel = [](double d) {
        if (d == 0.0) {
            return 1.0;
        }
        const double x = std::numbers::pi * d;
        return 3.0 * std::sin(x) * std::sin(x / 3.0) / (x * x);
    };
    for (int row = 0; row < 8; ++row) {
        for (int column = 0; column < 64; ++column) {
            const int index = row * 63 + column;
            const double want = index % 168 == 0 ? (index == 0 ? 1.0 : 0.0) : kernel(index / 168.0);
            const float got = table[static_cast<std::size_t>(row * 64 + column)];
            // One step of a half float at the value (11 significant bits; below 2^-14 the steps
            // are 2^-24), whichever way the conversion rounds, and the error of sin in float.
            const double step =
                std::fabs(want) < 0x1p-14 ? 0x1p-24 : std::ldexp(1.0, std::ilogb(want) - 10);
            const double tolerance = step + 1e-6;
            ASSERT_NEAR(got, want, tolerance) << "row " << row << ", column " << column;
            if (index % 168 == 0) {
                EXPECT_EQ(got, static_cast<float>(want)) << "row " << row << ", column " << column;
            }
        }
        if (row < 7) {
            EXPECT_EQ(table[static_cast<std::size_t>(row * 64 + 63)],
                      table[static_cast<std::size_t>((row + 1) * 64)]);
        }
    }
}

// --- Through the presenter -------------------------------------------------------------------

using test::PresenterTest;

TEST_F(PresenterTest, ScalingModesChangeWithTheirMessages) {
    start720p();
    EXPECT_EQ(presenter_->scaling().mode(), 0);
    struct Case {
        const char* operation;
        int argument; // setScaling's; unused for changeScaling
        const char* message;
        int mode; // afterwards
    };
    const Case cases[] = {
        {"change", 0, "Scaling mode set to Nearest Neighbour", 1},
        {"change", 0, "Scaling mode set to Fixed Lanczos", 2},
        {"change", 0, "Scaling mode set to Adaptive Lanczos", 3},
        {"change", 0, "Scaling mode set to Bilinear", 0},
        {"set", 4, "Invalid scaling mode 4 requested", 0},
        {"set", -1, "Invalid scaling mode -1 requested", 0},
        {"set", 3, "Scaling mode set to Adaptive Lanczos", 3},
        {"set", 3, "Scaling mode set to Adaptive Lanczos", 3},
        {"set", -2147483647 - 1, "Invalid scaling mode -2147483648 requested", 3},
        {"change", 0, "Scaling mode set to Bilinear", 0},
        {"set", 2, "Scaling mode set to Fixed Lanczos", 2},
    };
    for (const Case& c : cases) {
        if (std::string(c.operation) == "change") {
            presenter_->changeScaling();
        } else {
            presenter_->setScaling(c.argument);
        }
        EXPECT_EQ(presenter_->lastMessage(), c.message) << c.operation << " " << c.argument;
        EXPECT_EQ(presenter_->scaling().mode(), c.mode) << c.operation << " " << c.argument;
    }
}

// A frame runs the chain in its order and reaches the window through the chosen filter, each
// pass under its own name; a pass that would only copy does not run, and the processed frame
// stays in the target that the last pass changing it wrote. With every pass off and a plain
// scaling draw the conversion draws straight into the window.
TEST_F(PresenterTest, EachFrameRunsTheChainAndScalesThroughTheChosenFilter) {
    start720p();
    const std::vector<std::uint8_t> frame(1280 * 720 * 2, 128);
    struct Case {
        int aa;
        int mode;
        int filters;
        std::vector<std::string> passes;
        char processed;      // 'A', 'B', or '-': none (drawn straight into the window)
        float oneToN = 0.0f; // 1:N scaling on with this factor
    };
    const std::vector<std::string> gathers = {"gather 0", "gather 1", "gather 2", "gather 3",
                                              "gather 4"};
    auto joined = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    constexpr int kBoth = IPManager::FilterLocalContrast | IPManager::FilterGamma;
    const Case cases[] = {
        {0, 0, 0, {"convert to window"}, '-'},
        {0, 1, 0, {"convert to window"}, '-'},
        {0, 0, 0, {"convert to window"}, '-', 0.5f},
        // Magnified, a conversion per frame pixel and the plain bilinear draw cost less than
        // four conversions per window pixel; nearest neighbour takes one.
        {0, 0, 0, {"convert", "bilinear"}, 'A', 1.5f},
        {0, 1, 0, {"convert to window"}, '-', 2.0f},
        {0, 2, 0, {"convert", "lanczos static"}, 'A'},
        {0, 3, 0, {"convert", "smoothness", "lanczos adaptive"}, 'A'},
        {0, 0, IPManager::FilterGamma, {"convert", "gamma", "bilinear"}, 'B'},
        {0, 0, IPManager::FilterLocalContrast,
         joined(joined({"convert"}, gathers), {"local contrast", "bilinear"}), 'B'},
        {0, 3, kBoth,
         joined(joined({"convert"}, gathers),
                {"local contrast", "gamma", "smoothness", "lanczos adaptive"}),
         'B'},
        {1, 0, 0, {"convert", "fxaa", "bilinear"}, 'B'},
        {1, 1, IPManager::FilterGamma, {"convert", "fxaa", "gamma", "nearest"}, 'A'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "aa " << c.aa << ", scaling " << c.mode << ", filters "
                                          << c.filters << ", 1:" << c.oneToN);
        presenter_->setAA(c.aa);
        presenter_->setScaling(c.mode);
        IPManager& ip = presenter_->imageProcessing();
        for (const int bit : {IPManager::FilterLocalContrast, IPManager::FilterGamma}) {
            if ((ip.filters() & bit) != (c.filters & bit)) {
                ip.toggleFilter(bit);
            }
        }
        if (c.oneToN > 0.0f) {
            presenter_->toggleOneToNScaling(c.oneToN);
        }
        presenter_->onFrame(frame.data());
        ASSERT_TRUE(presenter_->step());
        if (c.oneToN > 0.0f) {
            presenter_->toggleOneToNScaling(c.oneToN);
        }
        EXPECT_EQ(presenter_->passes().passesThisFrame(), c.passes);
        const GLRenderTexture* processed =
            c.processed == 'A' ? presenter_->targetA()
                               : (c.processed == 'B' ? presenter_->targetB() : nullptr);
        EXPECT_EQ(presenter_->processedTarget(), processed);
        if (processed == presenter_->targetB()) { // a capture finds the frame in target A
            std::vector<std::uint8_t> inB(std::size_t{1280} * 720 * 4);
            glBindTexture(GL_TEXTURE_2D, presenter_->targetB()->texture());
            glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, inB.data());
            EXPECT_TRUE(readTargetA() == inB);
            EXPECT_EQ(presenter_->processedTarget(), presenter_->targetA());
        }
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
        std::array<GLint, 4> viewport{};
        glGetIntegerv(GL_VIEWPORT, viewport.data());
        EXPECT_EQ(viewport, presenter_->viewport()) << "the window's viewport is back";
    }
}

} // namespace
} // namespace lumo
