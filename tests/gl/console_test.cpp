// The console drawn over a known picture: the band and its shrinking, white message text, the
// statistics boxes where their corners say, the sliver of an empty text's box, the GL state
// left behind, and a statistics text rewritten on another thread while frames are drawn.
#include "base/Timer.h"
#include "fixtures/FontScratch.h"
#include "fixtures/GLTestContext.h"
#include "fixtures/ScratchDir.h"
#include "text/Console.h"
#include "text/Font.h"
#include "video/GLQuad.h"
#include "video/GLRenderTexture.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace lumo {
namespace {

using test::GLTestContext;
using test::ScratchDir;

// The console's area is kAreaWidth x kAreaHeight; the target is twice that, so one text unit
// is one pixel.
constexpr int kAreaWidth = 320;
constexpr int kAreaHeight = 240;
constexpr int kTargetWidth = 2 * kAreaWidth;
constexpr int kTargetHeight = 2 * kAreaHeight;

std::atomic<std::int64_t> gNowNanoseconds{0};
std::int64_t testNow() {
    return gNowNanoseconds.load();
}

// The known picture: no channel reaches 221, so any pure white pixel is text.
int background(int x, int y, int channel) {
    switch (channel) {
    case 0:
        return 20 + (x * 3) % 200;
    case 1:
        return 30 + (y * 5) % 180;
    default:
        return 60 + (x + 2 * y) % 120;
    }
}

struct Picture {
    std::vector<std::uint8_t> rgb; // rows top first
    int at(int x, int y, int channel) const {
        return rgb[(static_cast<std::size_t>(y) * kTargetWidth + x) * 3 + channel];
    }
    bool white(int x, int y) const {
        return at(x, y, 0) >= 254 && at(x, y, 1) >= 254 && at(x, y, 2) >= 254;
    }
    // Every channel within one code value of half the known picture.
    bool halved(int x, int y) const {
        for (int c = 0; c < 3; ++c) {
            if (std::abs(2 * at(x, y, c) - background(x, y, c)) > 2) {
                return false;
            }
        }
        return true;
    }
    bool untouched(int x, int y) const {
        for (int c = 0; c < 3; ++c) {
            if (at(x, y, c) != background(x, y, c)) {
                return false;
            }
        }
        return true;
    }
};

// A rectangle of pixels, [left, right) x [top, bottom), rows from the top.
struct Rect {
    int left;
    int top;
    int right;
    int bottom;
    bool contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
    Rect grown(int by) const { return {left - by, top - by, right + by, bottom + by}; }
};

// Pixel position of a panel point given in NDC before the panel's scale and translation.
double panelColumn(double ndcX) {
    return (0.8 * (ndcX - 0.25) + 1.0) / 2.0 * kTargetWidth;
}
double panelRow(double ndcY) {
    return (1.0 - 0.8 * ndcY) / 2.0 * kTargetHeight;
}

class ConsoleTest : public GLTestContext {
protected:
    void SetUp() override {
        GLTestContext::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        scratch_ = test::scratchWithFont();
        gNowNanoseconds = 1000000000000;
        Timer::setClockForTesting(testNow);
        console_ = std::make_unique<Console>();
        console_->areaWidth = kAreaWidth;
        console_->areaHeight = kAreaHeight;
        target_ = std::make_unique<GLRenderTexture>(kTargetWidth, kTargetHeight, GL_RGBA8, GL_RGBA,
                                                    GL_UNSIGNED_BYTE);
        std::vector<std::uint8_t> texels(static_cast<std::size_t>(kTargetWidth) * kTargetHeight *
                                         4);
        for (int y = 0; y < kTargetHeight; ++y) {
            for (int x = 0; x < kTargetWidth; ++x) {
                std::uint8_t* t = &texels[(static_cast<std::size_t>(y) * kTargetWidth + x) * 4];
                for (int c = 0; c < 3; ++c) {
                    t[c] = static_cast<std::uint8_t>(background(x, kTargetHeight - 1 - y, c));
                }
                t[3] = 255;
            }
        }
        picture_ = makeTexture(kTargetWidth, kTargetHeight, texels);
        glBindTexture(GL_TEXTURE_2D, 0);
    }

