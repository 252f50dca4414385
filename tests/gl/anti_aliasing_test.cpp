// The anti-aliasing manager on synthetic aliased pictures, rendered on the test display and
// read back: what each mode may and must change, FXAA's luma, SMAA's weights, PXAA's symmetry
// between rows and columns, TPXAA's history, the PXAA predicate's coverage of the frame in any
// window, the actions' messages and arithmetic, and the start-up failures.
#include "base/RTAssert.h"
#include "fixtures/GLTestContext.h"
#include "fixtures/PresenterFixture.h"
#include "text/Console.h"
#include "video/AAManager.h"
#include "video/GLPassRunner.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/fsuid.h>
#include <unistd.h>
#include <vector>

namespace lumo {
namespace {

using test::PresenterTest;
using test::slurp;
using test::withoutLineNumber;
using Pixels = std::vector<std::uint8_t>; // RGBA, bottom row first

constexpr int kWidth = 96;
constexpr int kHeight = 64;

struct Rgb {
    std::uint8_t r, g, b;
};

// The synthetic aliased picture, upright in GL's convention (y up). No pixel is black, so a
// black hole would fall outside every neighbourhood.
//   left half:  a near-horizontal edge (rising one row every 7 pixels) between a dark and a
//               yellow area, and a one-pixel bright line below it;
//   right half: a hard 45-degree diagonal between dark grey and light blue, and a grey square
//               in the top right corner.
constexpr Rgb kDark = {30, 30, 40};
constexpr Rgb kYellow = {230, 210, 60};
constexpr Rgb kLine = {250, 250, 250};
constexpr Rgb kGrey = {60, 60, 60};
constexpr Rgb kBlue = {150, 200, 230};
constexpr Rgb kSquare = {128, 128, 128};

bool aboveStaircase(int x, int y) {
    return y > 20 + x / 7;
}
bool belowDiagonal(int x, int y) {
    return x - kWidth / 2 > y - 10;
}

Rgb syntheticColour(int x, int y) {
    if (x < kWidth / 2) {
        if (y == 8 && x > 6 && x < 40) {
            return kLine;
        }
        return aboveStaircase(x, y) ? kYellow : kDark;
    }
    if (y > 50 && x > kWidth - 20) {
        return kSquare;
    }
    return belowDiagonal(x, y) ? kBlue : kGrey;
}

Pixels picture(int width, int height, const std::function<Rgb(int, int)>& colour) {
    Pixels rgba;
    rgba.reserve(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const Rgb c = colour(x, y);
            rgba.insert(rgba.end(), {c.r, c.g, c.b, 255});
        }
    }
    return rgba;
}

int at(const Pixels& pixels, int x, int y, int channel) {
    return pixels[(static_cast<std::size_t>(y) * kWidth + x) * 4 +
                  static_cast<std::size_t>(channel)];
}

int luma(const Pixels& pixels, int x, int y) {
    return (2126 * at(pixels, x, y, 0) + 7152 * at(pixels, x, y, 1) + 722 * at(pixels, x, y, 2)) /
           10000;
}

Pixels mirrored(const Pixels& pixels, bool horizontally) {
    Pixels out(pixels.size());
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            const int sx = horizontally ? kWidth - 1 - x : x;
            const int sy = horizontally ? y : kHeight - 1 - y;
            for (int c = 0; c < 4; ++c) {
                out[(static_cast<std::size_t>(y) * kWidth + x) * 4 + static_cast<std::size_t>(c)] =
                    static_cast<std::uint8_t>(at(pixels, sx, sy, c));
            }
        }
    }
    return out;
}

// The picture with x and y exchanged inside the square of side kHeight at the left; the
// pictures it is used on are flat beyond that square, and stay so.
Pixels transposed(const Pixels& pixels) {
    Pixels out = pixels;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kHeight; ++x) {
            for (int c = 0; c < 4; ++c) {
                out[(static_cast<std::size_t>(y) * kWidth + x) * 4 + static_cast<std::size_t>(c)] =
                    static_cast<std::uint8_t>(at(pixels, y, x, c));
            }
        }
    }
    return out;
}

