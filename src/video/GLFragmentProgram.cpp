#include "video/GLFragmentProgram.h"

#include "base/DataFiles.h"
#include "base/GLAssert.h"
#include "base/RTAssert.h"
#include "base/stuff.h"

#include <utility>

namespace lumo {
namespace {

constexpr const char* kSource = "GLFragmentProgram";

// The info log of a shader or program object. The buffer is given to GL with its true size, so
// GL writes at most kInfoLogBufferSize - 1 characters and the NUL; it starts zeroed, so a
// driver that writes nothing yields an empty log.
std::string infoLog(GLhandleARB object) {
    GLcharARB log[GLFragmentProgram::kInfoLogBufferSize] = {};
    glGetInfoLogARB(object, GLFragmentProgram::kInfoLogBufferSize, nullptr, log);
    log[GLFragmentProgram::kInfoLogBufferSize - 1] = '\0';
    return std::string(log);
}

} // namespace

GLFragmentProgram::GLFragmentProgram(std::string path, const std::string& header)
    : path_(std::move(path)) {
    try {
        build(header);
    } catch (...) {
        release();
        throw;
    }
}

void GLFragmentProgram::build(const std::string& header) {
    program_ = glCreateProgramObjectARB();

    {
        // The size check comes first, so a missing file is reported as one whose size cannot
        // be read. The text is read into a buffer sized by the read itself, which stays safe
        // should the file grow in between. Found in the working directory or, failing that,
        // among the program's installed data; a file found nowhere is reported by its path.
        const std::string file = dataFilePath(path_);
        fileSize(file);
        const std::string text = readFile(file);

        shader_ = glCreateShaderObjectARB(GL_FRAGMENT_SHADER_ARB);
        // Also reports any error an earlier, unrelated call left pending.
        GL_RT_ASSERT(kSource, "Error creating shader object for " + path_);

        const GLcharARB* sources[2] = {header.c_str(), text.c_str()};
        glShaderSourceARB(shader_, 2, sources, nullptr);
        GL_RT_ASSERT(kSource, "Error setting shader source for " + path_);
    } // The file's text is freed here; GL keeps its own copy.

    glCompileShaderARB(shader_);
    GLint compiled = 0;
    glGetObjectParameterivARB(shader_, GL_OBJECT_COMPILE_STATUS_ARB, &compiled);
    RT_ASSERT(kSource, compiled != 0, "false",
              "Shader compilation error - shader file: " + path_ + "\n" + infoLog(shader_));

    // The shader stays attached for the program's whole life.
    glAttachObjectARB(program_, shader_);
    GL_RT_ASSERT(kSource, "Error attaching fragment shader.");

    glLinkProgramARB(program_);
    GLint linked = 0;
    glGetObjectParameterivARB(program_, GL_OBJECT_LINK_STATUS_ARB, &linked);
    RT_ASSERT(kSource, linked != 0, "false",
              "Program object linking error: - shader file: " + path_ + "\n" + infoLog(program_));
}

GLFragmentProgram::GLFragmentProgram(GLFragmentProgram&& other) noexcept
    : path_(std::move(other.path_))
    , program_(std::exchange(other.program_, 0))
    , shader_(std::exchange(other.shader_, 0)) {}

GLFragmentProgram& GLFragmentProgram::operator=(GLFragmentProgram&& other) noexcept {
    if (this != &other) {
        release();
        path_ = std::move(other.path_);
        program_ = std::exchange(other.program_, 0);
        shader_ = std::exchange(other.shader_, 0);
    }
    return *this;
}

void GLFragmentProgram::release() {
    if (program_ != 0) {
        glDeleteObjectARB(std::exchange(program_, 0));
    }
    if (shader_ != 0) {
        glDeleteObjectARB(std::exchange(shader_, 0));
    }
}

GLint GLFragmentProgram::locate(const char* name, const char* kind) {
    glUseProgramObjectARB(program_);
    const GLint location = glGetUniformLocationARB(program_, name);
    if (location < 0) {
        warning("Pixelshader " + path_ + ": Could not find " + kind + " Uniform \"" + name +
                "\", parameter NOT set.");
    }
    return location;
}

void GLFragmentProgram::setUniformFloat(const char* name, float value) {
    const GLint location = locate(name, "float");
    if (location >= 0) {
        glUniform1fARB(location, value);
    }
}

void GLFragmentProgram::setUniformInt(const char* name, int value) {
    const GLint location = locate(name, "int");
    if (location >= 0) {
        glUniform1iARB(location, value);
    }
}

} // namespace lumo