    void TearDown() override {
        if (window_ != nullptr) {
            unloadFont();
            glDeleteTextures(1, &picture_);
        }
        Timer::setClockForTesting(nullptr);
        target_.reset();
        console_.reset();
        scratch_.reset();
        GLTestContext::TearDown();
    }

    static void advanceMicroseconds(std::int64_t microseconds) {
        gNowNanoseconds += microseconds * 1000;
    }

    // One presented frame as the presenter makes it: the known picture into the target, the
    // console on top; then the target read back.
    Picture frame() {
        target_->bind();
        glBindTexture(GL_TEXTURE_2D, picture_);
        drawFullScreenQuad();
        console_->draw();
        const std::vector<std::uint8_t> bottomUp = target_->readRgbPixels();
        Picture p;
        p.rgb.resize(bottomUp.size());
        const std::size_t row = static_cast<std::size_t>(kTargetWidth) * 3;
        for (int y = 0; y < kTargetHeight; ++y) {
            std::copy_n(bottomUp.begin() +
                            static_cast<std::ptrdiff_t>((kTargetHeight - 1 - y) * row),
                        row, p.rgb.begin() + static_cast<std::ptrdiff_t>(y * row));
        }
        return p;
    }

    // The rows darkened to half in a column that no text reaches.
    static int bandRows(const Picture& p) {
        int rows = 0;
        while (rows < kTargetHeight && p.halved(kTargetWidth - 10, rows)) {
            ++rows;
        }
        for (int y = rows; y < kTargetHeight; ++y) {
            EXPECT_TRUE(p.untouched(kTargetWidth - 10, y)) << "row " << y << " below the band";
        }
        return rows;
    }