// The largest difference of two pictures in any byte.
int largestDifference(const Pixels& a, const Pixels& b) {
    int worst = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        worst = std::max(worst, std::abs(int{a[i]} - int{b[i]}));
    }
    return a.size() == b.size() ? worst : 256;
}

class AntiAliasingTest : public PresenterTest {
protected:
    void SetUp() override {
        start(decklink::bmdModeHD720p60, kWidth, kHeight, 60);
        if (IsSkipped()) {
            return;
        }
        ASSERT_NE(presenter_, nullptr);
        aa_ = &presenter_->antiAliasing();
    }

    // Replaces frame target A's picture (of the frame's size).
    void setFrame(const Pixels& rgba) {
        const GLRenderTexture& target = *presenter_->targetA();
        glActiveTextureARB(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, target.texture());
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, target.width(), target.height(), GL_RGBA,
                        GL_UNSIGNED_BYTE, rgba.data());
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    }

    // A target's texture as RGBA bytes, bottom row first.
    static Pixels read(const GLRenderTexture& target) {
        Pixels pixels(static_cast<std::size_t>(target.width()) * target.height() * 4);
        glActiveTextureARB(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, target.texture());
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
        glPixelStorei(GL_PACK_ALIGNMENT, 4);
        return pixels;
    }

    // The picture after one apply of the mode, read from the target apply names as holding
    // it: frame target B, or A itself where the mode hands its input on.
    Pixels run(int mode, const Pixels& rgba) {
        setFrame(rgba);
        aa_->mode = mode;
        const GLRenderTexture& result = aa_->apply(*presenter_->targetA(), *presenter_->targetB());
        EXPECT_EQ(&result, mode == 0 ? presenter_->targetA() : presenter_->targetB());
        return read(result);
    }

    struct WindowCase {
        int windowWidth;
        int windowHeight;
        float oneToN; // 0: off
    };
    // The predicate of `input` is the same over the whole frame in each of these windows, as in
    // the window the test started with: the fill covers every frame pixel whatever the window
    // and its viewport (smaller or larger than the frame, empty, or reaching out of the window).
    void expectPredicateCoversTheFrame(const Pixels& input, const std::vector<WindowCase>& cases) {
        run(2, input);
        const Pixels reference = read(aa_->predicate());
        const int width = aa_->predicate().width();
        for (const WindowCase& c : cases) {
            SCOPED_TRACE(::testing::Message()
                         << c.windowWidth << "x" << c.windowHeight << " 1:" << c.oneToN);
            presenter_->window().setClientSize(c.windowWidth, c.windowHeight);
            ASSERT_EQ(presenter_->windowWidth(), c.windowWidth);
            ASSERT_EQ(presenter_->windowHeight(), c.windowHeight);
            if (c.oneToN > 0.0f) {
                presenter_->toggleOneToNScaling(c.oneToN);
            }
            // The window's buffer takes its new size with the next swap: the first frame after
            // the resize draws into the old one.
            for (bool swapped : {false, true}) {
                SCOPED_TRACE(swapped ? "after a swap" : "before the swap");
                if (swapped) {
                    presenter_->present();
                }
                // A marker in every pixel that the fill must overwrite.
                glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, aa_->predicate().framebuffer());
                glClearColor(0.2f, 0.4f, 0.6f, 0.8f);
                glClear(GL_COLOR_BUFFER_BIT);
                glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);
                run(2, input);
                const Pixels predicate = read(aa_->predicate());
                std::size_t wrongPixels = 0;
                std::vector<bool> wrongRows(static_cast<std::size_t>(aa_->predicate().height()));
                for (std::size_t i = 0; i < predicate.size(); i += 4) {
                    if (!std::equal(&predicate[i], &predicate[i] + 4, &reference[i])) {
                        ++wrongPixels;
                        wrongRows[i / 4 / static_cast<std::size_t>(width)] = true;
                    }
                }
                EXPECT_EQ(wrongPixels, 0u)
                    << "in " << std::count(wrongRows.begin(), wrongRows.end(), true) << " of "
                    << wrongRows.size() << " rows";
            }
            if (c.oneToN > 0.0f) {
                presenter_->toggleOneToNScaling(c.oneToN);
            }
        }
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    }

    AAManager* aa_ = nullptr;
};

