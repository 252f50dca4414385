// A 2-D GL texture with one owner: made with its storage and sampling parameters in one place,
// freed in one place, moved but never copied. Every texture of the program is one of these, so
// that a failure half-way through building a chain frees what was made.
#pragma once

#include <GL/glew.h>

namespace lumo {

class GLTexture {
public:
    // No texture (name 0).
    GLTexture() = default;
    // A texture of width x height with storage in internalFormat, filled from pixels (given in
    // format and type) or left undefined when pixels is null. Both filters are `filter`, both
    // wrap modes `wrap`. Unit 0 is made active and the new texture is left bound on it. The
    // unpack alignment in force is used for pixels.
    GLTexture(int width, int height, GLint internalFormat, GLenum format, GLenum type, GLint filter,
              GLint wrap, const void* pixels = nullptr);
    ~GLTexture() { release(); }

    GLTexture(GLTexture&& other) noexcept;
    GLTexture& operator=(GLTexture&& other) noexcept;
    GLTexture(const GLTexture&) = delete;
    GLTexture& operator=(const GLTexture&) = delete;

    // Both filters (GL_NEAREST or GL_LINEAR). Makes unit 0 active and leaves the texture bound
    // on it.
    void setFilter(GLint filter);

    // Deletes the texture; the name is 0 afterwards. The one place this class frees GL
    // objects; the destructor calls it too. Needs the context the texture was made in.
    void release() noexcept;

    GLuint name() const { return name_; }
    int width() const { return width_; }
    int height() const { return height_; }
    explicit operator bool() const { return name_ != 0; }

private:
    GLuint name_ = 0;
    int width_ = 0;
    int height_ = 0;
};

} // namespace lumo