    std::unique_ptr<ScratchDir> scratch_;
    std::unique_ptr<Console> console_;
    std::unique_ptr<GLRenderTexture> target_;
    GLuint picture_ = 0;
};

TEST_F(ConsoleTest, WithNothingToShowDrawsNothingAndOnlyTogglesBlending) {
    for (int f = 0; f < 3; ++f) {
        const Picture p = frame();
        for (int y = 0; y < kTargetHeight; ++y) {
            for (int x = 0; x < kTargetWidth; ++x) {
                ASSERT_TRUE(p.untouched(x, y)) << "frame " << f << " at " << x << ", " << y;
            }
        }
    }
    EXPECT_FALSE(glIsEnabled(GL_BLEND));
    EXPECT_FALSE(fontLoaded()) << "no text was drawn, so the font is not loaded yet";
    GLint source = 0;
    glGetIntegerv(GL_BLEND_SRC, &source);
    EXPECT_EQ(source, GL_ONE) << "the blend function is untouched";
    EXPECT_EQ(drainGLErrors(), static_cast<GLenum>(GL_NO_ERROR));
}

// The band darkens what it covers to half and leaves the rest; the message is white on it.
// The band of a frame has the height worked out in the frame before.
TEST_F(ConsoleTest, TheBandHalvesThePictureUnderItAndTheMessageIsWhite) {
    console_->addMessage("Volume: 75%");
    const Picture first = frame();
    EXPECT_EQ(bandRows(first), 0) << "no band in the message's first frame";
    const Picture second = frame();
    EXPECT_EQ(bandRows(second), 61);

    // The message's line: from x = 25 to well past its last glyph, from a glyph height above
    // its baseline (46) to below its descenders.
    const TextExtent extent = drawText("Volume: 75%", 25.0f, 46.0f, true, kAreaWidth, kAreaHeight);
    const Rect line{25 - 4, 46 - 40,
                    static_cast<int>(std::lround((extent.maxLeft + 1.0) * kAreaWidth)) + 40,
                    46 + 14};
    int white = 0;
    for (int y = 0; y < kTargetHeight; ++y) {
        for (int x = 0; x < kTargetWidth; ++x) {
            if (line.contains(x, y)) {
                white += second.white(x, y) ? 1 : 0;
                for (int c = 0; c < 3; ++c) {
                    ASSERT_GE(2 * second.at(x, y, c), background(x, y, c) - 2)
                        << "text only brightens the band, at " << x << ", " << y;
                }
            } else if (y < 61) {
                ASSERT_TRUE(second.halved(x, y)) << x << ", " << y;
            } else {
                ASSERT_TRUE(second.untouched(x, y)) << x << ", " << y;
            }
        }
    }
    EXPECT_GT(white, 100) << "glyph pixels come out pure white";
    EXPECT_FALSE(glIsEnabled(GL_BLEND));
    EXPECT_EQ(drainGLErrors(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(ConsoleTest, AfterTheMessageExpiresTheBandShrinksAway) {
    console_->addMessage("Volume: 75%");
    frame();
    advanceMicroseconds(10000001);
    // Rows covered in each following frame: the band of the frame before, 61 x 0.6^k, covers
    // the rows whose centres lie above it.
    const std::vector<int> rows = {61, 37, 22, 13, 8, 5, 3, 2, 1, 1, 0, 0, 0, 0, 0, 0};
    for (std::size_t f = 0; f < rows.size(); ++f) {
        EXPECT_EQ(bandRows(frame()), rows[f]) << "frame " << f;
    }
    EXPECT_EQ(console_->bandHeight(), 0.0f);
    const Picture last = frame();
    for (int y = 0; y < kTargetHeight; ++y) {
        for (int x = 0; x < kTargetWidth; ++x) {
            ASSERT_TRUE(last.untouched(x, y)) << x << ", " << y;
        }
    }
}

// The box of a statistics text runs from 0.01 left of the text's left edge and 0.01 above
// 32 units over its baseline to 0.01 right of the last glyph's left edge and 0.02 below the
// lowest glyph's top, all in NDC, then scaled by 0.8 after a shift of -0.25.
TEST_F(ConsoleTest, AStatisticsBoxSitsWhereItsCornersSay) {
    const std::string text = "Frame processing time (CPU): \n  1.23 ms avg,   4.56 ms max";
    auto statistics = std::make_shared<StaticText>(25.0f, 440.0f);
    statistics->setText(text);
    console_->addStaticText(statistics);
    console_->showStatistics = true;
    const Picture p = frame();

    const TextExtent e = drawText(text.c_str(), 25.0f, 440.0f, true, kAreaWidth, kAreaHeight);
    const double left = 25.0 / kAreaWidth - 1.0 - 0.01;
    const double top = 1.0 - (440.0 - 32.0) / kAreaHeight + 0.01;
    const double right = e.maxLeft + 0.01;
    const double bottom = e.minTop - 0.02;
    const Rect box{static_cast<int>(std::lround(panelColumn(left))),
                   static_cast<int>(std::lround(panelRow(top))),
                   static_cast<int>(std::lround(panelColumn(right))),
                   static_cast<int>(std::lround(panelRow(bottom)))};
    ASSERT_GT(box.right - box.left, 100);
    ASSERT_GT(box.bottom - box.top, 30);
    const Rect inner = box.grown(-1);
    const Rect outer = box.grown(1);
    int halved = 0;
    int white = 0;
    int inside = 0;
    for (int y = 0; y < kTargetHeight; ++y) {
        for (int x = 0; x < kTargetWidth; ++x) {
            for (int c = 0; c < 3; ++c) {
                if (inner.contains(x, y)) {
                    // The box, with text brighter than it.
                    ASSERT_GE(2 * p.at(x, y, c), background(x, y, c) - 2) << x << ", " << y;
                } else if (!outer.contains(x, y)) {
                    // Untouched, or text: the box ends at the last glyph's left edge and at the
                    // top of the lowest glyph, so glyphs reach past its right and bottom edges.
                    ASSERT_GE(p.at(x, y, c), background(x, y, c)) << x << ", " << y;
                }
            }
            if (inner.contains(x, y)) {
                ++inside;
                halved += p.halved(x, y) ? 1 : 0;
                white += p.white(x, y) ? 1 : 0;
            }
        }
    }
    EXPECT_GT(halved, inside / 2) << "most of the box is the darkened picture";
    EXPECT_GT(white, 50) << "the text is drawn on the box in white";
    EXPECT_FALSE(glIsEnabled(GL_BLEND));
}

// An empty text measures (-100, 100), so its box reaches from its left edge out to NDC x
// -99.99 and up to NDC y 99.98: only a sliver at the picture's left edge, from the top down to
// the box's top corner, is inside the picture. This is also the very first text the font
// serves, so the box is drawn right after the font is loaded.
TEST_F(ConsoleTest, AnEmptyStatisticsTextLeavesASliverAtTheLeftEdge) {
    console_->addStaticText(std::make_shared<StaticText>(25.0f, 440.0f));
    console_->showStatistics = true;
    ASSERT_FALSE(fontLoaded());
    const Picture p = frame();
    ASSERT_TRUE(fontLoaded());

    const double right = panelColumn(25.0 / kAreaWidth - 1.0 - 0.01);          // about 17.4
    const double bottom = panelRow(1.0 - (440.0 - 32.0) / kAreaHeight + 0.01); // about 372.5
    ASSERT_NEAR(right, 17.44, 0.01);
    ASSERT_NEAR(bottom, 372.48, 0.01);
    for (int y = 0; y < kTargetHeight; ++y) {
        for (int x = 0; x < kTargetWidth; ++x) {
            if (x + 0.5 < right - 1 && y + 0.5 < bottom - 1) {
                ASSERT_TRUE(p.halved(x, y)) << x << ", " << y;
            } else if (x + 0.5 > right + 1 || y + 0.5 > bottom + 1) {
                ASSERT_TRUE(p.untouched(x, y)) << x << ", " << y;
            }
        }
    }
}

// What the console leaves for the rest of the frame: blending off, the matrices as they were,
// opaque white, texture 0 bound; and statistics texts drawn in the order they were registered
// (the second's box covers the first's text where they overlap).
TEST_F(ConsoleTest, DrawingWithStatisticsLeavesTheStateAsFound) {
    console_->addMessage("a message");
    for (const char* text : {"audio", "video"}) {
        auto s = std::make_shared<StaticText>(25.0f, 300.0f);
        s->setText(text);
        console_->addStaticText(s);
    }
    console_->toggleStatistics();
    EXPECT_TRUE(console_->showStatistics);
    frame();
    frame();
    EXPECT_FALSE(glIsEnabled(GL_BLEND));
    GLint depth = 0;
    glGetIntegerv(GL_MODELVIEW_STACK_DEPTH, &depth);
    EXPECT_EQ(depth, 1);
    std::array<GLfloat, 16> modelview{};
    glGetFloatv(GL_MODELVIEW_MATRIX, modelview.data());
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(modelview[i], i % 5 == 0 ? 1.0f : 0.0f) << i;
    }
    std::array<GLfloat, 4> colour{};
    glGetFloatv(GL_CURRENT_COLOR, colour.data());
    EXPECT_EQ(colour, (std::array<GLfloat, 4>{1, 1, 1, 1}));
    GLint texture = -1;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &texture);
    EXPECT_EQ(texture, 0);
    EXPECT_EQ(drainGLErrors(), static_cast<GLenum>(GL_NO_ERROR));
    console_->toggleStatistics();
    EXPECT_FALSE(console_->showStatistics);
}

// The audio statistics are rewritten on the capture thread while the main thread draws them.
// Every frame shows a box of the text's height whatever the writer is doing (the ThreadSanitizer
// build checks the hand-over itself).
TEST_F(ConsoleTest, AStatisticsTextRewrittenOnAnotherThreadWhileFramesAreDrawn) {
    auto statistics = std::make_shared<StaticText>(25.0f, 300.0f);
    statistics->setText("Audio buffer: 0 ms");
    console_->addStaticText(statistics);
    console_->showStatistics = true;
    // Stopped and joined however the test ends.
    std::jthread writer([&](std::stop_token stop) {
        for (int i = 0; !stop.stop_requested(); ++i) {
            statistics->setText(i % 2 == 0 ? "Audio buffer: 12 ms\n  in 4 packets"
                                           : "Audio buffer: 3 ms");
        }
    });
    const int boxRow = static_cast<int>(panelRow(1.0 - (300.0 - 32.0 + 10.0) / kAreaHeight));
    for (int f = 0; f < 40; ++f) {
        const Picture p = frame();
        ASSERT_TRUE(p.halved(static_cast<int>(panelColumn(25.0 / kAreaWidth - 1.0)) - 2, boxRow))
            << "frame " << f;
    }
    writer.request_stop();
    writer.join();
    EXPECT_EQ(drainGLErrors(), static_cast<GLenum>(GL_NO_ERROR));
}

} // namespace
} // namespace lumo