TEST_F(AntiAliasingTest, ModeNoneHandsItsInputOnUnchanged) {
    Pixels noise(static_cast<std::size_t>(kWidth) * kHeight * 4);
    unsigned seed = 12345;
    for (std::uint8_t& byte : noise) {
        seed = seed * 1103515245u + 12345u;
        byte = static_cast<std::uint8_t>(seed >> 16);
    }
    EXPECT_EQ(run(0, noise), noise);
}

// Whatever the mode, a pixel changes only where its 3 x 3 neighbourhood holds an edge, by at
// most one code value elsewhere, never leaves the range of that neighbourhood (no black holes,
// nothing brighter than what is there), keeps its alpha, and both staircases receive values
// between their two colours.
TEST_F(AntiAliasingTest, EverySmoothingModeBlendsOnlyAcrossEdgesAndWithinTheNeighbourhood) {
    const Pixels input = picture(kWidth, kHeight, syntheticColour);
    for (int mode = 1; mode < AAManager::kModeCount; ++mode) {
        SCOPED_TRACE(AAManager::modeName(mode));
        const Pixels output = run(mode, input);
        int changed = 0;
        int staircaseBlends = 0;
        int diagonalBlends = 0;
        int offences = 0;
        for (int y = 0; y < kHeight && offences < 10; ++y) {
            for (int x = 0; x < kWidth && offences < 10; ++x) {
                bool flat = true;
                for (int c = 0; c < 3; ++c) {
                    int lowest = 255;
                    int highest = 0;
                    for (int dy = -1; dy <= 1; ++dy) {
                        for (int dx = -1; dx <= 1; ++dx) {
                            const int v = at(input, std::clamp(x + dx, 0, kWidth - 1),
                                             std::clamp(y + dy, 0, kHeight - 1), c);
                            lowest = std::min(lowest, v);
                            highest = std::max(highest, v);
                        }
                    }
                    flat = flat && lowest == highest;
                    const int v = at(output, x, y, c);
                    if (v < lowest - 1 || v > highest + 1) {
                        ADD_FAILURE() << "(" << x << ", " << y << ") channel " << c << " = " << v
                                      << " outside [" << lowest << ", " << highest << "]";
                        ++offences;
                    }
                }
                const int difference = std::abs(luma(output, x, y) - luma(input, x, y));
                if (flat && difference > 1) {
                    ADD_FAILURE() << "flat (" << x << ", " << y << ") changed by " << difference;
                    ++offences;
                }
                if (at(output, x, y, 3) != 255) {
                    ADD_FAILURE() << "alpha at (" << x << ", " << y << ")";
                    ++offences;
                }
                changed += difference > 1 ? 1 : 0;
                // Clearly between the two colours (luma 30 and 203, 60 and 191): a blend, not
                // one side or the other.
                const int l = luma(output, x, y);
                const bool between = l > 38 && l < 195;
                if (x < kWidth / 2 - 4 && y > 15 && between) {
                    ++staircaseBlends;
                }
                if (x >= kWidth / 2 + 2 && y < 48 && std::abs((x - kWidth / 2) - (y - 10)) <= 1 &&
                    l > 68 && l < 183) {
                    ++diagonalBlends;
                }
            }
        }
        EXPECT_GT(changed, 20);
        EXPECT_GE(staircaseBlends, 12) << "the near-horizontal staircase";
        EXPECT_GE(diagonalBlends, 12) << "the 45-degree staircase";
    }
}

