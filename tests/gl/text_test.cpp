// drawText and the font: where glyphs land, what draws nothing, what measuring leaves alone,
// pictures against a reference composed from the dependency's own bake, and font files that
// must not be used.
#include "fixtures/FontScratch.h"
#include "fixtures/GLTestContext.h"
#include "fixtures/ScratchDir.h"
#include "text/Console.h"
#include "text/Font.h"
#include "video/GLQuad.h"
#include "video/GLRenderTexture.h"

#include <array>
#include <cmath>
#include <filesystem>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>
#include <stb/stb_truetype.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace lumo {
namespace {

using test::GLTestContext;
using test::ScratchDir;
using test::slurp;
using test::writeBytes;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// A drawing area of kAreaWidth x kAreaHeight pixels shown in a viewport twice its size, so that
// one text unit is one pixel of the target and the atlas is drawn at 1:1.
constexpr int kAreaWidth = 160;
constexpr int kAreaHeight = 64;
constexpr int kTargetWidth = 2 * kAreaWidth;
constexpr int kTargetHeight = 2 * kAreaHeight;

// The same bake as the font code's, made here from the same file: the reference for where
// glyphs go and what their pixels hold.
struct ReferenceFont {
    std::vector<unsigned char> atlas = std::vector<unsigned char>(512 * 512);
    std::array<stbtt_bakedchar, 96> baked{};

    ReferenceFont() {
        const std::string file = slurp(LUMO_FONT_FILE);
        stbtt_BakeFontBitmap(reinterpret_cast<const unsigned char*>(file.data()), 0, 44.0f,
                             atlas.data(), 512, 512, 32, 96, baked.data());
    }
};
const ReferenceFont& referenceFont() {
    static const ReferenceFont font;
    return font;
}

// An RGB picture, rows top first.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<int> rgb;

    int& at(int x, int y, int channel) {
        return rgb[(static_cast<std::size_t>(y) * width + x) * 3 + channel];
    }
    int at(int x, int y, int channel) const {
        return rgb[(static_cast<std::size_t>(y) * width + x) * 3 + channel];
    }
};

// The known picture under the text: every pixel different, every channel away from 0 and 255.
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

Picture backgroundPicture(int width, int height) {
    Picture picture{width, height, std::vector<int>(static_cast<std::size_t>(width) * height * 3)};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < 3; ++c) {
                picture.at(x, y, c) = background(x, y, c);
            }
        }
    }
    return picture;
}

// The reference for a string drawn in white at 1:1: each glyph's atlas rectangle blended over
// the picture at its rounded corner (source alpha over), the pen moving as the font code's
// contract says.
void composeText(Picture& picture, const std::string& text, float x, float y) {
    const ReferenceFont& font = referenceFont();
    float penX = x;
    float penY = y;
    for (char byte : text) {
        const auto c = static_cast<signed char>(byte);
        if (c >= 32) {
            const stbtt_bakedchar& e = font.baked[c - 32];
            const int left = static_cast<int>(std::floor((penX + e.xoff) + 0.5f));
            const int top = static_cast<int>(std::floor((penY + e.yoff) + 0.5f));
            for (int row = 0; row < e.y1 - e.y0; ++row) {
                for (int column = 0; column < e.x1 - e.x0; ++column) {
                    const int px = left + column;
                    const int py = top + row;
                    if (px < 0 || py < 0 || px >= picture.width || py >= picture.height) {
                        continue;
                    }
                    const double alpha = font.atlas[(e.y0 + row) * 512 + e.x0 + column] / 255.0;
                    for (int ch = 0; ch < 3; ++ch) {
                        int& value = picture.at(px, py, ch);
                        value = static_cast<int>(std::lround(alpha * 255 + (1 - alpha) * value));
                    }
                }
            }
            penX += e.xadvance;
        }
        if (c == '\n') {
            penX = x;
            penY += 38.0f;
        }
    }
}

// Atlas coverage of 255 somewhere under the glyphs of `text` drawn at (x, y): where the
// picture must be pure white.
std::vector<std::pair<int, int>> fullCoveragePixels(const std::string& text, float x, float y) {
    Picture coverage{kTargetWidth, kTargetHeight,
                     std::vector<int>(static_cast<std::size_t>(kTargetWidth) * kTargetHeight * 3)};
    composeText(coverage, text, x, y);
    std::vector<std::pair<int, int>> pixels;
    for (int py = 0; py < coverage.height; ++py) {
        for (int px = 0; px < coverage.width; ++px) {
            if (coverage.at(px, py, 0) == 255) {
                pixels.emplace_back(px, py);
            }
        }
    }
    return pixels;
}

