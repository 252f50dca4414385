/*
 * Checks, in a live GL context, how render targets with one or several colour textures and the
 * full-screen quad change GL state and pixels. Typed tests run the same binding and ownership
 * cases on both target classes through makeTarget and texturesOf. The picture tests share one
 * path: bind a target, choose a program or none, draw the quad, read the pixels back and compare
 * them with values worked out by hand. GL state is global to the context, so many tests first
 * plant a distinctive viewport, binding or texture unit and then look for it, which makes the
 * order of their GL calls matter.
 */
#include "base/RTAssert.h"
#include "fixtures/GLTestContext.h"
#include "fixtures/ScratchDir.h"
#include "video/GLFragmentProgram.h"
#include "video/GLMultiRenderTexture.h"
#include "video/GLQuad.h"
#include "video/GLRenderTexture.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace lumo {
namespace {

using test::GLTestContext;
using test::ScratchDir;
using test::slurp;
using test::withoutLineNumber;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

using Rgba = std::vector<std::uint8_t>;
using Viewport = std::vector<GLint>;

// The compatibility profile keeps gl_FragColor, gl_FragData and gl_TexCoord usable in the test
// shaders. Only white space and comments may precede #version, so it has to stay first.
const std::string kHeader = "#version 410 compatibility \n#define FRAME_WIDTH 64 \n"
                            "#define FRAME_HEIGHT 64 \n";

// Expects tightly packed RGBA rows, with y counted from the first row in the buffer, which is the
// bottom row for a GL readback. In a 17-pixel-wide image, pixel (2, 1) starts at byte (1 * 17 + 2)
// * 4 = 76. There is no range check, so x and y must lie inside the image.
Rgba pixelAt(const std::vector<std::uint8_t>& pixels, int width, int x, int y) {
    const auto offset = static_cast<std::ptrdiff_t>((y * width + x) * 4);
    return Rgba(pixels.begin() + offset, pixels.begin() + offset + 4);
}

// Reads from whatever texture is bound on the active unit, so the caller must have bound the one
// it means to inspect.
GLint textureParameter(GLenum parameter) {
    GLint value = 0;
    glGetTexParameteriv(GL_TEXTURE_2D, parameter, &value);
    return value;
}

// For parameters that hold one value only; GL_VIEWPORT, for example, writes four and would run
// past this variable.
GLint integer(GLenum parameter) {
    GLint value = 0;
    glGetIntegerv(parameter, &value);
    return value;
}

// The attachment query works on the bound framebuffer, not on a name, so the framebuffer is bound
// for the query and the earlier binding is put back. The attachment is an index counted from
// colour attachment 0.
GLint attachedTexture(GLuint framebuffer, int attachment) {
    const GLint previous = integer(GL_FRAMEBUFFER_BINDING_EXT);
    glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, framebuffer);
    GLint name = 0;
    glGetFramebufferAttachmentParameterivEXT(GL_FRAMEBUFFER_EXT,
                                             GL_COLOR_ATTACHMENT0_EXT + attachment,
                                             GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME_EXT, &name);
    // Without this the helper would itself change the binding that the tests compare against.
    glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, static_cast<GLuint>(previous));
    return name;
}

// A scratch directory with shaders/ in it, for the passes that need a program.
class PassTest : public GLTestContext {
protected:
    // The text is written first because the program is constructed from a path. The path is
    // relative to the current directory, and a test may call this repeatedly with the same name,
    // as the multiple-output test does for each count.
    GLFragmentProgram program(const std::string& name, const std::string& text) {
        std::filesystem::create_directories("shaders");
        test::writeBytes("shaders/" + name, text);
        return GLFragmentProgram("shaders/" + name, kHeader);
    }

    // As a member of the derived class it is constructed after the GL fixture base and destroyed
    // before it.
    ScratchDir scratch_;
};

// --- What single and multiple targets share: bind, unbind and their ownership ---------------

template <typename Target>
Target makeTarget(int width, int height);
// The primary template has no definition, so a type added to TargetTypes also needs a
// specialisation here or the tests will not link.
template <>
GLRenderTexture makeTarget<GLRenderTexture>(int width, int height) {
    return GLRenderTexture(width, height, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE);
}
// Two textures, so the ownership tests must see more than one name deleted or handed over.
template <>
GLMultiRenderTexture makeTarget<GLMultiRenderTexture>(int width, int height) {
    return GLMultiRenderTexture(width, height, 2, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE);
}