// Each mode runs its own passes under their names, and between passes the state is as the
// chain expects it: no program, unit 0 active, blending and sRGB writes off, colours written,
// no image bound, no GL error.
TEST_F(AntiAliasingTest, EachModeRunsItsNamedPassesAndLeavesTheStateOfBetweenPasses) {
    const std::vector<std::vector<std::string>> passes = {
        {},
        {"fxaa"},
        {"pxaa init", "pxaa fill", "pxaa apply"},
        {"pxaa init", "pxaa fill", "tpxaa extend", "tpxaa apply"},
        {"smaa edges", "smaa weights", "smaa blend"}};
    const Pixels input = picture(kWidth, kHeight, syntheticColour);
    for (int mode = 0; mode < AAManager::kModeCount; ++mode) {
        SCOPED_TRACE(AAManager::modeName(mode));
        glEnable(GL_BLEND);
        presenter_->passes().beginFrame();
        run(mode, input);
        EXPECT_EQ(presenter_->passes().passesThisFrame(), passes[static_cast<std::size_t>(mode)]);
        GLint value = -1;
        glGetIntegerv(GL_CURRENT_PROGRAM, &value);
        EXPECT_EQ(value, 0);
        glGetIntegerv(GL_ACTIVE_TEXTURE, &value);
        EXPECT_EQ(value, GL_TEXTURE0);
        glGetIntegeri_v(GL_IMAGE_BINDING_NAME, 0, &value);
        EXPECT_EQ(value, 0);
        GLboolean mask[4] = {GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE};
        glGetBooleanv(GL_COLOR_WRITEMASK, mask);
        EXPECT_TRUE(mask[0] && mask[1] && mask[2] && mask[3]);
        EXPECT_FALSE(glIsEnabled(GL_FRAMEBUFFER_SRGB));
        if (mode == 4) {
            EXPECT_FALSE(glIsEnabled(GL_BLEND)) << "SMAA leaves blending off";
        }
        glDisable(GL_BLEND);
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    }
}

TEST_F(AntiAliasingTest, SmaaWeightsLieOnlyAlongEdgesAndMirroredPicturesGiveMirroredResults) {
    const Pixels input = picture(kWidth, kHeight, syntheticColour);
    const Pixels output = run(4, input);
    const Pixels weights = read(aa_->smaaWeights());
    int weighted = 0;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            const int sum = at(weights, x, y, 0) + at(weights, x, y, 1) + at(weights, x, y, 2) +
                            at(weights, x, y, 3);
            if (sum == 0) {
                continue;
            }
            ++weighted;
            // Weights sit on the pixel below or right of an edge, the one that records it.
            const int here = luma(input, x, y);
            const bool leftEdge = x > 0 && std::abs(here - luma(input, x - 1, y)) >= 25;
            const bool upperEdge = y + 1 < kHeight && std::abs(here - luma(input, x, y + 1)) >= 25;
            EXPECT_TRUE(leftEdge || upperEdge) << "weight without an edge at " << x << ", " << y;
        }
    }
    EXPECT_GT(weighted, 40);

    for (bool horizontally : {true, false}) {
        SCOPED_TRACE(horizontally ? "mirrored left to right" : "mirrored top to bottom");
        const Pixels result = run(4, mirrored(input, horizontally));
        const Pixels expected = mirrored(output, horizontally);
        int worst = 0;
        for (std::size_t i = 0; i < result.size(); ++i) {
            worst = std::max(worst, std::abs(int{result[i]} - int{expected[i]}));
        }
        EXPECT_LE(worst, 1);
    }
}