class TextTest : public GLTestContext {
protected:
    void SetUp() override {
        GLTestContext::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        scratch_ = test::scratchWithFont();
        Console::instance().areaWidth = kAreaWidth;
        Console::instance().areaHeight = kAreaHeight;
        target_ = std::make_unique<GLRenderTexture>(kTargetWidth, kTargetHeight, GL_RGBA8, GL_RGBA,
                                                    GL_UNSIGNED_BYTE);
        glBindTexture(GL_TEXTURE_2D, 0);
    }

    void TearDown() override {
        if (window_ != nullptr) {
            unloadFont(); // while this context is current: the next test has a new one
        }
        target_.reset();
        scratch_.reset();
        GLTestContext::TearDown();
    }

    // Target bound, filled with the known picture at 1:1, texture 0 bound, blending as the
    // console has it while it draws text.
    void drawBackground() {
        target_->bind();
        std::vector<std::uint8_t> texels(static_cast<std::size_t>(kTargetWidth) * kTargetHeight *
                                         4);
        for (int y = 0; y < kTargetHeight; ++y) {
            for (int x = 0; x < kTargetWidth; ++x) {
                // Bottom row first: row y of the texture is row (height - 1 - y) from the top.
                for (int c = 0; c < 3; ++c) {
                    texels[(static_cast<std::size_t>(y) * kTargetWidth + x) * 4 + c] =
                        static_cast<std::uint8_t>(background(x, kTargetHeight - 1 - y, c));
                }
                texels[(static_cast<std::size_t>(y) * kTargetWidth + x) * 4 + 3] = 255;
            }
        }
        const GLuint texture = makeTexture(kTargetWidth, kTargetHeight, texels);
        drawFullScreenQuad();
        glBindTexture(GL_TEXTURE_2D, 0);
        glDeleteTextures(1, &texture);
        target_->bind();
    }

    Picture readPicture() {
        const std::vector<std::uint8_t> bytes = target_->readRgbPixels();
        Picture picture{
            kTargetWidth, kTargetHeight,
            std::vector<int>(static_cast<std::size_t>(kTargetWidth) * kTargetHeight * 3)};
        for (int y = 0; y < kTargetHeight; ++y) {
            for (int x = 0; x < kTargetWidth; ++x) {
                for (int c = 0; c < 3; ++c) {
                    picture.at(x, y, c) =
                        bytes[(static_cast<std::size_t>(kTargetHeight - 1 - y) * kTargetWidth + x) *
                                  3 +
                              c];
                }
            }
        }
        return picture;
    }

    // Draws `text` at (x, y) over the known picture with blending on and reads it back.
    Picture drawOverBackground(const std::string& text, float x, float y,
                               TextExtent* extent = nullptr) {
        drawBackground();
        glEnable(GL_BLEND);
        const TextExtent drawn = drawText(text.c_str(), x, y, false);
        glDisable(GL_BLEND);
        if (extent != nullptr) {
            *extent = drawn;
        }
        return readPicture();
    }

    std::unique_ptr<ScratchDir> scratch_;
    std::unique_ptr<GLRenderTexture> target_;
};

struct Difference {
    int largest = 0;
    int pixelsOverOne = 0;
};
Difference compare(const Picture& actual, const Picture& expected) {
    Difference d;
    for (int y = 0; y < actual.height; ++y) {
        for (int x = 0; x < actual.width; ++x) {
            int pixel = 0;
            for (int c = 0; c < 3; ++c) {
                pixel = std::max(pixel, std::abs(actual.at(x, y, c) - expected.at(x, y, c)));
            }
            d.largest = std::max(d.largest, pixel);
            d.pixelsOverOne += pixel > 1 ? 1 : 0;
        }
    }
    return d;
}

// A text unit recovered from an NDC x or y of the test's area.
long unitX(float ndc) {
    return std::lround((ndc + 1.0f) * kAreaWidth);
}
long unitY(float ndc) {
    return std::lround((1.0f - ndc) * kAreaHeight);
}

