/*
 * Builds GLFragmentProgram objects from shader files in a scratch directory and checks them by the
 * pixels they draw, the text they print and the GL objects they leave. A program is made from a
 * header string and a file; the setters change its uniforms and leave it current, and a quad drawn
 * into a small render target shows the effect. Failed builds are compared with the driver's own
 * log, fetched separately. Since programs stay current and GL errors stay pending until cleared,
 * the tests reset the current program and drain the errors as they go.
 */
#include "base/RTAssert.h"
#include "fixtures/GLTestContext.h"
#include "fixtures/ScratchDir.h"
#include "video/GLFragmentProgram.h"
#include "video/GLQuad.h"
#include "video/GLRenderTexture.h"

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
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

// Comes ahead of the file's text, as GLSL wants #version before any other code. Each define needs
// its line break, or the next one would become part of its value. For 51 and 102 the shader sees
// FRAME_WIDTH as 51 and FRAME_HEIGHT as 102.
std::string shaderHeader(int frameWidth, int frameHeight) {
    return "#version 410 compatibility \n#define FRAME_WIDTH " + std::to_string(frameWidth) +
           " \n#define FRAME_HEIGHT " + std::to_string(frameHeight) + " \n";
}

using Rgba = std::vector<std::uint8_t>;

class ProgramTest : public GLTestContext {
protected:
    // Writes shaders/<name> into the scratch directory and returns its relative path.
    std::string writeShader(const std::string& name, const std::string& text) {
        std::filesystem::create_directories("shaders");
        const std::string path = "shaders/" + name;
        test::writeBytes(path, text);
        return path;
    }

    // Runs one pass into target with whatever program is current and returns its pixels.
    static std::vector<std::uint8_t> drawInto(GLRenderTexture& target) {
        target.bindAndClear();
        drawFullScreenQuad();
        // Has to come before unbind, because the pixels are read from the framebuffer bound at
        // that moment.
        std::vector<std::uint8_t> pixels = readRgba(0, 0, target.width(), target.height());
        target.unbind();
        return pixels;
    }

    static GLint currentProgram() {
        GLint program = 0;
        glGetIntegerv(GL_CURRENT_PROGRAM, &program);
        return program;
    }

    // The driver's whole compile log (or link log) for the same two source strings, fetched
    // through the core entry points with the length GL reports, so nothing is cut.
    static std::string driverLog(const std::string& header, const std::string& text, bool link) {
        const GLuint shader = glCreateShader(GL_FRAGMENT_SHADER);
        // Passed as two strings, header first, with null lengths, so GL reads each up to its
        // terminator and treats them as one source.
        const char* sources[2] = {header.c_str(), text.c_str()};
        glShaderSource(shader, 2, sources, nullptr);
        glCompileShader(shader);
        std::string log;
        GLint length = 0;
        if (!link) {
            glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
            // The length GL reports counts the closing NUL, so the string is that much too long
            // until it is cut at the end. With no log the length is 0 and the string stays empty.
            log.resize(static_cast<std::size_t>(length));
            glGetShaderInfoLog(shader, length, nullptr, log.data());
        } else {
            const GLuint program = glCreateProgram();
            glAttachShader(program, shader);
            glLinkProgram(program);
            glGetProgramiv(program, GL_INFO_LOG_LENGTH, &length);
            log.resize(static_cast<std::size_t>(length));
            glGetProgramInfoLog(program, length, nullptr, log.data());
            // Deleting the program detaches its shader, so the delete that follows frees the
            // shader at once. Nothing may survive this helper, as the caller checks for leftover
            // objects right after using it.
            glDeleteProgram(program);
        }
        glDeleteShader(shader);
        // Cuts at the first NUL, which drops the terminator counted above; a log without one keeps
        // its full size.
        log.resize(log.find('\0') == std::string::npos ? log.size() : log.find('\0'));
        return log;
    }

    // True when any shader or program object exists among the first names a fresh context
    // hands out.
    static bool anyShaderObjectExists() {
        // Shaders and programs share one set of names, so a single loop asks about both. It begins
        // at 1 because 0 never names an object.
        for (GLuint name = 1; name < 256; ++name) {
            if (glIsShader(name) || glIsProgram(name)) {
                return true;
            }
        }
        return false;
    }