// Name 0 means no texture, so a target that has given its texture away yields an empty list.
std::vector<GLuint> texturesOf(const GLRenderTexture& target) {
    return target.texture() != 0 ? std::vector<GLuint>{target.texture()} : std::vector<GLuint>{};
}
// Zero names are skipped, so a moved-from target yields an empty list whether its count or its
// names were reset.
std::vector<GLuint> texturesOf(const GLMultiRenderTexture& target) {
    std::vector<GLuint> names;
    for (int i = 0; i < target.count(); ++i) {
        if (target.textures()[i] != 0) {
            names.push_back(target.textures()[i]);
        }
    }
    return names;
}

template <typename Target>
class TargetBindingTest : public GLTestContext {};

using TargetTypes = ::testing::Types<GLRenderTexture, GLMultiRenderTexture>;
// Each TYPED_TEST below is instantiated once per listed type. The fixture is then a dependent
// base, which is why its members are reached through this->.
TYPED_TEST_SUITE(TargetBindingTest, TargetTypes);

TYPED_TEST(TargetBindingTest, BindTwiceThenUnbindOnceRestoresTheFirstViewport) {
    TypeParam target = makeTarget<TypeParam>(20, 10);
    glViewport(1, 2, 30, 40);
    target.bind();
    EXPECT_TRUE(target.isBound());
    EXPECT_EQ(this->boundFramebuffer(), static_cast<GLint>(target.framebuffer()));
    EXPECT_EQ(this->viewport(), (Viewport{0, 0, 20, 10}));
    // This viewport tells two mistakes apart. If the second bind set the viewport again, the next
    // check would see {0, 0, 20, 10}; if it saved the viewport again, unbind would restore {5, 6,
    // 7, 8} instead of {1, 2, 30, 40}.
    glViewport(5, 6, 7, 8);
    target.bind();
    EXPECT_EQ(this->viewport(), (Viewport{5, 6, 7, 8})) << "the second bind saved or set again";
    target.unbind();
    EXPECT_FALSE(target.isBound());
    EXPECT_EQ(this->boundFramebuffer(), 0);
    EXPECT_EQ(this->viewport(), (Viewport{1, 2, 30, 40}));
    EXPECT_EQ(this->drainGLErrors(), static_cast<GLenum>(GL_NO_ERROR));
}

// The probe: a foreign framebuffer and viewport are put in place behind the target's back. A
// call that issues any GL binding or viewport call changes one of them.
TYPED_TEST(TargetBindingTest, CallsInTheStateAlreadyReachedIssueNoGLCall) {
    // The step before brings the target into a state; the call then asks for that same state
    // again.
    struct Case {
        const char* label;
        std::function<void(TypeParam&)> before;
        std::function<void(TypeParam&)> call;
    };
    const std::vector<Case> cases = {
        {"unbind, never bound", [](TypeParam&) {}, [](TypeParam& t) { t.unbind(); }},
        {"unbind after unbind",
         [](TypeParam& t) {
             t.bind();
             t.unbind();
         },
         [](TypeParam& t) { t.unbind(); }},
        {"bind while bound", [](TypeParam& t) { t.bind(); }, [](TypeParam& t) { t.bind(); }},
    };
    GLuint foreign = 0;
    glGenFramebuffersEXT(1, &foreign);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TypeParam target = makeTarget<TypeParam>(20, 10);
        c.before(target);
        // True only for the case that binds first. The call must leave the flag as it was, even
        // though GL now has another framebuffer bound.
        const bool wasBound = target.isBound();
        glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, foreign);
        glViewport(3, 4, 5, 6);
        c.call(target);
        EXPECT_EQ(this->boundFramebuffer(), static_cast<GLint>(foreign));
        EXPECT_EQ(this->viewport(), (Viewport{3, 4, 5, 6}));
        EXPECT_EQ(target.isBound(), wasBound);
        // Takes the foreign framebuffer out of use before this target is destroyed and the next
        // one is built, so each case starts from the window's framebuffer.
        glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);
    }
    glDeleteFramebuffersEXT(1, &foreign);
    EXPECT_EQ(this->drainGLErrors(), static_cast<GLenum>(GL_NO_ERROR));
}

