// The image-processing filters on small synthetic frames, read back from the output target;
// the sizes of the reduction levels; the settings and their messages.
#include "base/RTAssert.h"
#include "fixtures/CapturedOutput.h"
#include "fixtures/PictureFixture.h"
#include "text/Console.h"
#include "video/GLPassRunner.h"
#include "video/IPManager.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

namespace lumo {
namespace {

using test::Picture;
using test::PictureTest;

// Small pictures go through an IPManager, and the texture it hands back is read into memory and
// compared with the input or with values worked out on the CPU. A pixel test first calls
// makeFrame, which builds the manager and two targets of one size; run then sets the filters,
// uploads, applies and reads back. The manager keeps its gamma, contrast and filters between runs,
// so later steps of a test start from what earlier ones left. The last two tests read no pixels:
// they check level sizes, and settings through the console and standard output.
constexpr int kLocalContrast = IPManager::FilterLocalContrast;
constexpr int kGamma = IPManager::FilterGamma;

class ImageProcessingTest : public PictureTest {
protected:
    // May be called again within a test, as the levels test does: the new manager replaces the old
    // one, and its settings start from their defaults again.
    void makeFrame(int width, int height) {
        manager_ = std::make_unique<IPManager>(passes_, width, height, header(width, height));
        input_ = target(width, height);
        output_ = target(width, height);
    }

    // picture through the manager with exactly `filters` on.
    Picture run(const Picture& picture, int filters) {
        // toggleFilter can only flip a bit, so a bit is touched only where it differs from the
        // wanted state. Going from local contrast alone to gamma alone flips both; asking for the
        // same filters twice flips none.
        for (const int bit : {kLocalContrast, kGamma}) {
            if ((manager_->filters() & bit) != (filters & bit)) {
                manager_->toggleFilter(bit);
            }
        }
        upload(*input_, picture);
        // A known viewport before apply, so that the check below can tell whether apply puts it
        // back after its passes.
        glViewport(0, 0, kWindowSize, kWindowSize);
        // The result is a reference to one of the two targets, not a copy, so its pixels have to
        // be read before the next run uploads over them.
        const GLRenderTexture& result = manager_->apply(*input_, *output_);
        EXPECT_EQ(&result, filters == 0 ? input_.get() : output_.get())
            << "with no filter the input is handed on, else the output holds the result";
        // These three hold after each run, with or without filters: apply leaves no program bound,
        // unit 0 active and the caller's viewport in place for whatever draws next.
        EXPECT_EQ(integer(GL_CURRENT_PROGRAM), 0);
        EXPECT_EQ(integer(GL_ACTIVE_TEXTURE), GL_TEXTURE0);
        EXPECT_EQ(viewport(), (std::vector<GLint>{0, 0, kWindowSize, kWindowSize}));
        return contents(result);
    }

    // With no message yet the text is empty, so a missing message shows up as a failed comparison;
    // back() on an empty list would be undefined.
    static std::string lastMessage() {
        const auto& messages = Console::instance().allMessages();
        return messages.empty() ? std::string() : messages.back().text;
    }

    // The members' destructors run only after TearDown has returned, too late for GL objects,
    // hence the resets before the base class has its turn.
    void TearDown() override {
        manager_.reset(); // while the context lives
        input_.reset();
        output_.reset();
        PictureTest::TearDown();
    }

