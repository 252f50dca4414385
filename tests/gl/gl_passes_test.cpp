/*
 * Runs full-screen passes on a real GL context and reads the pixels back to check them.
 * GLPassRunner takes a target, an optional program and a list of input textures; the tests look at
 * what it draws and also at the GL state it leaves, because the next pass starts from that state.
 * With a GLPassTimer attached it times the named passes too, and the results surface in a later
 * beginFrame. Texture ownership and the console's drawing are checked on the same fixture.
 */
#include "base/GLTexture.h"
#include "fixtures/FontScratch.h"
#include "fixtures/GLTestContext.h"
#include "text/Console.h"
#include "video/GLFragmentProgram.h"
#include "video/GLMultiRenderTexture.h"
#include "video/GLPassRunner.h"
#include "video/GLPassTimer.h"
#include "video/GLRenderTexture.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace lumo {
namespace {

using test::GLTestContext;

const std::string kHeader =
    "#version 410 compatibility \n#define FRAME_WIDTH 8 \n#define FRAME_HEIGHT 8 \n";

class PassTest : public GLTestContext {
protected:
    void SetUp() override {
        GLTestContext::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that function, so it has to
        // be asked for here; otherwise the rest would go on without a usable context.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        scratch_ = test::scratchWithFont();
        std::filesystem::create_directories("shaders");
    }

    // A program from shader text written into the scratch directory.
    std::unique_ptr<GLFragmentProgram> program(const std::string& name, const std::string& text) {
        // The program is loaded by the same relative path it was written to, so both calls depend
        // on the working directory staying put between them.
        test::writeBytes("shaders/" + name, text);
        return std::make_unique<GLFragmentProgram>("shaders/" + name, kHeader);
    }

    static GLint integer(GLenum what) {
        GLint value = 0;
        glGetIntegerv(what, &value);
        return value;
    }

    static std::vector<std::uint8_t> solid(int width, int height, std::uint8_t r, std::uint8_t g,
                                           std::uint8_t b) {
        // Four bytes a pixel with alpha fixed at 255, the layout textureRgba gives back: solid(4,
        // 2, 10, 20, 30) makes 8 pixels, so 32 bytes.
        std::vector<std::uint8_t> rgba;
        for (int i = 0; i < width * height; ++i) {
            rgba.insert(rgba.end(), {r, g, b, 255});
        }
        return rgba;
    }

    void TearDown() override {
        unloadFont(); // while this test's context is current
        GLTestContext::TearDown();
    }

    std::unique_ptr<test::ScratchDir> scratch_;
};

TEST_F(PassTest, TextureOwnerMakesItsStorageAndFreesItOnceWhereverItMoves) {
    GLTexture a(4, 2, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, GL_NEAREST, GL_CLAMP_TO_EDGE,
                solid(4, 2, 10, 20, 30).data());
    const GLuint name = a.name();
    ASSERT_NE(name, 0u);
    // Construction leaves the new texture bound on unit 0, and the parameter query below reads
    // whatever texture is bound there.
    EXPECT_EQ(integer(GL_ACTIVE_TEXTURE), GL_TEXTURE0);
    EXPECT_EQ(static_cast<GLuint>(integer(GL_TEXTURE_BINDING_2D)), name);
    GLint filter = 0;
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, &filter);
    EXPECT_EQ(filter, GL_NEAREST);
    EXPECT_EQ(textureRgba(name, 4, 2), solid(4, 2, 10, 20, 30));

    GLTexture b(std::move(a));
    // A moved-from owner holds name 0, so one owner at a time can delete the texture, while the
    // name itself survives both moves unchanged.
    EXPECT_EQ(a.name(), 0u);
    EXPECT_EQ(b.name(), name);
    GLTexture c;
    c = std::move(b);
    EXPECT_EQ(b.name(), 0u);
    EXPECT_TRUE(glIsTexture(name));
    c.setFilter(GL_LINEAR);
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &filter);
    EXPECT_EQ(filter, GL_LINEAR);
    c.release();
    // GL stops knowing the name once it is deleted, which shows that release freed the texture and
    // did not merely forget it.
    EXPECT_FALSE(glIsTexture(name));
    c.release(); // nothing left to free
    EXPECT_EQ(drainGLErrors(), static_cast<GLenum>(GL_NO_ERROR));
}