// FXAA finds edges by BT.709 luma: an edge between two colours of the same luma is no edge
// and passes untouched, while the same staircase between colours of different luma is smoothed.
TEST_F(AntiAliasingTest, FxaaSmoothsAcrossLumaStepsAndNotAcrossEqualLumaColours) {
    struct Case {
        const char* what;
        Rgb below;
        Rgb above;
        bool smoothed;
    };
    // (255, 100, 0) and (0, 150, 255) have luma 125.7 in BT.709 but are far apart with red and
    // blue weighed the other way round; (0, 100, 255) is 35.8 below (255, 100, 0).
    const std::vector<Case> cases = {
        {"equal luma", {255, 100, 0}, {0, 150, 255}, false},
        {"unequal luma", {255, 100, 0}, {0, 100, 255}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Pixels input = picture(kWidth, kHeight, [&c](int x, int y) {
            return aboveStaircase(x, y) ? c.above : c.below;
        });
        const Pixels output = run(1, input);
        int changed = 0;
        for (std::size_t i = 0; i < input.size(); ++i) {
            changed += output[i] != input[i] ? 1 : 0;
        }
        if (c.smoothed) {
            EXPECT_GE(changed, 3 * kWidth) << "bytes changed along the staircase";
        } else {
            EXPECT_EQ(changed, 0) << "bytes changed";
        }
    }
}

// The predicate treats rows and columns alike: PXAA and TPXAA of the transposed picture are
// the transposed result. The picture has a near-horizontal staircase, a one-pixel vertical
// line and a small square inside the square of side kHeight, flat around them.
TEST_F(AntiAliasingTest, PxaaOfATransposedPictureIsTheTransposedResult) {
    const Pixels input = picture(kWidth, kHeight, [](int x, int y) {
        if (x < 6 || x > 57 || y < 6 || y > 57) {
            return kDark;
        }
        if (x == 15 && y > 9 && y < 40) {
            return kLine;
        }
        if (x > 44 && x < 53 && y > 9 && y < 17) {
            return kBlue;
        }
        return y > 20 + x / 7 ? kYellow : kDark;
    });
    ASSERT_NE(transposed(input), input);
    for (int mode : {2, 3}) {
        SCOPED_TRACE(AAManager::modeName(mode));
        std::array<Pixels, 2> results;
        for (bool transpose : {false, true}) {
            // TPXAA from an empty history, so that each result is of its own picture alone.
            for (int index : {0, 1}) {
                glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, aa_->history(index).framebuffer());
                glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
                glClear(GL_COLOR_BUFFER_BIT);
            }
            glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);
            results[transpose ? 1 : 0] = run(mode, transpose ? transposed(input) : input);
        }
        EXPECT_NE(results[0], input) << "the picture is smoothed";
        EXPECT_LE(largestDifference(results[1], transposed(results[0])), 1);
    }
}

// TPXAA writes history[historyIndex] and flips the index on every frame it runs; another mode
// leaves both alone, and coming back resumes. On a still picture its result is PXAA's, and a
// predicate that disappears is carried on at half strength for a frame.
TEST_F(AntiAliasingTest, TpxaaAlternatesItsHistoryAndResumesWhereItStood) {
    const Pixels input = picture(kWidth, kHeight, syntheticColour);
    const Pixels flat(input.size(), 100);
    const Pixels pxaa = run(2, input);
    const Pixels predicate = read(aa_->predicate());
    ASSERT_EQ(aa_->historyIndex(), 0);

    EXPECT_EQ(run(3, input), pxaa) << "the history starts empty";
    EXPECT_EQ(aa_->historyIndex(), 1);
    EXPECT_EQ(read(aa_->history(0)), predicate);

    run(3, flat); // no edges this frame: history[1] carries half of history[0]
    EXPECT_EQ(aa_->historyIndex(), 0);
    const Pixels carried = read(aa_->history(1));
    for (std::size_t i = 0; i < carried.size(); ++i) {
        ASSERT_NEAR(carried[i], predicate[i] / 2.0, 1.0) << "byte " << i;
    }

    const Pixels before = read(aa_->history(0));
    run(2, input);
    run(1, input);
    EXPECT_EQ(aa_->historyIndex(), 0) << "other modes leave the index";
    EXPECT_EQ(read(aa_->history(0)), before);
    run(3, input);
    EXPECT_EQ(aa_->historyIndex(), 1);
    run(3, input);
    EXPECT_EQ(aa_->historyIndex(), 0);
}

