// One framebuffer with several colour textures that a single pass writes together: texture i
// is colour attachment i and receives the shader's output i (gl_FragData[i]).
//
// bind and unbind behave as for GLRenderTexture (no GL call when already in the requested
// state; unbind returns to the window's framebuffer and the viewport saved by the first bind).
// Unlike a single target, every bind checks that the framebuffer is complete.
#pragma once

#include "base/GLTexture.h"

#include <GL/glew.h>
#include <array>

namespace lumo {

class GLMultiRenderTexture {
public:
    static constexpr int kMaxTargets = 8;

    // count colour targets (1 to kMaxTargets; anything else is a failed check), all of the
    // same size and formats, linear filters, clamp-to-edge wrap, contents undefined. The
    // window's framebuffer is bound again afterwards; the viewport is not touched. The last
    // texture made is left bound on unit 0, which is left active.
    GLMultiRenderTexture(int width, int height, int count, GLint internalFormat, GLenum format,
                         GLenum type);
    ~GLMultiRenderTexture() { release(); }

    GLMultiRenderTexture(GLMultiRenderTexture&& other) noexcept;
    GLMultiRenderTexture& operator=(GLMultiRenderTexture&& other) noexcept;
    GLMultiRenderTexture(const GLMultiRenderTexture&) = delete;
    GLMultiRenderTexture& operator=(const GLMultiRenderTexture&) = delete;

    // Saves the viewport, binds the framebuffer, directs outputs 0 to count - 1 to the
    // attachments and checks completeness; then sets the viewport to the whole target. An
    // incomplete framebuffer is a failed check ("FB incomplete"); the window's framebuffer is
    // bound again before the report, so the target and GL agree that it is not bound.
    void bind();
    void unbind();

    // Deletes the framebuffer, then the textures; all names are 0 afterwards. The one place
    // where this class frees GL objects; the destructor calls it too.
    void release();

    // textures()[i] for i below count(); the names beyond count() are 0.
    std::array<GLuint, kMaxTargets> textures() const;
    GLuint framebuffer() const { return framebuffer_; }
    int width() const { return width_; }
    int height() const { return height_; }
    int count() const { return count_; }
    bool isBound() const { return bound_; }
    GLint internalFormat() const { return internalFormat_; }
    GLenum format() const { return format_; }
    GLenum type() const { return type_; }

private:
    GLuint framebuffer_ = 0;
    std::array<GLTexture, kMaxTargets> textures_;
    int width_;
    int height_;
    int count_;
    // The viewport in force when bind last took effect (x, y, width, height).
    std::array<GLint, 4> savedViewport_{};
    bool bound_ = false;
    GLint internalFormat_;
    GLenum format_;
    GLenum type_;
};

} // namespace lumo