// Release, destruction and a move assignment over a target each delete its framebuffer and
// textures; releasing a bound target returns to the window's framebuffer and viewport.
TYPED_TEST(TargetBindingTest, ObjectsAreDeletedOnceByWhicheverOwnerHoldsThem) {
    // The action receives the optional rather than the target, so that a case can also destroy the
    // object by resetting it.
    struct Case {
        const char* label;
        bool bindFirst;
        std::function<void(std::optional<TypeParam>&)> end;
    };
    // In the moved-over case the replacement is built while the old target still exists, so its GL
    // names differ from the recorded ones. A recorded name that is still valid afterwards can
    // therefore only be an object that was not deleted.
    const std::vector<Case> cases = {
        {"release", false, [](std::optional<TypeParam>& t) { t->release(); }},
        {"release while bound", true, [](std::optional<TypeParam>& t) { t->release(); }},
        {"destroy", false, [](std::optional<TypeParam>& t) { t.reset(); }},
        {"moved over", false,
         [](std::optional<TypeParam>& t) { *t = makeTarget<TypeParam>(4, 4); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::optional<TypeParam> target(makeTarget<TypeParam>(8, 8));
        // The names are recorded now because the target may be gone, or hold other names, once the
        // action has run.
        const GLuint framebuffer = target->framebuffer();
        const std::vector<GLuint> textures = texturesOf(*target);
        // GL reports a generated name as a framebuffer only after it has been bound once, so this
        // also shows that construction really created the object.
        ASSERT_TRUE(glIsFramebufferEXT(framebuffer));
        ASSERT_FALSE(textures.empty());
        // Differs from the {0, 0, 8, 8} that binding would set, so a viewport that was not
        // restored shows up below.
        glViewport(1, 1, 9, 9);
        if (c.bindFirst) {
            target->bind();
        }
        c.end(target);
        EXPECT_FALSE(glIsFramebufferEXT(framebuffer));
        for (GLuint texture : textures) {
            EXPECT_FALSE(glIsTexture(texture)) << texture;
        }
        EXPECT_EQ(this->boundFramebuffer(), 0);
        EXPECT_EQ(this->viewport(), (Viewport{1, 1, 9, 9}));
        // Empty only after the destroy case; in the others the object lives on and must report
        // itself unbound.
        if (target) {
            EXPECT_FALSE(target->isBound());
        }
        EXPECT_EQ(this->drainGLErrors(), static_cast<GLenum>(GL_NO_ERROR));
    }

    // Move construction: the source must end up without names, so that destroying it leaves alone
    // the objects the new owner now holds. The bind at the end shows that the new owner can still
    // use them.
    std::optional<TypeParam> first(makeTarget<TypeParam>(8, 8));
    const GLuint framebuffer = first->framebuffer();
    TypeParam second(std::move(*first));
    EXPECT_EQ(first->framebuffer(), 0u);
    EXPECT_TRUE(texturesOf(*first).empty());
    first.reset();
    EXPECT_TRUE(glIsFramebufferEXT(framebuffer));
    EXPECT_EQ(second.framebuffer(), framebuffer);
    second.bind();
    EXPECT_EQ(this->boundFramebuffer(), static_cast<GLint>(framebuffer));
    second.unbind();
}

// --- GLRenderTexture ----------------------------------------------------------------------

class RenderTextureTest : public PassTest {};

// Every format the pipeline uses: the storage, the sampling state, the attachment, and the GL
// state construction leaves behind.
TEST_F(RenderTextureTest, ConstructionMakesTheTextureItsFramebufferAndLeavesItBoundOnUnit0) {
    struct Case {
        int width;
        int height;
        GLint internalFormat;
        GLenum format;
        GLenum type;
    };
    const std::vector<Case> cases = {
        {1280, 720, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE},
        {160, 560, GL_RG8, GL_RG, GL_UNSIGNED_BYTE},
        {66, 33, GL_R8, GL_RED, GL_UNSIGNED_BYTE},
        {64, 8, GL_LUMINANCE16F_ARB, GL_LUMINANCE, GL_FLOAT},
    };
    GLuint other = 0;
    glGenTextures(1, &other);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        // Unit 3 and an unrelated texture are made current first, so finding unit 0 with the
        // target's texture afterwards must be the constructor's work.
        glActiveTextureARB(GL_TEXTURE3);
        glBindTexture(GL_TEXTURE_2D, other);
        glViewport(2, 3, 4, 5);
        GLRenderTexture target(c.width, c.height, c.internalFormat, c.format, c.type);
        EXPECT_EQ(target.width(), c.width);
        EXPECT_EQ(target.height(), c.height);
        EXPECT_EQ(target.internalFormat(), c.internalFormat);
        EXPECT_FALSE(target.isBound());
        EXPECT_EQ(boundFramebuffer(), 0);
        EXPECT_EQ(viewport(), (Viewport{2, 3, 4, 5}));
        EXPECT_EQ(integer(GL_ACTIVE_TEXTURE), GL_TEXTURE0);
        EXPECT_EQ(integer(GL_TEXTURE_BINDING_2D), static_cast<GLint>(target.texture()));
        EXPECT_EQ(attachedTexture(target.framebuffer(), 0), static_cast<GLint>(target.texture()));

        GLint value = 0;
        // These level and parameter queries read the texture bound on unit 0, which the check
        // above has just shown to be the target's own.
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &value);
        EXPECT_EQ(value, c.internalFormat);
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &value);
        EXPECT_EQ(value, c.width);
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &value);
        EXPECT_EQ(value, c.height);
        EXPECT_EQ(textureParameter(GL_TEXTURE_MIN_FILTER), GL_LINEAR);
        EXPECT_EQ(textureParameter(GL_TEXTURE_MAG_FILTER), GL_LINEAR);
        EXPECT_EQ(textureParameter(GL_TEXTURE_WRAP_S), GL_CLAMP_TO_EDGE);
        EXPECT_EQ(textureParameter(GL_TEXTURE_WRAP_T), GL_CLAMP_TO_EDGE);
        EXPECT_EQ(drainGLErrors(), static_cast<GLenum>(GL_NO_ERROR));
    }
    glDeleteTextures(1, &other);
}