TextExtent combined(const std::vector<TextExtent>& parts) {
    TextExtent all;
    for (const TextExtent& e : parts) {
        all.maxLeft = std::max(all.maxLeft, e.maxLeft);
        all.minTop = std::min(all.minTop, e.minTop);
    }
    return all;
}

// --- Measuring ---------------------------------------------------------------------------------

// Each string measures as the pieces it must be made of: a line feed returns the pen to the
// starting x 38 units lower; bytes outside 32..127 draw nothing and leave the pen where it was.
TEST_F(TextTest, StringsMeasureAsTheirPieces) {
    struct Piece {
        std::string text;
        float dy;
    };
    struct Case {
        const char* name;
        std::string text;
        std::vector<Piece> pieces;
    };
    const std::vector<Case> cases = {
        {"line feed", "A\nB", {{"A", 0}, {"B", 38}}},
        {"two line feeds", "AB\nC\nDE", {{"AB", 0}, {"C", 38}, {"DE", 76}}},
        {"empty line", "A\n\nB", {{"A", 0}, {"B", 76}}},
        {"tab does not advance", "A\tB", {{"AB", 0}}},
        {"control characters",
         "A\x01\r\x1b\x1f"
         "B",
         {{"AB", 0}}},
        {"bytes 128 and 255",
         "A\x80\xff"
         "B",
         {{"AB", 0}}},
        {"UTF-8 sequence",
         "A\xc3\xa9"
         "B",
         {{"AB", 0}}},
        {"skipped byte before a line feed", "A\x80\nB", {{"A", 0}, {"B", 38}}},
    };
    const float x = 30.0f;
    const float y = 50.0f;
    for (const Case& c : cases) {
        std::vector<TextExtent> parts;
        for (const Piece& p : c.pieces) {
            parts.push_back(drawText(p.text.c_str(), x, y + p.dy, true));
        }
        const TextExtent expected = combined(parts);
        const TextExtent measured = drawText(c.text.c_str(), x, y, true);
        EXPECT_EQ(unitX(measured.maxLeft), unitX(expected.maxLeft)) << c.name;
        EXPECT_EQ(unitY(measured.minTop), unitY(expected.minTop)) << c.name;
        EXPECT_FLOAT_EQ(measured.maxLeft, expected.maxLeft) << c.name;
        EXPECT_FLOAT_EQ(measured.minTop, expected.minTop) << c.name;
    }
}

TEST_F(TextTest, StringsWithoutGlyphsHaveTheEmptyExtentAndDrawNothing) {
    const std::vector<std::string> texts = {"",     "\n\n",         "\t\r\x1b",
                                            "\x80", "\xff\xc3\xa9", "\x01\n\x80"};
    for (const std::string& text : texts) {
        const TextExtent measured = drawText(text.c_str(), 30.0f, 50.0f, true);
        EXPECT_EQ(measured.maxLeft, -100.0f) << testing::PrintToString(text);
        EXPECT_EQ(measured.minTop, 100.0f) << testing::PrintToString(text);
        TextExtent drawn;
        const Picture picture = drawOverBackground(text, 30.0f, 50.0f, &drawn);
        EXPECT_EQ(drawn.maxLeft, -100.0f) << testing::PrintToString(text);
        EXPECT_EQ(drawn.minTop, 100.0f) << testing::PrintToString(text);
        EXPECT_EQ(compare(picture, backgroundPicture(kTargetWidth, kTargetHeight)).largest, 0)
            << testing::PrintToString(text);
    }
}