// The fill covers the frame once whatever the window: smaller than the frame, larger than it,
// or with a viewport reaching out of the window (1:N scaling).
TEST_F(AntiAliasingTest, PxaaPredicateCoversTheWholeFrameWhateverTheViewport) {
    expectPredicateCoversTheFrame(
        picture(kWidth, kHeight, syntheticColour),
        {{40, 30, 0.0f}, {23, 17, 0.0f}, {300, 200, 0.0f}, {96, 64, 3.0f}, {40, 30, 2.0f}});
}

// The same at the real frame size, where a window of one pixel, or the empty viewport of a tiny
// 1:N factor, is a 921,600th of the frame: a fill that ran over the window would have each of
// its fragments walk the whole frame.
class AntiAliasing720pTest : public AntiAliasingTest {
protected:
    void SetUp() override {
        start720p();
        if (IsSkipped()) {
            return;
        }
        ASSERT_NE(presenter_, nullptr);
        aa_ = &presenter_->antiAliasing();
    }
};

TEST_F(AntiAliasing720pTest, PxaaPredicateCoversTheWholeFrameInTinyWindows) {
    // Staircases all over the frame, so that the predicate has shares everywhere.
    const Pixels input = picture(1280, 720, [](int x, int y) {
        return ((x + 2 * y) / 31 + y / 17) % 2 == 0 ? kYellow : kDark;
    });
    expectPredicateCoversTheFrame(
        input, {{1, 1, 0.0f}, {5, 3, 0.0f}, {1280, 720, 0.0f}, {1280, 720, 0.001f}});
}

// Until the first adjustPredicate the range is the shader file's (0.07 to 0.15): an edge of
// contrast 0.10 is smoothed. Raising the lower end above it leaves the picture as it is.
TEST_F(AntiAliasingTest, ThePredicateRangeDecidesWhatPxaaSmooths) {
    const Pixels faint = picture(kWidth, kHeight, [](int x, int y) {
        const std::uint8_t v = aboveStaircase(x, y) ? 126 : 100; // contrast 26 / 255 = 0.10
        return Rgb{v, v, v};
    });
    EXPECT_NE(run(2, faint), faint);
    ::testing::internal::CaptureStdout();
    aa_->adjustPredicate(0.1f, 0.1f);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "both uniforms are found";
    EXPECT_EQ(presenter_->lastMessage(), "Adjusted predicate range to: 0.17 - 0.25");
    EXPECT_EQ(run(2, faint), faint);
    EXPECT_EQ(run(3, faint), faint) << "TPXAA uses the same range";
}

