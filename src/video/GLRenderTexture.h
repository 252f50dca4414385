// A render target: one 2-D texture with a framebuffer of its own, so that a pass can draw into
// it and a later pass can sample it.
//
// Targets are never nested: unbind always returns to the window's framebuffer, so every pass
// unbinds its target before the next one is bound. bind and unbind issue no GL call at all when
// the target is already in the requested state.
#pragma once

#include "base/GLTexture.h"

#include <GL/glew.h>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace lumo {

class GLRenderTexture {
public:
    // Storage only: the contents are undefined until something is drawn or uploaded. Filters
    // GL_LINEAR, wrap GL_CLAMP_TO_EDGE; the new texture is left bound on unit 0, which is left
    // active, and the target is left unbound. No completeness check is made.
    GLRenderTexture(int width, int height, GLint internalFormat, GLenum format, GLenum type);
    ~GLRenderTexture() { release(); }

    GLRenderTexture(GLRenderTexture&& other) noexcept;
    GLRenderTexture& operator=(GLRenderTexture&& other) noexcept;
    GLRenderTexture(const GLRenderTexture&) = delete;
    GLRenderTexture& operator=(const GLRenderTexture&) = delete;

    // Saves the viewport in force, binds the framebuffer and sets the viewport to the whole
    // target. Nothing when already bound, so the viewport saved is the one before the first
    // bind.
    void bind();
    // Binds the window's framebuffer and restores the saved viewport. Nothing when not bound.
    void unbind();
    // bind, then clear to (0, 0, 0, 0); the clear colour stays (0, 0, 0, 0).
    void bindAndClear();
    // GL_NEAREST or GL_LINEAR for both minification and magnification. Leaves unit 0 active
    // with the texture bound on it.
    void setFilter(GLint filter);

    // The target's colour image as 8-bit R, G, B, rows of width * 3 bytes without gaps, the
    // bottom row first (as GL returns it), whatever the width. Binds the target if it is not
    // bound and leaves it unbound in every case. The pack alignment is restored afterwards.
    std::vector<std::uint8_t> readRgbPixels();
    // Reads the colour image back as readRgbPixels does, here on the calling thread, and hands
    // it to the background PNG writer (PngWriter), which writes it as fileName; the caller never
    // waits for the file. Leaves the target unbound.
    void saveAsPng(const std::string& fileName);

    // Deletes the framebuffer, then the texture; both names are 0 afterwards. The one place
    // where this class frees GL objects; the destructor calls it too. Releasing a bound target
    // leaves the window's framebuffer bound and the saved viewport restored.
    void release();

    GLuint texture() const { return texture_.name(); }
    GLuint framebuffer() const { return framebuffer_; }
    int width() const { return width_; }
    int height() const { return height_; }
    bool isBound() const { return bound_; }
    GLint internalFormat() const { return internalFormat_; }
    GLenum format() const { return format_; }
    GLenum type() const { return type_; }

private:
    GLuint framebuffer_ = 0;
    GLTexture texture_;
    int width_;
    int height_;
    // The viewport in force when bind last took effect (x, y, width, height).
    std::array<GLint, 4> savedViewport_{};
    bool bound_ = false;
    GLint internalFormat_;
    GLenum format_;
    GLenum type_;
};

} // namespace lumo
