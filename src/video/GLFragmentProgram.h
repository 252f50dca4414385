// A GL program made of a single fragment shader: the shared shader header followed by the text
// of one shader file. There is no vertex shader; the fixed-function vertex stage hands the
// quad's texture coordinate (set 0) to the fragment shader.
//
// A program is built and linked once, in its constructor. Every failure there writes a report
// and raises RTAssertException; no half-built program is ever returned, and whatever GL objects
// were made before the failure are deleted again.
#pragma once

#include <GL/glew.h>
#include <string>

namespace lumo {

class GLFragmentProgram {
public:
    // Info logs are fetched into a buffer of this many bytes: at most 4095 characters and the
    // NUL. A longer log is cut there.
    static constexpr GLsizei kInfoLogBufferSize = 4096;

    // path: the shader file, also the name the failure reports and warnings give. header: the
    // text compiled in front of the file's text (its version line must come first, so the
    // file carries none of its own).
    GLFragmentProgram(std::string path, const std::string& header);
    ~GLFragmentProgram() { release(); }

    GLFragmentProgram(GLFragmentProgram&& other) noexcept;
    GLFragmentProgram& operator=(GLFragmentProgram&& other) noexcept;
    GLFragmentProgram(const GLFragmentProgram&) = delete;
    GLFragmentProgram& operator=(const GLFragmentProgram&) = delete;

    // Both make the program current and leave it current, then set the uniform by name. A
    // name the program lacks (or that the driver optimised away) sets nothing and writes a
    // warning line; nothing is thrown. setUniformInt also sets samplers, to the number of a
    // texture unit (0 for GL_TEXTURE0).
    void setUniformFloat(const char* name, float value);
    void setUniformInt(const char* name, int value);

    // Users make the program current with glUseProgramObjectARB(programObject()) and stop
    // with glUseProgramObjectARB(0). 0 once released.
    GLhandleARB programObject() const { return program_; }
    GLhandleARB shaderObject() const { return shader_; }
    const std::string& path() const { return path_; }

    // Deletes the program object, then the shader object; afterwards both handles are 0. The
    // one place where this class frees GL objects; the destructor calls it too, so releasing
    // early and destroying later deletes nothing twice.
    void release();

private:
    void build(const std::string& header);
    // Makes the program current and looks the uniform up; warns when it is missing.
    GLint locate(const char* name, const char* kind);

    std::string path_;
    GLhandleARB program_ = 0;
    GLhandleARB shader_ = 0;
};

} // namespace lumo