TEST_F(RenderTextureTest, BindAndClearClearsToTransparentBlackAndKeepsThatClearColour) {
    // The target is first filled with a non-zero colour. A new texture has undefined contents that
    // may happen to be zero, and the later check would then pass without any clear.
    GLRenderTexture target(8, 4, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE);
    target.bind();
    glClearColor(1.0f, 0.5f, 0.25f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    target.unbind();

    target.bindAndClear();
    EXPECT_TRUE(target.isBound());
    EXPECT_EQ(viewport(), (Viewport{0, 0, 8, 4}));
    // 8 * 4 pixels of 4 bytes make 128 zero bytes, so alpha is checked along with the colours.
    EXPECT_EQ(readRgba(0, 0, 8, 4), Rgba(8 * 4 * 4, 0));
    // Starts at -1 so that a query which writes nothing cannot pass for a clear colour of zero.
    GLfloat clear[4] = {-1, -1, -1, -1};
    glGetFloatv(GL_COLOR_CLEAR_VALUE, clear);
    EXPECT_EQ(std::vector<GLfloat>(clear, clear + 4), (std::vector<GLfloat>{0, 0, 0, 0}));
    target.unbind();
}

// A picture drawn into one target is sampled by the next pass, here the plain copy that runs
// with no program current.
TEST_F(RenderTextureTest, ATargetsPictureIsTheInputOfTheNextPass) {
    GLFragmentProgram colour =
        program("colour.glsl", "void main() { gl_FragColor = vec4(0.2, 0.4, 0.6, 0.8); }\n");
    GLRenderTexture first(12, 6, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE);
    GLRenderTexture second(12, 6, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE);
    first.bindAndClear();
    glUseProgramObjectARB(colour.programObject());
    drawFullScreenQuad();
    // Back to fixed-function drawing, so that the second pass copies its texture instead of
    // painting the constant colour again.
    glUseProgramObjectARB(0);
    first.unbind();

    second.bindAndClear();
    glActiveTextureARB(GL_TEXTURE0);
    // Has to be explicit: constructing the second target left that target's own texture on unit 0,
    // and the pass would otherwise sample the texture it is drawing into.
    glBindTexture(GL_TEXTURE_2D, first.texture());
    drawFullScreenQuad();
    const auto pixels = readRgba(0, 0, 12, 6);
    second.unbind();
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
        // The shader's constants times 255: 0.2 gives 51, 0.4 gives 102, 0.6 gives 153 and 0.8
        // gives 204, so the expected bytes need no tolerance.
        ASSERT_EQ(Rgba(pixels.begin() + i, pixels.begin() + i + 4), (Rgba{51, 102, 153, 204}))
            << "pixel " << i / 4;
    }
}