    // Declared before manager_, which is built with it: members are destroyed in reverse order, so
    // the runner outlives the manager.
    GLPassRunner passes_{nullptr};
    std::unique_ptr<IPManager> manager_;
    std::unique_ptr<GLRenderTexture> input_;
    std::unique_ptr<GLRenderTexture> output_;
};

TEST_F(ImageProcessingTest, WithNoFilterTheInputIsHandedOnUnchanged) {
    makeFrame(37, 23);
    const Picture noise = Picture::noise(37, 23, 3);
    // Exact equality, where the filter tests allow a difference of 1: no pass runs, so nothing is
    // rounded.
    EXPECT_EQ(run(noise, 0).rgba, noise.rgba);
    EXPECT_EQ(drainGLErrors(), static_cast<GLenum>(GL_NO_ERROR));
}

// out = in^(1 / gamma): 1.0 is the identity, a gamma above 1 lifts the mid-tones, below 1
// lowers them; black and white stay.
TEST_F(ImageProcessingTest, GammaFollowsItsFormula) {
    makeFrame(8, 8);
    // adjustGamma adds to the current value, which starts at 1.05, so this lands on 1.0 and the
    // exponent becomes 1.
    manager_->adjustGamma(-0.05f);
    ASSERT_NEAR(manager_->gamma(), 1.0f, 1e-6f);
    const Picture noise = Picture::noise(8, 8, 5);
    EXPECT_LE(run(noise, kGamma).maxDifference(noise), 1);

    const Picture greys = Picture::make(8, 8, [](int x, int, int) {
        const int levels[] = {0, 32, 128, 224, 255};
        return levels[x % 5];
    });
    for (const float gamma : {2.2f, 0.5f}) {
        // The argument is a difference, so the wanted gamma less the present one: the second round
        // goes from 2.2 to 0.5 by -1.7.
        manager_->adjustGamma(gamma - manager_->gamma());
        ASSERT_NEAR(manager_->gamma(), gamma, 1e-6f);
        const Picture out = run(greys, kGamma);
        for (int x = 0; x < 5; ++x) {
            const double in = greys.at(x, 0, 0);
            // Grey 128 becomes about 186 under gamma 2.2 and about 64 under 0.5, while 0 and 255
            // map to themselves.
            const double want = 255.0 * std::pow(in / 255.0, 1.0 / gamma);
            for (int c = 0; c < 3; ++c) {
                EXPECT_NEAR(out.at(x, 3, c), want, 1.0) << "gamma " << gamma << ", grey " << in;
            }
        }
        EXPECT_TRUE(gamma > 1 ? out.at(2, 0, 0) > 128 : out.at(2, 0, 0) < 128)
            << "mid-grey under gamma " << gamma;
    }
}

// Local contrast leaves a flat picture alone; next to an edge it pushes each side away from
// the other (by contrastIncrease times the difference from the surroundings), and a negative
// contrastIncrease pulls them together.
TEST_F(ImageProcessingTest, LocalContrastRaisesTheContrastAroundAnEdgeAndLeavesFlatAreas) {
    // Both sizes divide by 32, so five halvings leave no remainder (down to 4 x 2) and the edge at
    // x = 64 falls between two texels on each level.
    makeFrame(128, 64);
    const Picture flat = Picture::flat(128, 64, 90, 140, 40);
    EXPECT_LE(run(flat, kLocalContrast).maxDifference(flat), 1);

    const Picture edge = Picture::make(128, 64, [](int x, int, int) { return x < 64 ? 96 : 160; });
    // The edge lies between columns 63 and 64, so 61 and 66 are equally far from it, with two
    // columns between each of them and the edge.
    auto across = [&](const Picture& out) { // the step at mid-height, just beside the edge
        return static_cast<int>(out.at(66, 32, 1)) - static_cast<int>(out.at(61, 32, 1));
    };
    const Picture raised = run(edge, kLocalContrast);
    // The expected shift is 0.15 * 32 = 4.8, to about 91 and 165, so a margin of 3 proves a real
    // change without demanding the exact value.
    EXPECT_LT(raised.at(61, 32, 1), 96 - 3) << "the dark side darkens";
    EXPECT_GT(raised.at(66, 32, 1), 160 + 3) << "the bright side brightens";
    // contrastIncrease 0.15 against surroundings about halfway: about 0.15 * 32 on each side.
    EXPECT_NEAR(across(raised), 64 + 2 * 0.15 * 32, 4);
    // Far from the edge the surroundings are the area itself.
    EXPECT_NEAR(raised.at(2, 32, 1), 96, 2);
    EXPECT_NEAR(raised.at(125, 32, 1), 160, 2);
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(raised.at(61, 32, c), raised.at(61, 32, 1)) << "a grey stays grey";
    }