    ScratchDir scratch_;
};

// Dividing by 255 makes each constant come back as the same byte from an 8-bit target: a frame
// width of 51 gives 51 / 255 = 0.2, which is stored as 51.
constexpr const char* kConstantColour =
    "void main() {\n"
    "    gl_FragColor = vec4(float(FRAME_WIDTH) / 255.0, float(FRAME_HEIGHT) / 255.0,\n"
    "                        204.0 / 255.0, 1.0);\n"
    "}\n";

// The header comes first and its constants reach the file's text: the colour is made of them.
TEST_F(ProgramTest, HeaderAndFileRenderAColourMadeOfTheFrameSize) {
    struct Case {
        int frameWidth;
        int frameHeight;
    };
    // Two sizes, so that neither a fixed colour nor a width and height mixed up could pass.
    for (const Case& c : {Case{51, 102}, Case{17, 250}}) {
        SCOPED_TRACE(std::to_string(c.frameWidth) + "x" + std::to_string(c.frameHeight));
        const std::string path = writeShader("constant.glsl", kConstantColour);
        GLFragmentProgram program(path, shaderHeader(c.frameWidth, c.frameHeight));
        ASSERT_NE(program.programObject(), 0u);
        EXPECT_EQ(program.path(), path);
        GLint attached = 0;
        glGetObjectParameterivARB(program.programObject(), GL_OBJECT_ATTACHED_OBJECTS_ARB,
                                  &attached);
        // The fragment shader alone is attached; there is no vertex shader, and the fixed-function
        // vertex stage feeds gl_TexCoord.
        EXPECT_EQ(attached, 1);

        GLRenderTexture target(16, 8, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE);
        glUseProgramObjectARB(program.programObject());
        const auto pixels = drawInto(target);
        glUseProgramObjectARB(0);
        for (std::size_t i = 0; i < pixels.size(); i += 4) {
            // ASSERT rather than EXPECT stops at the first wrong pixel instead of reporting all
            // 128.
            ASSERT_EQ(Rgba(pixels.begin() + i, pixels.begin() + i + 4),
                      (Rgba{static_cast<std::uint8_t>(c.frameWidth),
                            static_cast<std::uint8_t>(c.frameHeight), 204, 255}))
                << "pixel " << i / 4;
        }
        EXPECT_EQ(drainGLErrors(), static_cast<GLenum>(GL_NO_ERROR));
    }
}

// Gives each uniform a channel of its own: level goes to red, index to green, and blue shows which
// texture unit source reads.
constexpr const char* kUniformShader = "uniform float level;\n"
                                       "uniform int index;\n"
                                       "uniform sampler2D source;\n"
                                       "void main() {\n"
                                       "    gl_FragColor = vec4(level, float(index) / 255.0,\n"
                                       "        texture2D(source, gl_TexCoord[0].st).b, 1.0);\n"
                                       "}\n";