// A glyph's corner is floor(pen + offset + 0.5): halfway between two units goes to the higher
// one, and negative positions round down, not towards zero. The glyph offsets of the bake are
// whole units, so the shift follows the pen position alone.
TEST_F(TextTest, GlyphCornersRoundHalfUp) {
    struct Case {
        float x;
        float y;
        long dxUnits; // from the corner at pen (0, 40)
        long dyUnits;
    };
    const std::vector<Case> cases = {
        {0.0f, 40.0f, 0, 0},     {20.0f, 40.0f, 20, 0},  {20.49f, 40.0f, 20, 0},
        {20.5f, 40.0f, 21, 0},   {20.51f, 40.0f, 21, 0}, {19.5f, 40.0f, 20, 0},
        {19.49f, 40.0f, 19, 0},  {-3.5f, 40.0f, -3, 0},  {-3.51f, 40.0f, -4, 0},
        {-0.7f, 40.0f, -1, 0},   {0.0f, 40.5f, 0, 1},    {0.0f, 40.49f, 0, 0},
        {0.0f, 39.5f, 0, 0},     {0.0f, 39.49f, 0, -1},  {0.0f, -20.5f, 0, -60},
        {0.0f, -20.51f, 0, -61},
    };
    for (const char* glyph : {"A", "B", "g"}) {
        const TextExtent origin = drawText(glyph, 0.0f, 40.0f, true);
        for (const Case& c : cases) {
            const TextExtent e = drawText(glyph, c.x, c.y, true);
            EXPECT_EQ(unitX(e.maxLeft) - unitX(origin.maxLeft), c.dxUnits)
                << glyph << " at x " << c.x;
            EXPECT_EQ(unitY(e.minTop) - unitY(origin.minTop), c.dyUnits)
                << glyph << " at y " << c.y;
        }
    }
}

// The extent is the left edge of the rightmost glyph and the top of the lowest one, in NDC of
// the console's area, and follows the area when it changes.
TEST_F(TextTest, ExtentIsInNdcOfTheConsoleArea) {
    const stbtt_bakedchar& a = referenceFont().baked['A' - 32];
    const stbtt_bakedchar& b = referenceFont().baked['B' - 32];
    struct Case {
        int width;
        int height;
    };
    for (const Case& c : std::vector<Case>{{160, 64}, {1280, 720}, {33, 17}}) {
        Console::instance().areaWidth = c.width;
        Console::instance().areaHeight = c.height;
        const TextExtent e = drawText("AB\nA", 10.0f, 50.0f, true);
        const float bLeft = std::floor(10.0f + a.xadvance + b.xoff + 0.5f);
        const float lowestTop = std::floor(50.0f + 38.0f + a.yoff + 0.5f);
        EXPECT_FLOAT_EQ(e.maxLeft, bLeft * (1.0f / c.width) - 1.0f) << c.width;
        EXPECT_FLOAT_EQ(e.minTop, 1.0f - lowestTop * (1.0f / c.height)) << c.height;
    }
}

// --- Drawing -----------------------------------------------------------------------------------

// Tolerance of the picture comparisons: blending and 8-bit rounding may differ by one code
// value anywhere; more than that only at very few pixels, never by more than 3.
constexpr int kLargestDifference = 3;
constexpr int kPixelsOverOneAllowed = 8;

TEST_F(TextTest, DrawnTextMatchesTheAtlasOverAKnownPicture) {
    struct Case {
        const char* name;
        std::string text;
        float x;
        float y;
    };
    const std::vector<Case> cases = {
        {"a line", "Lumo 75%", 10.0f, 50.0f},
        {"last printable characters", "{|}~ Qj", 10.0f, 50.0f},
        {"line feed", "A\nB", 30.0f, 40.0f},
        {"skipped bytes", "x\x80\t\x01y", 10.0f, 50.0f},
        {"character 127", "\x7f", 40.0f, 50.0f},
        {"fractional pen", "WAVE", 7.25f, 60.75f},
    };
    for (const Case& c : cases) {
        TextExtent extent;
        const Picture picture = drawOverBackground(c.text, c.x, c.y, &extent);
        Picture expected = backgroundPicture(kTargetWidth, kTargetHeight);
        composeText(expected, c.text, c.x, c.y);
        const Difference d = compare(picture, expected);
        EXPECT_LE(d.largest, kLargestDifference) << c.name;
        EXPECT_LE(d.pixelsOverOne, kPixelsOverOneAllowed) << c.name;
        EXPECT_GT(compare(picture, backgroundPicture(kTargetWidth, kTargetHeight)).largest, 100)
            << c.name << ": nothing was drawn";

        const auto white = fullCoveragePixels(c.text, c.x, c.y);
        EXPECT_FALSE(white.empty()) << c.name;
        for (const auto& [px, py] : white) {
            for (int ch = 0; ch < 3; ++ch) {
                ASSERT_GE(picture.at(px, py, ch), 254) << c.name << " at " << px << ", " << py;
            }
        }
        EXPECT_EQ(drainGLErrors(), static_cast<GLenum>(GL_NO_ERROR)) << c.name;
    }
    GLint bound = -1;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    EXPECT_EQ(bound, 0) << "drawing leaves texture 0 bound";
}