    // From 0.15 to -0.15: each side now moves about 4.8 towards the other, for a step near 54,
    // well under the bound of 60.
    manager_->adjustLocalContrast(-0.3f);
    EXPECT_LT(across(run(edge, kLocalContrast)), 64 - 4);
    EXPECT_EQ(drainGLErrors(), static_cast<GLenum>(GL_NO_ERROR));
}

// With both filters the output is the gamma of the local-contrast result, though the gamma
// pass cannot read the target the first pass would have written.
TEST_F(ImageProcessingTest, BothFiltersGiveGammaOfTheLocalContrastResult) {
    makeFrame(96, 64);
    manager_->adjustGamma(1.0f); // 2.05: far from the identity
    const Picture picture = Picture::make(96, 64, [](int x, int y, int c) {
        // Tiles of 12 x 16 pixels. The two kinds differ by 140 in channel 0 and by 70 in channel
        // 1, but both are 140 in channel 2, so the channels meet edges of different heights.
        return (x / 12 + y / 16) % 2 == 0 ? 60 + 40 * c : 200 - 30 * c;
    });
    const Picture contrasted = run(picture, kLocalContrast);
    // The reference for the chain: the first result is read back and uploaded as a fresh input, so
    // each filter runs alone. That extra trip can round differently, hence the tolerance of 1
    // below.
    const Picture thenGamma = run(contrasted, kGamma);
    const Picture both = run(picture, kLocalContrast | kGamma);
    EXPECT_LE(both.maxDifference(thenGamma), 1);
    // Without these two lower bounds the comparison above would also pass if neither filter did
    // anything.
    EXPECT_GT(both.maxDifference(contrasted), 20) << "gamma ran";
    EXPECT_GT(contrasted.maxDifference(picture), 5) << "local contrast ran";
}

TEST_F(ImageProcessingTest, LevelsHalveTheFrameFiveTimesRoundingDown) {
    struct Case {
        int width;
        int height;
        std::vector<std::pair<int, int>> levels;
    };
    // Each level is half the one before, rounded down: 1080 gives 540, 270, 135, then 67 and 33.
    // The three sizes meet their first odd number at different levels.
    const Case cases[] = {
        {1920, 1080, {{960, 540}, {480, 270}, {240, 135}, {120, 67}, {60, 33}}},
        {1280, 720, {{640, 360}, {320, 180}, {160, 90}, {80, 45}, {40, 22}}},
        {720, 486, {{360, 243}, {180, 121}, {90, 60}, {45, 30}, {22, 15}}},
    };
    for (const Case& c : cases) {
        makeFrame(c.width, c.height);
        // Level 0 is already half the frame. Each row of the table needs kLevelCount pairs, or the
        // index runs past its end.
        for (int i = 0; i < IPManager::kLevelCount; ++i) {
            EXPECT_EQ(std::make_pair(manager_->level(i).width(), manager_->level(i).height()),
                      c.levels[static_cast<std::size_t>(i)])
                << c.width << " x " << c.height << ", level " << i;
        }
    }
}

TEST_F(ImageProcessingTest, SettingsReportTheirValuesAndKeepTheirBounds) {
    makeFrame(8, 8);
    struct Case {
        const char* operation; // "toggle", "gamma" or "contrast"
        float argument;
        const char* message;
    };
    // The order matters, as each row starts from the state the last one left. Gamma is clamped to
    // 0.10 and 10.00: 1.05 - 2 stops at 0.10, and an infinite step stops at 10.00. The contrast
    // has no such limits and simply adds up: 0.15, 0.05, -0.05, -1.05, 248.95.
    const Case cases[] = {
        {"toggle", 2, "Active image processing filters: Local Contrast Enhancement"},
        {"toggle", 4,
         "Active image processing filters: Local Contrast Enhancement, Gamma Correction"},
        {"toggle", 2, "Active image processing filters: Gamma Correction"},
        {"toggle", 4, "Active image processing filters: None"},
        {"gamma", -2.0f, "Adjusted gamma correction to: 0.10"},
        {"gamma", -0.05f, "Adjusted gamma correction to: 0.10"},
        {"gamma", 100.0f, "Adjusted gamma correction to: 10.00"},
        {"gamma", -0.5f, "Adjusted gamma correction to: 9.50"},
        {"gamma", std::numeric_limits<float>::infinity(), "Adjusted gamma correction to: 10.00"},
        {"contrast", -0.1f, "Adjusted local contrast enhancement to: 0.05"},
        {"contrast", -0.1f, "Adjusted local contrast enhancement to: -0.05"},
        {"contrast", -1.0f, "Adjusted local contrast enhancement to: -1.05"},
        {"contrast", 250.0f, "Adjusted local contrast enhancement to: 248.95"},
    };
    for (const Case& c : cases) {
        const std::string operation = c.operation;
        if (operation == "toggle") {
            manager_->toggleFilter(static_cast<int>(c.argument));
        } else if (operation == "gamma") {
            manager_->adjustGamma(c.argument);
        } else {
            manager_->adjustLocalContrast(c.argument);
        }
        EXPECT_EQ(lastMessage(), c.message) << operation << " " << c.argument;
    }
    EXPECT_EQ(manager_->filters(), 0);
    EXPECT_FLOAT_EQ(manager_->gamma(), 10.0f);

    // Values no later adjustment could recover from are refused: a warning, nothing changed.
    const std::size_t messages = Console::instance().allMessages().size();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(test::stdoutOf([&] { manager_->adjustGamma(nan); }),
              "Warning: Ignored gamma adjustment: nan is not a usable number (the gamma would "
              "not be a number).\n");
    // Infinities are refused here although gamma accepts them: with no clamp to bring it back, an
    // infinite contrast would stay infinite under any finite adjustment.
    for (const float delta : {nan, inf, -inf}) {
        EXPECT_NE(test::stdoutOf([&] {
                      manager_->adjustLocalContrast(delta);
                  }).find("Warning: Ignored local contrast adjustment: "),
                  std::string::npos)
            << delta;
    }
    // The refusals went to standard output alone; the console gained no line.
    EXPECT_EQ(Console::instance().allMessages().size(), messages);
    EXPECT_FLOAT_EQ(manager_->gamma(), 10.0f);
    EXPECT_FLOAT_EQ(manager_->contrastIncrease(), 248.95f);
}

} // namespace
} // namespace lumo