// Each setter changes what the program draws, and the program is current afterwards: the pass
// draws without making any program current itself.
TEST_F(ProgramTest, UniformsSetByNameChangeTheOutputAndLeaveTheProgramCurrent) {
    struct Case {
        const char* label;
        std::function<void(GLFragmentProgram&)> set;
        Rgba expected;
    };
    // Uniforms start at 0 after linking, so what a case does not set shows as 0 in red and green,
    // and as the 11 of unit 0 in blue. Setting source to 1 changes the blue to the 77 of unit 1.
    const std::vector<Case> cases = {
        {"float",
         [](GLFragmentProgram& p) { p.setUniformFloat("level", 64.0f / 255.0f); },
         {64, 0, 11, 255}},
        {"int", [](GLFragmentProgram& p) { p.setUniformInt("index", 200); }, {0, 200, 11, 255}},
        {"sampler unit",
         [](GLFragmentProgram& p) { p.setUniformInt("source", 1); },
         {0, 0, 77, 255}},
        {"last value wins",
         [](GLFragmentProgram& p) {
             p.setUniformFloat("level", 64.0f / 255.0f);
             p.setUniformFloat("level", 128.0f / 255.0f);
         },
         {128, 0, 11, 255}},
    };
    const std::string path = writeShader("uniforms.glsl", kUniformShader);
    // Unit 0 and unit 1 hold one-texel textures whose blue channels tell them apart.
    glActiveTextureARB(GL_TEXTURE1);
    // Made while unit 1 is active and left bound there; the loop binds unit 0 again for each case
    // but never unit 1.
    const GLuint unit1 = makeTexture(1, 1, {0, 0, 77, 255});
    glActiveTextureARB(GL_TEXTURE0);
    const GLuint unit0 = makeTexture(1, 1, {0, 0, 11, 255});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh program for each case, so no uniform value carries over from the case before.
        GLFragmentProgram program(path, shaderHeader(64, 64));
        GLRenderTexture target(4, 4, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE);
        glActiveTextureARB(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, unit0);
        // With no program current beforehand, the check after the setter proves that the setter
        // made it current.
        glUseProgramObjectARB(0);
        c.set(program);
        EXPECT_EQ(currentProgram(), static_cast<GLint>(program.programObject()));
        const auto pixels = drawInto(target);
        glUseProgramObjectARB(0);
        // The first and last pixels stand for the whole target, since the textures have one texel
        // and the colour is the same everywhere.
        EXPECT_EQ(Rgba(pixels.begin(), pixels.begin() + 4), c.expected);
        EXPECT_EQ(Rgba(pixels.end() - 4, pixels.end()), c.expected);
    }
    EXPECT_EQ(drainGLErrors(), static_cast<GLenum>(GL_NO_ERROR));
    glDeleteTextures(1, &unit0);
    glDeleteTextures(1, &unit1);
}

// A name the program lacks, or one the driver dropped because nothing reads it, costs one
// warning line per call and nothing else: later uniforms and passes work as before.
TEST_F(ProgramTest, MissingUniformWarnsOncePerCallAndChangesNothingElse) {
    // Declares a uniform that main never reads. The driver may drop it when linking, and looking
    // it up then fails just as for a name that was never declared.
    const std::string path =
        writeShader("unused.glsl", std::string("uniform float unused;\n") + kUniformShader);
    struct Case {
        const char* label;
        std::function<void(GLFragmentProgram&)> set;
        std::string warningLine;
    };
    const std::vector<Case> cases = {
        {"float absent", [](GLFragmentProgram& p) { p.setUniformFloat("absent", 1.0f); },
         "Warning: Pixelshader shaders/unused.glsl: Could not find float Uniform \"absent\", "
         "parameter NOT set.\n"},
        {"int absent", [](GLFragmentProgram& p) { p.setUniformInt("absent", 3); },
         "Warning: Pixelshader shaders/unused.glsl: Could not find int Uniform \"absent\", "
         "parameter NOT set.\n"},
        {"float optimised away", [](GLFragmentProgram& p) { p.setUniformFloat("unused", 1.0f); },
         "Warning: Pixelshader shaders/unused.glsl: Could not find float Uniform \"unused\", "
         "parameter NOT set.\n"},
    };
    glActiveTextureARB(GL_TEXTURE0);
    const GLuint texture = makeTexture(1, 1, {0, 0, 11, 255});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        GLFragmentProgram program(path, shaderHeader(64, 64));
        GLRenderTexture target(4, 4, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE);
        glUseProgramObjectARB(0);
        CaptureStdout();
        EXPECT_NO_THROW(c.set(program));
        // The same call again: the warning is not held back after the first time, so the captured
        // text holds the line twice.
        EXPECT_NO_THROW(c.set(program));
        EXPECT_EQ(GetCapturedStdout(), c.warningLine + c.warningLine);
        EXPECT_EQ(currentProgram(), static_cast<GLint>(program.programObject()));

        CaptureStdout();
        // A uniform that exists prints nothing, and its value still arrives after the failed
        // calls: 32 / 255 gives the red byte 32 below.
        program.setUniformFloat("level", 32.0f / 255.0f);
        EXPECT_EQ(GetCapturedStdout(), "");
        glBindTexture(GL_TEXTURE_2D, texture);
        const auto pixels = drawInto(target);
        glUseProgramObjectARB(0);
        EXPECT_EQ(Rgba(pixels.begin(), pixels.begin() + 4), (Rgba{32, 0, 11, 255}));
        EXPECT_EQ(drainGLErrors(), static_cast<GLenum>(GL_NO_ERROR));
    }
    glDeleteTextures(1, &texture);
}