TEST_F(AntiAliasingTest, ActionsShowTheirMessagesAndChangeWhatTheySay) {
    struct Case {
        const char* action;
        std::function<void()> run;
        std::string message;
        int mode;
    };
    const std::vector<Case> cases = {
        {"changeAA", [&] { presenter_->changeAA(); }, "AA mode set to FXAA", 1},
        {"changeAA", [&] { presenter_->changeAA(); }, "AA mode set to PXAA", 2},
        {"changeAA", [&] { presenter_->changeAA(); }, "AA mode set to TPXAA", 3},
        {"changeAA", [&] { presenter_->changeAA(); }, "AA mode set to SMAA", 4},
        {"changeAA", [&] { presenter_->changeAA(); }, "AA mode set to None", 0},
        {"setAA(3)", [&] { presenter_->setAA(3); }, "AA mode set to TPXAA", 3},
        {"setAA(4)", [&] { presenter_->setAA(4); }, "AA mode set to SMAA", 4},
        {"setAA(5)", [&] { presenter_->setAA(5); }, "Invalid AA mode 5 requested", 4},
        {"setAA(-1)", [&] { presenter_->setAA(-1); }, "Invalid AA mode -1 requested", 4},
        {"setAA(0)", [&] { presenter_->setAA(0); }, "AA mode set to None", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        c.run();
        EXPECT_EQ(presenter_->lastMessage(), c.message);
        EXPECT_EQ(aa_->mode, c.mode);
    }

    struct Step {
        float first;
        float second;
        std::string message;
    };
    // No bounds: the ends may go below zero and pass each other.
    const std::vector<Step> steps = {{0.01f, 0.0f, "Adjusted predicate range to: 0.07 - 0.16"},
                                     {-0.1f, -0.1f, "Adjusted predicate range to: -0.03 - 0.06"},
                                     {-0.1f, -0.1f, "Adjusted predicate range to: -0.13 - -0.04"},
                                     {-0.2f, 0.0f, "Adjusted predicate range to: -0.13 - -0.24"}};
    for (const Step& step : steps) {
        aa_->adjustPredicate(step.first, step.second);
        EXPECT_EQ(presenter_->lastMessage(), step.message);
    }
    EXPECT_NEAR(aa_->fac(), -0.13f, 1e-6f);
    EXPECT_NEAR(aa_->facN(), -0.24f, 1e-6f);
    // A reversed, negative range still gives a picture without NaN or holes.
    const Pixels input = picture(kWidth, kHeight, syntheticColour);
    for (int mode : {2, 3}) {
        const Pixels output = run(mode, input);
        for (std::size_t i = 3; i < output.size(); i += 4) {
            ASSERT_EQ(output[i], 255);
            ASSERT_GE(luma(output, static_cast<int>((i / 4) % kWidth),
                           static_cast<int>((i / 4) / kWidth)),
                      29);
        }
    }
}

// ---- Start-up failures ----------------------------------------------------------------------

class AntiAliasingStartTest : public PresenterTest {
protected:
    // Builds a presenter in the scratch directory as it stands; the failure's report.
    std::string failedStart() {
        decklink::DeviceOptions options;
        options.manualDelivery = true;
        driver_ = std::make_unique<test::InstalledDriver>(test::oneDevice(options));
        capture_ = std::make_unique<DeckLinkCapture>(decklink::bmdModeHD720p60, true);
        ::testing::internal::CaptureStderr();
        EXPECT_THROW(presenter_ =
                         std::make_unique<GLPresenter>(capture_.get(), kWidth, kHeight, 60),
                     RTAssertException);
        ::testing::internal::GetCapturedStderr();
        return withoutLineNumber(slurp("error.log"));
    }
};

TEST_F(AntiAliasingStartTest, AMissingOrShortTableStopsStartUp) {
    if (std::getenv("DISPLAY") == nullptr) {
        GTEST_SKIP() << "needs an X display";
    }
    struct Case {
        const char* file;
        bool cut; // false: removed
        std::string report;
    };
    const std::vector<Case> cases = {
        {"textures/smaa_area.raw", false,
         "Runtime assertion failed in AAManager on line N\n# Check: f != NULL\n# Message: "
         "textures/smaa_area.raw not found.\n"},
        {"textures/smaa_search.raw", false,
         "Runtime assertion failed in AAManager on line N\n# Check: f != NULL\n# Message: "
         "textures/smaa_search.raw not found.\n"},
        {"textures/smaa_area.raw", true,
         "Runtime assertion failed in AAManager on line N\n# Check: bytesRead == size\n# "
         "Message: textures/smaa_area.raw holds 1000 of its 179200 bytes: the file is damaged "
         "or cut short. Install it again from Lumo's data (textures/).\n"},
        {"textures/smaa_search.raw", true,
         "Runtime assertion failed in AAManager on line N\n# Check: bytesRead == size\n# "
         "Message: textures/smaa_search.raw holds 1000 of its 2178 bytes: the file is damaged "
         "or cut short. Install it again from Lumo's data (textures/).\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        TearDown();
        layOutData();
        if (c.cut) {
            std::filesystem::resize_file(c.file, 1000);
        } else {
            std::filesystem::remove(c.file);
        }
        EXPECT_EQ(failedStart(), c.report);
    }
}

// While it lives, this thread opens files with the rights of the user "nobody" (the file-system
// user id, which also drops root's file-access privileges), so that a root test run meets file
// permissions as everyone else does. The working directory is opened to that user meanwhile,
// for error.log.
class FileAccessAsNobody {
public:
    explicit FileAccessAsNobody(const std::filesystem::path& workingDirectory)
        : directory_(workingDirectory)
        , previousRights_(std::filesystem::status(workingDirectory).permissions()) {
        std::filesystem::permissions(directory_, std::filesystem::perms::all);
        ::setfsuid(kNobody);
    }
    ~FileAccessAsNobody() {
        ::setfsuid(0);
        std::filesystem::permissions(directory_, previousRights_);
    }
    FileAccessAsNobody(const FileAccessAsNobody&) = delete;
    FileAccessAsNobody& operator=(const FileAccessAsNobody&) = delete;

private:
    static constexpr uid_t kNobody = 65534;
    std::filesystem::path directory_;
    std::filesystem::perms previousRights_;
};

// A table that is there but cannot be opened or read is reported with the system's reason and
// what to do about it, not as missing nor as cut short.
TEST_F(AntiAliasingStartTest, AnUnreadableTableIsReportedWithItsCause) {
    start(decklink::bmdModeHD720p60, kWidth, kHeight, 60);
    if (IsSkipped()) {
        return;
    }
    struct Case {
        const char* file;
        bool directory; // false: the file without read permission
        std::string report;
    };
    const std::vector<Case> cases = {
        {"textures/smaa_area.raw", true,
         "Runtime assertion failed in AAManager on line N\n# Check: bytesRead == size\n# "
         "Message: textures/smaa_area.raw cannot be read: Is a directory. A directory stands in "
         "its place: replace it with the table file from Lumo's data (textures/).\n"},
        {"textures/smaa_search.raw", false,
         "Runtime assertion failed in AAManager on line N\n# Check: f != NULL\n# Message: "
         "textures/smaa_search.raw cannot be opened: Permission denied. Give the user running "
         "Lumo read access to it.\n"},
    };
    namespace fs = std::filesystem;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        fs::remove("error.log"); // a user without rights could not replace it
        fs::remove_all("textures");
        fs::copy(fs::path(LUMO_DATA_DIR) / "textures", "textures", fs::copy_options::recursive);
        std::optional<FileAccessAsNobody> nobody;
        if (c.directory) {
            fs::remove(c.file);
            fs::create_directory(c.file);
        } else {
            fs::permissions(c.file, fs::perms::none);
            if (::geteuid() == 0) {
                // Root reads the file all the same: check as an unprivileged user instead.
                nobody.emplace(scratch_->path());
            }
            const int fd = ::open(c.file, O_RDONLY);
            if (fd >= 0) {
                ::close(fd);
                GTEST_SKIP() << "a file without read permission can still be read here";
            }
        }
        ::testing::internal::CaptureStderr();
        EXPECT_THROW(AAManager manager(*presenter_), RTAssertException);
        ::testing::internal::GetCapturedStderr();
        nobody.reset();
        EXPECT_EQ(withoutLineNumber(slurp("error.log")), c.report);
    }
}

TEST_F(AntiAliasingStartTest, MissingImageLoadStoreStopsStartUpNamingIt) {
    start(decklink::bmdModeHD720p60, kWidth, kHeight, 60);
    if (IsSkipped()) {
        return;
    }
    const PFNGLBINDIMAGETEXTUREPROC saved = __glewBindImageTexture;
    __glewBindImageTexture = nullptr;
    ::testing::internal::CaptureStderr();
    EXPECT_THROW(AAManager manager(*presenter_), RTAssertException);
    ::testing::internal::GetCapturedStderr();
    __glewBindImageTexture = saved;
    EXPECT_THAT(slurp("error.log"), ::testing::HasSubstr("# Check: glBindImageTexture != NULL\n"
                                                         "# Message: glBindImageTexture is not "
                                                         "available"));
}

} // namespace
} // namespace lumo