// --- GL state ---------------------------------------------------------------------------------

struct GLState {
    GLint texture = 0;
    GLint blendSource = 0;
    GLint blendDestination = 0;
    GLboolean blend = GL_FALSE;
    std::array<GLfloat, 4> colour{};
    std::array<GLfloat, 16> modelview{};
    std::array<GLfloat, 16> projection{};
    GLint activeTexture = 0;

    static GLState read() {
        GLState s;
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &s.texture);
        glGetIntegerv(GL_BLEND_SRC, &s.blendSource);
        glGetIntegerv(GL_BLEND_DST, &s.blendDestination);
        s.blend = glIsEnabled(GL_BLEND);
        glGetFloatv(GL_CURRENT_COLOR, s.colour.data());
        glGetFloatv(GL_MODELVIEW_MATRIX, s.modelview.data());
        glGetFloatv(GL_PROJECTION_MATRIX, s.projection.data());
        glGetIntegerv(GL_ACTIVE_TEXTURE, &s.activeTexture);
        return s;
    }
    bool operator==(const GLState&) const = default;
};

TEST_F(TextTest, MeasuringChangesNoGLStateApartFromTheFirstLoad) {
    drawBackground();
    const Picture before = readPicture();
    target_->bind();
    const GLState initial = GLState::read();
    ASSERT_FALSE(fontLoaded());

    drawText("first", 10.0f, 50.0f, true);
    ASSERT_TRUE(fontLoaded());
    GLState afterLoad = GLState::read();
    EXPECT_NE(afterLoad.texture, 0) << "the first load leaves the atlas bound";
    EXPECT_EQ(afterLoad.blendSource, GL_SRC_ALPHA);
    EXPECT_EQ(afterLoad.blendDestination, GL_ONE_MINUS_SRC_ALPHA);
    afterLoad.texture = initial.texture;
    afterLoad.blendSource = initial.blendSource;
    afterLoad.blendDestination = initial.blendDestination;
    EXPECT_TRUE(afterLoad == initial) << "the load changed more than the binding and blending";

    // From now on measuring touches nothing, whatever is bound or set.
    const GLuint other = makeTexture(1, 1, {1, 2, 3, 4});
    glBlendFunc(GL_ONE, GL_ZERO);
    glEnable(GL_BLEND);
    glColor4f(0.25f, 0.5f, 0.75f, 1.0f);
    const GLState set = GLState::read();
    for (const char* text : {"Volume: 75%", "A\nB", "\x7f\x80", ""}) {
        drawText(text, 10.0f, 50.0f, true);
        EXPECT_TRUE(GLState::read() == set) << text;
    }
    EXPECT_EQ(drainGLErrors(), static_cast<GLenum>(GL_NO_ERROR));
    glDisable(GL_BLEND);
    glColor4f(1, 1, 1, 1);
    glDeleteTextures(1, &other);
    EXPECT_EQ(compare(readPicture(), before).largest, 0) << "measuring drew something";
}

// --- Font files --------------------------------------------------------------------------------

std::string realFont() {
    return slurp(LUMO_FONT_FILE);
}

// The table directory entry of `tag` in a single font: its offset in the file.
std::size_t directoryEntry(const std::string& font, const char* tag) {
    const int tables =
        (static_cast<unsigned char>(font[4]) << 8) | static_cast<unsigned char>(font[5]);
    for (int i = 0; i < tables; ++i) {
        if (font.compare(12 + 16 * i, 4, tag) == 0) {
            return 12 + 16 * static_cast<std::size_t>(i);
        }
    }
    throw std::runtime_error(std::string("no table ") + tag);
}