// Many statements that each name an undeclared identifier: the driver reports every one, so
// the log runs well past what the program keeps of it.
std::string manyErrors() {
    // Each of the 400 names is different, so the driver cannot fold the errors into one report for
    // a repeated name.
    std::string text = "void main() {\n";
    for (int i = 0; i < 400; ++i) {
        text += "    float value" + std::to_string(i) + " = undeclaredIdentifier" +
                std::to_string(i) + ";\n";
    }
    return text + "    gl_FragColor = vec4(1.0);\n}\n";
}

// Every way a build fails writes the report of the step that failed, raises RTAssertException
// and leaves no GL object behind.
TEST_F(ProgramTest, BuildFailuresReportTheFailingStep) {
    const std::string header = shaderHeader(64, 64);
    // Which driver log the report must end with; None is for failures found before the driver has
    // compiled anything.
    enum class Log { None, Compile, Link };
    struct Case {
        const char* label;
        std::string file;
        std::optional<std::string> text; // no file at all when empty
        bool pendingError;
        std::string expectedBeforeLog; // the report up to the driver's log, line as N
        Log log;
        std::size_t minimumLogLength; // the driver's whole log must be at least this long
    };
    // The cases follow the order of a build. The missing file stops it before any shader is
    // compiled. The second #version comes after the header and so is an error in compiling. The
    // unresolved function compiles, because a prototype is enough for that, and fails in linking.
    // In the last case the shader is valid, but the error already pending is picked up by the
    // check made after the shader object is created.
    const std::vector<Case> cases = {
        {"missing file", "missing.glsl", std::nullopt, false,
         "Runtime assertion failed in stuff on line N\n# Check: stat(name, &fileStats) == 0\n"
         "# Message: Could not 'stat' shader file \"shaders/missing.glsl\" to determine its "
         "size.\n",
         Log::None, 0},
        {"own version line", "versioned.glsl",
         "#version 410 compatibility\nvoid main() { gl_FragColor = vec4(1.0); }\n", false,
         "Runtime assertion failed in GLFragmentProgram on line N\n# Check: false\n"
         "# Message: Shader compilation error - shader file: shaders/versioned.glsl\n",
         Log::Compile, 1},
        {"syntax error", "syntax.glsl", "void main() { gl_FragColor = vec4(1.0) }\n", false,
         "Runtime assertion failed in GLFragmentProgram on line N\n# Check: false\n"
         "# Message: Shader compilation error - shader file: shaders/syntax.glsl\n",
         Log::Compile, 1},
        {"log longer than the buffer", "long_log.glsl", manyErrors(), false,
         "Runtime assertion failed in GLFragmentProgram on line N\n# Check: false\n"
         "# Message: Shader compilation error - shader file: shaders/long_log.glsl\n",
         Log::Compile, GLFragmentProgram::kInfoLogBufferSize},
        {"unresolved function", "unresolved.glsl",
         "vec4 colour();\nvoid main() { gl_FragColor = colour(); }\n", false,
         "Runtime assertion failed in GLFragmentProgram on line N\n# Check: false\n"
         "# Message: Program object linking error: - shader file: shaders/unresolved.glsl\n",
         Log::Link, 1},
        {"error left pending by an earlier call", "plain.glsl",
         "void main() { gl_FragColor = vec4(1.0); }\n", true,
         "Runtime GL assertion failed in GLFragmentProgram on line N\n"
         "# OpenGL error string: invalid enumerant\n"
         "# Message: Error creating shader object for shaders/plain.glsl\n",
         Log::None, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Removes the report of the case before, so that what is read below was written by this
        // one.
        std::filesystem::remove("error.log");
        const std::string path =
            c.text ? writeShader(c.file, *c.text) : std::string("shaders/") + c.file;
        std::string expected = c.expectedBeforeLog;
        if (c.log != Log::None) {
            const std::string log = driverLog(header, *c.text, c.log == Log::Link);
            // For the long log the minimum is the buffer size itself, one more than the characters
            // kept, so the case is sure to cut something off.
            ASSERT_GE(log.size(), c.minimumLogLength) << log;
            // A buffer of that size holds one character less than its size, plus the terminator. A
            // shorter log is taken whole, as substr stops at the end of the string.
            expected += log.substr(0, GLFragmentProgram::kInfoLogBufferSize - 1) + "\n";
        }
        // Checked before the build as well as after it, so that an object found afterwards can
        // only come from the failed build.
        ASSERT_FALSE(anyShaderObjectExists());
        if (c.pendingError) {
            glEnable(0x7FFF); // not a capability: GL_INVALID_ENUM stays pending
        }
        CaptureStderr();
        EXPECT_THROW(GLFragmentProgram(path, header), RTAssertException);
        const std::string stderrText = GetCapturedStderr();
        const std::string report = slurp("error.log");
        // The line number is replaced by N before comparing, so edits to the sources that raise
        // the reports do not break the expected texts.
        EXPECT_EQ(withoutLineNumber(report), expected);
        EXPECT_EQ(stderrText, report);
        EXPECT_FALSE(anyShaderObjectExists());
        EXPECT_EQ(currentProgram(), 0);
        // Also covers the last case: the error set on purpose must have been taken up by the
        // report and not be left for the next test.
        EXPECT_EQ(drainGLErrors(), static_cast<GLenum>(GL_NO_ERROR));
    }
}

// Release, destruction and a move assignment over a program each delete both of its objects;
// a moved-from program deletes nothing.
TEST_F(ProgramTest, ObjectsAreDeletedOnceByWhicheverOwnerHoldsThem) {
    const std::string path = writeShader("constant.glsl", kConstantColour);
    const std::string header = shaderHeader(10, 20);
    // Each function ends the ownership of the first program in its own way; the checks after it
    // are the same for all.
    struct Case {
        const char* label;
        std::function<void(std::optional<GLFragmentProgram>&)> end;
    };
    const std::vector<Case> cases = {
        {"release", [](std::optional<GLFragmentProgram>& p) { p->release(); }},
        {"release then destroy",
         [](std::optional<GLFragmentProgram>& p) {
             p->release();
             p.reset();
         }},
        {"destroy", [](std::optional<GLFragmentProgram>& p) { p.reset(); }},
        {"moved over",
         [&](std::optional<GLFragmentProgram>& p) { *p = GLFragmentProgram(path, header); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::optional<GLFragmentProgram> program(std::in_place, path, header);
        // Noted before the end function runs, because afterwards the owner may be empty, gone or
        // holding another program.
        const GLuint programName = program->programObject();
        const GLuint shaderName = program->shaderObject();
        ASSERT_TRUE(glIsProgram(programName));
        ASSERT_TRUE(glIsShader(shaderName));
        c.end(program);
        EXPECT_FALSE(glIsProgram(programName));
        // A shader that is still attached is only marked when deleted and keeps its name, so this
        // also shows that the program no longer holds it.
        EXPECT_FALSE(glIsShader(shaderName));
        // Destroys what is left: the released program, which must not delete twice, or the
        // replacement from the move. After a case that already emptied the optional it does
        // nothing.
        program.reset();
        EXPECT_FALSE(anyShaderObjectExists());
        EXPECT_EQ(drainGLErrors(), static_cast<GLenum>(GL_NO_ERROR));
    }

    std::optional<GLFragmentProgram> first(std::in_place, path, header);
    const GLuint programName = first->programObject();
    GLFragmentProgram second(std::move(*first));
    EXPECT_EQ(first->programObject(), 0u);
    EXPECT_EQ(first->shaderObject(), 0u);
    // Destroys the moved-from program, whose names are 0, so the objects now held by second must
    // survive it.
    first.reset();
    EXPECT_TRUE(glIsProgram(programName));
    EXPECT_EQ(second.programObject(), programName);
    GLRenderTexture target(2, 2, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE);
    glUseProgramObjectARB(second.programObject());
    const auto pixels = drawInto(target);
    glUseProgramObjectARB(0);
    // The moved program still draws: the header's 10 and 20 in red and green, with the fixed 204
    // in blue.
    EXPECT_EQ(Rgba(pixels.begin(), pixels.begin() + 4), (Rgba{10, 20, 204, 255}));
}

} // namespace
} // namespace lumo