// A 2 x 1 target, black then white, copied into 8 pixels: nearest gives a hard step, linear a
// ramp between the texel centres (within 2 of the exact value, for the rasteriser's rounding).
TEST_F(RenderTextureTest, SetFilterSwitchesSamplingAndLeavesTheTextureOnUnit0) {
    struct Case {
        GLint filter;
        std::vector<double> expectedRed;
    };
    // Traced for linear: x = 1 gives u = 0.1875 and texel position -0.125, which clamps to black;
    // x = 2 gives u = 0.3125 and position 0.125, so red is 255 * 0.125, about 32. For nearest, x =
    // 3 gives 2u = 0.875, still in the black texel, and x = 4 gives 1.125, in the white one.
    const std::vector<Case> cases = {
        {GL_NEAREST, {0, 0, 0, 0, 255, 255, 255, 255}},
        // u = (x + 0.5) / 8; texel space 2u - 0.5, clamped at the edge texels.
        {GL_LINEAR, {0, 0, 255 * 0.125, 255 * 0.375, 255 * 0.625, 255 * 0.875, 255, 255}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filter == GL_NEAREST ? "nearest" : "linear");
        GLRenderTexture source(2, 1, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE);
        const Rgba texels = {0, 0, 0, 255, 255, 255, 255, 255};
        // Relies on the constructor having left the source texture bound. It must run before the
        // output target is built, which takes over that binding.
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 2, 1, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
        GLRenderTexture output(8, 1, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE);

        // Moves to another unit with nothing bound there, so that setFilter has to select unit 0
        // and bind the texture itself.
        glActiveTextureARB(GL_TEXTURE2);
        glBindTexture(GL_TEXTURE_2D, 0);
        source.setFilter(c.filter);
        EXPECT_EQ(integer(GL_ACTIVE_TEXTURE), GL_TEXTURE0);
        EXPECT_EQ(integer(GL_TEXTURE_BINDING_2D), static_cast<GLint>(source.texture()));
        EXPECT_EQ(textureParameter(GL_TEXTURE_MIN_FILTER), c.filter);
        EXPECT_EQ(textureParameter(GL_TEXTURE_MAG_FILTER), c.filter);

        output.bindAndClear();
        // No texture is bound here: the quad samples the source that setFilter left on unit 0, so
        // binding the output must not disturb that.
        drawFullScreenQuad();
        const auto pixels = readRgba(0, 0, 8, 1);
        output.unbind();
        for (int x = 0; x < 8; ++x) {
            // Red alone is enough because both texels are grey values.
            EXPECT_NEAR(pixels[static_cast<std::size_t>(x) * 4], c.expectedRed[x], 2.0)
                << "x = " << x;
        }
    }
}

// Tight rows whatever the width (5 * 3 bytes is not a multiple of 4), bottom row first; the
// target ends unbound with the viewport and the pack alignment as they were.
TEST_F(RenderTextureTest, ReadRgbPixelsReturnsTightRowsBottomFirstAndLeavesTheTargetUnbound) {
    // The target must end up unbound in both runs, even when the caller had bound it beforehand.
    for (bool boundBefore : {false, true}) {
        SCOPED_TRACE(boundBefore ? "bound before" : "unbound before");
        GLRenderTexture target(5, 3, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE);
        Rgba texels;
        Rgba expected;
        for (int y = 0; y < 3; ++y) {
            for (int x = 0; x < 5; ++x) {
                // Red encodes the column (1 to 41) and green the row (100 to 120), so a swapped
                // row, a shifted byte or padding changes the result. Pixel (4, 2), for instance,
                // must read 41, 120, 200.
                const auto r = static_cast<std::uint8_t>(10 * x + 1);
                const auto g = static_cast<std::uint8_t>(100 + 10 * y);
                texels.insert(texels.end(), {r, g, 200, 255});
                expected.insert(expected.end(), {r, g, 200});
            }
        }
        // GL takes the first uploaded row as the bottom one, so the expected bytes built from y =
        // 0 upwards are already in bottom-first order.
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 5, 3, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
        glViewport(7, 7, 7, 7);
        // With an alignment of 8 each 15-byte row would be padded to 16, so the readback comes out
        // tight only if it sets its own alignment, and it must then put the 8 back.
        glPixelStorei(GL_PACK_ALIGNMENT, 8);
        if (boundBefore) {
            target.bind();
        }
        EXPECT_EQ(target.readRgbPixels(), expected);
        EXPECT_FALSE(target.isBound());
        EXPECT_EQ(boundFramebuffer(), 0);
        EXPECT_EQ(viewport(), (Viewport{7, 7, 7, 7}));
        EXPECT_EQ(integer(GL_PACK_ALIGNMENT), 8);
        // Returns to GL's default so that later readbacks in this context do not inherit the 8.
        glPixelStorei(GL_PACK_ALIGNMENT, 4);
        EXPECT_EQ(drainGLErrors(), static_cast<GLenum>(GL_NO_ERROR));
    }
}