// A pass binds its inputs on units 0, 1, ... in order, leaves unit 0 active and no program
// current, and its target unbound with the viewport as it was.
TEST_F(PassTest, APassBindsItsInputsInOrderAndLeavesTheStateOfBetweenPasses) {
    const auto mix = program("mix.glsl", R"(
uniform sampler2D first;
uniform sampler2D second;
void main() {
    gl_FragColor = vec4(texture2D(first, gl_TexCoord[0].xy).r,
                        texture2D(second, gl_TexCoord[0].xy).g, 0.0, 1.0);
})");
    mix->setUniformInt("first", 0);
    mix->setUniformInt("second", 1);
    // Setting a uniform leaves the program current, so it is taken off again here; the pass has to
    // make it current itself, as the first hook checks.
    glUseProgramObjectARB(0);
    GLTexture red(8, 8, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, GL_NEAREST, GL_CLAMP_TO_EDGE,
                  solid(8, 8, 200, 0, 0).data());
    GLTexture green(8, 8, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, GL_NEAREST, GL_CLAMP_TO_EDGE,
                    solid(8, 8, 0, 100, 0).data());
    GLRenderTexture target(8, 8, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE);
    // Deliberately unlike the target's own 0, 0, 8, 8, so a viewport that was not put back would
    // show.
    glViewport(3, 4, 20, 10);

    GLPassRunner passes(nullptr);
    passes.beginFrame();
    int hookCalls = 0;
    passes.run(
        "mix", target, mix.get(), {red.name(), green.name()}, PassOptions{},
        [&] {
            ++hookCalls;
            EXPECT_TRUE(target.isBound()) << "before the draw the target is bound";
            EXPECT_EQ(static_cast<GLhandleARB>(integer(GL_CURRENT_PROGRAM)), mix->programObject());
        },
        [&] { hookCalls += 10; });
    // The hook before the draw adds 1 and the one after it adds 10, so 11 means each ran once.
    EXPECT_EQ(hookCalls, 11);
    EXPECT_FALSE(target.isBound());
    EXPECT_EQ(viewport(), (std::vector<GLint>{3, 4, 20, 10}));
    EXPECT_EQ(integer(GL_ACTIVE_TEXTURE), GL_TEXTURE0);
    EXPECT_EQ(integer(GL_CURRENT_PROGRAM), 0);
    // Red comes from the first input and green from the second. With the two swapped, both
    // channels would be sampled where the textures hold 0, and the result would be black.
    EXPECT_EQ(textureRgba(target.texture(), 8, 8), solid(8, 8, 200, 100, 0));

    // Without a program the pass is the fixed-function copy of unit 0, and it may clear first.
    passes.run("copy", target, nullptr, {green.name()}, PassOptions{.clearTarget = true});
    // The red of 200 left by the pass before is gone: the copy replaces the whole target.
    EXPECT_EQ(textureRgba(target.texture(), 8, 8), solid(8, 8, 0, 100, 0));
    EXPECT_EQ(passes.passesThisFrame(), (std::vector<std::string>{"mix", "copy"}));
    passes.beginFrame();
    EXPECT_TRUE(passes.passesThisFrame().empty());
    EXPECT_EQ(drainGLErrors(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(PassTest, APassIntoTheCurrentFramebufferDrawsOverTheViewportInForce) {
    GLTexture blue(2, 2, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, GL_NEAREST, GL_CLAMP_TO_EDGE,
                   solid(2, 2, 0, 0, 255).data());
    GLRenderTexture target(8, 8, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE);
    target.bindAndClear();
    // Set after bindAndClear, so the clear covers the full target and the small viewport limits
    // just the pass that follows.
    glViewport(2, 2, 4, 4); // as the presenter's letterbox viewport
    GLPassRunner passes(nullptr);
    passes.run("into the window", PassTarget::current(), nullptr, {blue.name()});
    // Read while the target is still bound, since glReadPixels takes from the bound framebuffer.
    const std::vector<std::uint8_t> pixels = readRgba(0, 0, 8, 8);
    target.unbind();
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
            // A viewport of 4 by 4 at (2, 2) covers columns and rows 2 to 5. The blue byte of
            // pixel (3, 2) is at (2 * 8 + 3) * 4 + 2 = 78 and must be 255; at (6, 2) it must be 0.
            const bool inside = x >= 2 && x < 6 && y >= 2 && y < 6;
            EXPECT_EQ(pixels[static_cast<std::size_t>((y * 8 + x) * 4 + 2)], inside ? 255 : 0)
                << x << ", " << y;
        }
    }
}

TEST_F(PassTest, MultiTargetPassWritesEveryDrawBuffer) {
    const auto split = program("split.glsl", R"(
void main() {
    gl_FragData[0] = vec4(1.0, 0.0, 0.0, 1.0);
    gl_FragData[1] = vec4(0.0, 0.0, 1.0, 1.0);
})");
    glUseProgramObjectARB(0);
    GLMultiRenderTexture targets(8, 8, 2, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE);
    GLPassRunner passes(nullptr);
    passes.run("split", targets, split.get(), {});
    EXPECT_FALSE(targets.isBound());
    // The two outputs differ in colour, so a swapped attachment, or one colour sent to both, would
    // fail here.
    EXPECT_EQ(textureRgba(targets.textures()[0], 8, 8), solid(8, 8, 255, 0, 0));
    EXPECT_EQ(textureRgba(targets.textures()[1], 8, 8), solid(8, 8, 0, 0, 255));
}

// The timer answers only once a frame's queries have finished, reads them a frame late, and
// counts each frame once per pass, however often the pass ran in it.
TEST_F(PassTest, GpuTimesArriveAFrameLateAndAverageEachPass) {
    GLPassTimer timer;
    if (!timer.available()) {
        GTEST_SKIP() << "this GL has no timer queries (ARB_timer_query)";
    }
    GLRenderTexture target(256, 256, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE);
    GLTexture source(256, 256, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, GL_LINEAR, GL_CLAMP_TO_EDGE,
                     solid(256, 256, 1, 2, 3).data());
    GLPassRunner passes(&timer);

    passes.beginFrame();
    passes.run("once", target, nullptr, {source.name()});
    passes.run("twice", target, nullptr, {source.name()});
    passes.run("twice", target, nullptr, {source.name()});
    EXPECT_FALSE(timer.averageMilliseconds("once")) << "nothing is read in the frame itself";
    // Waits until the GPU is done, so the queries of this frame have their results by the time a
    // later beginFrame asks for them.
    glFinish();
    for (int frame = 0; frame < 3; ++frame) {
        passes.beginFrame();
        passes.run("once", target, nullptr, {source.name()});
        passes.run("twice", target, nullptr, {source.name()});
        passes.run("twice", target, nullptr, {source.name()});
        glFinish();
    }
    // Needed to collect the last frame of the loop, as a frame is read after it has ended.
    passes.beginFrame();
    EXPECT_EQ(timer.measuredFrames("once"), 4u);
    // One frame before the loop and three in it make 4, although this pass ran 8 times.
    EXPECT_EQ(timer.measuredFrames("twice"), 4u);
    EXPECT_EQ(timer.measuredFrames("never"), 0u);
    const std::optional<double> once = timer.averageMilliseconds("once");
    const std::optional<double> twice = timer.averageMilliseconds("twice");
    ASSERT_TRUE(once && twice);
    EXPECT_GT(*once, 0.0);
    EXPECT_GT(*twice, 0.0);
    EXPECT_FALSE(timer.averageMilliseconds("never"));
    const std::string summary = timer.summary();
    // Passes are listed in the order they first ran, each name followed by a space and parted from
    // the next by a comma.
    EXPECT_EQ(summary.find("once "), 0u) << summary;
    EXPECT_NE(summary.find(", twice "), std::string::npos) << summary;
    EXPECT_EQ(timer.droppedFrames(), 0u);
    EXPECT_EQ(drainGLErrors(), static_cast<GLenum>(GL_NO_ERROR));
}

// Whatever the passes before it left (a program current, another unit active, a colour, a
// matrix), the console draws its text the same.
TEST_F(PassTest, TheConsoleSetsTheStateItDrawsWith) {
    GLRenderTexture target(256, 64, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE);
    Console console;
    console.areaWidth = 256;
    console.areaHeight = 64;
    console.addMessage("Lumo");
    auto drawFrame = [&] {
        target.bindAndClear();
        console.draw();
        std::vector<std::uint8_t> pixels = readRgba(0, 0, 256, 64);
        target.unbind();
        return pixels;
    };
    drawFrame(); // the message's first frame has no band yet
    // The reference image, drawn before the state is disturbed; the later frame has to equal it
    // byte for byte.
    const std::vector<std::uint8_t> clean = drawFrame();
    const auto red =
        program("red.glsl", "void main() { gl_FragColor = vec4(1.0, 0.0, 0.0, 1.0); }");
    glActiveTextureARB(GL_TEXTURE2);
    glColor4f(0.0f, 1.0f, 0.0f, 0.3f);
    glMatrixMode(GL_MODELVIEW);
    // Would move the text by half a unit each way if the console drew with the matrix it found.
    glTranslatef(0.5f, 0.5f, 0.0f);
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
    const std::vector<std::uint8_t> afterMess = drawFrame();
    glUseProgramObjectARB(0);
    EXPECT_EQ(afterMess, clean);
    // The console also leaves a known state behind: unit 0 active and blending off, whatever was
    // active before.
    EXPECT_EQ(integer(GL_ACTIVE_TEXTURE), GL_TEXTURE0);
    EXPECT_FALSE(glIsEnabled(GL_BLEND));
}

} // namespace
} // namespace lumo