TEST_F(TextTest, FontFilesThatCannotBeUsedGiveOneWarningAndNoText) {
    struct Case {
        const char* name;
        std::function<void()> make; // writes font.ttf into the scratch directory
        const char* problem;        // in the warning; nullptr when the font is usable
    };
    const std::string font = realFont();
    ASSERT_LT(font.size(), 1048576u);
    const std::vector<Case> cases = {
        {"usable", [&] { writeBytes("font.ttf", font); }, nullptr},
        {"exactly 1 MiB",
         [&] { writeBytes("font.ttf", font + std::string(1048576 - font.size(), '\0')); }, nullptr},
        {"missing", [] {}, "cannot open it: No such file or directory"},
        {"a directory", [] { std::filesystem::create_directory("font.ttf"); },
         "it is not a regular file"},
        {"a FIFO", [] { ASSERT_EQ(::mkfifo("font.ttf", 0600), 0); }, "it is not a regular file"},
        {"empty", [] { writeBytes("font.ttf", ""); }, "it is empty"},
        {"one byte over 1 MiB",
         [&] { writeBytes("font.ttf", font + std::string(1048577 - font.size(), '\0')); },
         "it is larger than 1048576 bytes"},
        {"11 bytes", [&] { writeBytes("font.ttf", font.substr(0, 11)); },
         "it is too short for a font"},
        {"header and directory only", [&] { writeBytes("font.ttf", font.substr(0, 12 + 16 * 20)); },
         "its table 'FFTM' lies past the end of the file"},
        {"directory cut", [&] { writeBytes("font.ttf", font.substr(0, 100)); },
         "its table directory lies past the end of the file"},
        {"cut inside glyf", [&] { writeBytes("font.ttf", font.substr(0, 300000)); },
         "its table 'glyf' lies past the end of the file"},
        {"last byte missing", [&] { writeBytes("font.ttf", font.substr(0, font.size() - 1)); },
         "its table 'prep' lies past the end of the file"},
        {"not a font", [] { writeBytes("font.ttf", std::string(4096, 'x')); },
         "it is not a TrueType font"},
        {"collection cut short",
         [] { writeBytes("font.ttf", std::string("ttcf\0\1\0\0\0\0\0\1", 12)); },
         "it is too short for a font"},
        {"collection pointing past the end",
         [] { writeBytes("font.ttf", std::string("ttcf\0\1\0\0\0\0\0\1\0\1\0\0", 16)); },
         "its font header lies past the end of the file"},
        {"no glyf table",
         [&] {
             std::string renamed = font;
             renamed.replace(directoryEntry(font, "glyf"), 4, "gly_");
             writeBytes("font.ttf", renamed);
         },
         "it has no 'glyf' table (TrueType outlines are needed)"},
        {"head too short",
         [&] {
             std::string shortened = font;
             shortened[directoryEntry(font, "head") + 15] = 10; // length 54 -> 10
             writeBytes("font.ttf", shortened);
         },
         "its table 'head' is too short"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all("font.ttf");
        c.make();
        unloadFont();
        glBlendFunc(GL_ONE, GL_ZERO);

        CaptureStdout();
        const TextExtent measured = drawText("Lumo", 10.0f, 50.0f, true);
        TextExtent drawn;
        const Picture picture = drawOverBackground("Lumo", 10.0f, 50.0f, &drawn);
        drawOverBackground("again", 10.0f, 50.0f);
        const std::string output = GetCapturedStdout();

        EXPECT_TRUE(fontLoaded());
        GLint source = 0;
        GLint destination = 0;
        glGetIntegerv(GL_BLEND_SRC, &source);
        glGetIntegerv(GL_BLEND_DST, &destination);
        EXPECT_EQ(source, GL_SRC_ALPHA) << "the blend function is set with or without a font";
        EXPECT_EQ(destination, GL_ONE_MINUS_SRC_ALPHA);
        EXPECT_EQ(drainGLErrors(), static_cast<GLenum>(GL_NO_ERROR));
        const int changed =
            compare(picture, backgroundPicture(kTargetWidth, kTargetHeight)).largest;
        if (c.problem == nullptr) {
            EXPECT_EQ(output, "");
            EXPECT_GT(measured.maxLeft, -1.0f);
            EXPECT_EQ(drawn.maxLeft, measured.maxLeft);
            EXPECT_GT(changed, 100);
        } else {
            EXPECT_EQ(output, std::string("Warning: Cannot use font.ttf (") + c.problem +
                                  "): no text will be shown.\n");
            EXPECT_EQ(measured.maxLeft, -100.0f);
            EXPECT_EQ(measured.minTop, 100.0f);
            EXPECT_EQ(drawn.maxLeft, -100.0f);
            EXPECT_EQ(drawn.minTop, 100.0f);
            EXPECT_EQ(changed, 0) << "text was drawn without a usable font";
        }
    }
}

} // namespace
} // namespace lumo