// --- GLMultiRenderTexture -------------------------------------------------------------------

class MultiRenderTextureTest : public PassTest {};

// Gives every output index its own colour; output 1 is {30, 220, 5, 254}. The values fit a byte
// for i from 0 to 8, but at 9 green would be -20 and wrap.
Rgba outputColour(int i) {
    return {static_cast<std::uint8_t>(10 + 20 * i), static_cast<std::uint8_t>(250 - 30 * i),
            static_cast<std::uint8_t>(5 * i), static_cast<std::uint8_t>(255 - i)};
}

// One pass writes a different constant colour to each output; each texture, read from the
// texture itself, holds exactly its own.
TEST_F(MultiRenderTextureTest, OnePassWritesEveryOutput) {
    // Runs from the smallest count above one, through an odd count, to the largest that the
    // constructor accepts.
    for (int count : {2, 3, 8}) {
        SCOPED_TRACE(std::to_string(count) + " outputs");
        std::string text = "void main() {\n";
        for (int i = 0; i < count; ++i) {
            const Rgba c = outputColour(i);
            // For i = 1 this writes gl_FragData[1] = vec4(30.0, 220.0, 5.0, 254.0) / 255.0.
            // std::to_string turns the bytes into decimal numbers rather than characters, and
            // dividing by 255 makes 8-bit storage give back the same bytes.
            text += "    gl_FragData[" + std::to_string(i) + "] = vec4(" + std::to_string(c[0]) +
                    ".0, " + std::to_string(c[1]) + ".0, " + std::to_string(c[2]) + ".0, " +
                    std::to_string(c[3]) + ".0) / 255.0;\n";
        }
        text += "}\n";
        GLFragmentProgram writer = program("outputs.glsl", text);
        GLMultiRenderTexture target(6, 5, count, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE);
        target.bind();
        glUseProgramObjectARB(writer.programObject());
        drawFullScreenQuad();
        glUseProgramObjectARB(0);
        target.unbind();
        for (int i = 0; i < count; ++i) {
            // Read by texture name after unbinding, so each output is checked apart from the
            // framebuffer's read state.
            const auto pixels = textureRgba(target.textures()[i], 6, 5);
            for (std::size_t p = 0; p < pixels.size(); p += 4) {
                ASSERT_EQ(Rgba(pixels.begin() + p, pixels.begin() + p + 4), outputColour(i))
                    << "output " << i << ", pixel " << p / 4;
            }
        }
        EXPECT_EQ(drainGLErrors(), static_cast<GLenum>(GL_NO_ERROR));
    }
}

TEST_F(MultiRenderTextureTest, ConstructionAttachesEachTextureAndTouchesNoViewport) {
    glViewport(2, 3, 4, 5);
    GLMultiRenderTexture target(32, 16, 3, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE);
    EXPECT_FALSE(target.isBound());
    EXPECT_EQ(boundFramebuffer(), 0);
    EXPECT_EQ(viewport(), (Viewport{2, 3, 4, 5}));
    // Goes through all the slots, not just the three in use: the slots past the count must hold 0.
    for (int i = 0; i < GLMultiRenderTexture::kMaxTargets; ++i) {
        SCOPED_TRACE(i);
        if (i >= 3) {
            EXPECT_EQ(target.textures()[i], 0u);
            continue;
        }
        EXPECT_EQ(attachedTexture(target.framebuffer(), i),
                  static_cast<GLint>(target.textures()[i]));
        // The queries below look at the bound texture, and attachedTexture binds only a
        // framebuffer, so each texture is bound here in turn.
        glBindTexture(GL_TEXTURE_2D, target.textures()[i]);
        GLint width = 0;
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
        EXPECT_EQ(width, 32);
        EXPECT_EQ(textureParameter(GL_TEXTURE_MIN_FILTER), GL_LINEAR);
        EXPECT_EQ(textureParameter(GL_TEXTURE_MAG_FILTER), GL_LINEAR);
        EXPECT_EQ(textureParameter(GL_TEXTURE_WRAP_S), GL_CLAMP_TO_EDGE);
        EXPECT_EQ(textureParameter(GL_TEXTURE_WRAP_T), GL_CLAMP_TO_EDGE);
    }
    EXPECT_EQ(drainGLErrors(), static_cast<GLenum>(GL_NO_ERROR));
}

// A colour attachment that cannot be rendered to fails the check at bind; the target stays
// unbound and the window's framebuffer and viewport stay in force.
TEST_F(MultiRenderTextureTest, IncompleteFramebufferFailsAtBind) {
    struct Case {
        const char* label;
        int width;
        int height;
        GLint internalFormat;
        GLenum format;
        GLenum type;
    };
    // Construction must succeed for both rows, since it happens outside the expected throw; only
    // the completeness check in bind may fail.
    const std::vector<Case> cases = {
        {"depth format", 8, 8, GL_DEPTH_COMPONENT24, GL_DEPTH_COMPONENT, GL_UNSIGNED_INT},
        {"zero size", 0, 0, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Removes the report of the previous case, because the whole log is compared with a single
        // message below.
        std::filesystem::remove("error.log");
        GLMultiRenderTexture target(c.width, c.height, 2, c.internalFormat, c.format, c.type);
        glViewport(1, 2, 3, 4);
        CaptureStderr();
        EXPECT_THROW(target.bind(), RTAssertException);
        const std::string stderrText = GetCapturedStderr();
        // The line number is replaced by N before comparing, so moving the check within its source
        // file does not break this test. The check's text and message must match exactly.
        EXPECT_EQ(withoutLineNumber(slurp("error.log")),
                  "Runtime assertion failed in GLMultiRenderTexture on line N\n"
                  "# Check: glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE\n"
                  "# Message: FB incomplete\n");
        // The same report must reach both stderr and the log, here with its line number still in
        // place.
        EXPECT_EQ(stderrText, slurp("error.log"));
        EXPECT_FALSE(target.isBound());
        EXPECT_EQ(boundFramebuffer(), 0);
        EXPECT_EQ(viewport(), (Viewport{1, 2, 3, 4}));
        EXPECT_EQ(drainGLErrors(), static_cast<GLenum>(GL_NO_ERROR));
    }
}

TEST_F(MultiRenderTextureTest, CountOutsideOneToEightIsAFailedCheck) {
    // The nearest values outside the range on both sides, and a negative one.
    for (int count : {0, 9, -1}) {
        SCOPED_TRACE(count);
        std::filesystem::remove("error.log");
        CaptureStderr();
        EXPECT_THROW(GLMultiRenderTexture(4, 4, count, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE),
                     RTAssertException);
        // The captured text is dropped, but the capture still has to end here: GoogleTest allows
        // only one stderr capture at a time, and the next pass starts another.
        GetCapturedStderr();
        EXPECT_EQ(withoutLineNumber(slurp("error.log")),
                  "Runtime assertion failed in GLMultiRenderTexture on line N\n"
                  "# Check: count >= 1 && count <= 8\n"
                  "# Message: Render target count must be between 1 and 8, got " +
                      std::to_string(count) + ".\n");
        EXPECT_EQ(boundFramebuffer(), 0);
    }
}

// --- drawFullScreenQuad ---------------------------------------------------------------------

class FullScreenQuadTest : public PassTest {};

// Every pixel inside the viewport is drawn, none outside: whole odd-sized targets and a
// viewport inside a larger target.
TEST_F(FullScreenQuadTest, CoversExactlyTheViewport) {
    struct Case {
        int width;
        int height;
        Viewport area; // x, y, width, height
    };
    // The last row draws into columns 3 to 10 and rows 2 to 6 of a 16 x 16 target, leaving a
    // border on every side where stray pixels would show.
    const std::vector<Case> cases = {
        {17, 13, {0, 0, 17, 13}},
        {1, 1, {0, 0, 1, 1}},
        {16, 16, {3, 2, 8, 5}},
    };
    GLFragmentProgram colour =
        program("colour.glsl", "void main() { gl_FragColor = vec4(0.2, 0.4, 0.6, 0.8); }\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        GLRenderTexture target(c.width, c.height, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE);
        target.bindAndClear();
        // Must follow bindAndClear, which sets the viewport to the whole target. The clear is not
        // limited by the viewport, so everything outside the area is known to be zero.
        glViewport(c.area[0], c.area[1], c.area[2], c.area[3]);
        glUseProgramObjectARB(colour.programObject());
        drawFullScreenQuad();
        glUseProgramObjectARB(0);
        const auto pixels = readRgba(0, 0, c.width, c.height);
        target.unbind();
        for (int y = 0; y < c.height; ++y) {
            for (int x = 0; x < c.width; ++x) {
                // The far edges are exclusive: with x = 3 and width 8, column 10 is inside and
                // column 11 is not.
                const bool inside = x >= c.area[0] && x < c.area[0] + c.area[2] && y >= c.area[1] &&
                                    y < c.area[1] + c.area[3];
                ASSERT_EQ(pixelAt(pixels, c.width, x, y),
                          inside ? (Rgba{51, 102, 153, 204}) : (Rgba{0, 0, 0, 0}))
                    << "x = " << x << ", y = " << y;
            }
        }
    }
}

// The coordinate passed to the shader runs from 0 at the lower-left edge to 1 at the
// upper-right, so pixel (x, y) sees ((x + 0.5) / width, (y + 0.5) / height), within one step
// of 8-bit rounding.
TEST_F(FullScreenQuadTest, TextureCoordinatesRunFromZeroToOneAcrossTheViewport) {
    GLFragmentProgram gradient = program(
        "gradient.glsl", "void main() { gl_FragColor = vec4(gl_TexCoord[0].st, 0.0, 1.0); }\n");
    // Width and height differ, so swapped axes or a wrong divisor cannot give the expected
    // gradient.
    constexpr int kWidth = 32;
    constexpr int kHeight = 16;
    GLRenderTexture target(kWidth, kHeight, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE);
    target.bindAndClear();
    glUseProgramObjectARB(gradient.programObject());
    drawFullScreenQuad();
    glUseProgramObjectARB(0);
    const auto pixels = readRgba(0, 0, kWidth, kHeight);
    target.unbind();
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            SCOPED_TRACE("x = " + std::to_string(x) + ", y = " + std::to_string(y));
            const Rgba pixel = pixelAt(pixels, kWidth, x, y);
            // Pixel (0, 0) should read about 3.98 in red and 7.97 in green, and pixel (31, 15)
            // about 251.0 and 247.0. Sampling at pixel centres means neither 0 nor 255 is
            // expected.
            EXPECT_NEAR(pixel[0], (x + 0.5) / kWidth * 255.0, 1.0);
            EXPECT_NEAR(pixel[1], (y + 0.5) / kHeight * 255.0, 1.0);
            EXPECT_EQ(pixel[2], 0);
            EXPECT_EQ(pixel[3], 255);
        }
    }
}

// A 4 x 2 texture drawn with no program into a 16 x 8 target: the whole texture is spread over
// the whole target, each texel over a 4 x 4 block (nearest sampling at pixel centres never
// lands on a texel edge, so this is exact).
TEST_F(FullScreenQuadTest, TheWholeTextureIsSpreadOverTheWholeViewportWhateverItsSize) {
    Rgba texels;
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 4; ++x) {
            // Every texel is distinct: red runs 20, 60, 100, 140 along x and green is 50 or 150 by
            // row, so a flipped, shifted or cropped picture fails.
            texels.insert(texels.end(), {static_cast<std::uint8_t>(40 * x + 20),
                                         static_cast<std::uint8_t>(100 * y + 50), 7, 255});
        }
    }
    glActiveTextureARB(GL_TEXTURE0);
    const GLuint texture = makeTexture(4, 2, texels);
    GLRenderTexture target(16, 8, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE);
    target.bindAndClear();
    // Bound only after the target is built and cleared, since construction leaves the target's own
    // texture on unit 0.
    glBindTexture(GL_TEXTURE_2D, texture);
    drawFullScreenQuad();
    const auto pixels = readRgba(0, 0, 16, 8);
    target.unbind();
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 16; ++x) {
            // Integer division maps each pixel to its texel: pixel (9, 5) belongs to texel (2, 1),
            // so it must read 100, 150, 7, 255.
            ASSERT_EQ(pixelAt(pixels, 16, x, y), pixelAt(texels, 4, x / 4, y / 4))
                << "x = " << x << ", y = " << y;
        }
    }
    glDeleteTextures(1, &texture);
}

} // namespace
} // namespace lumo
