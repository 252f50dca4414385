/*
 * Ties one GL texture name to one object: the constructor makes and fills the texture, a move
 * passes the name on and leaves 0 behind, and release() deletes it. Name 0 stands for no texture,
 * so a moved-from object is destroyed without a GL call.
 */
#include "base/GLTexture.h"

#include <utility>

namespace lumo {

GLTexture::GLTexture(int width, int height, GLint internalFormat, GLenum format, GLenum type,
                     GLint filter, GLint wrap, const void* pixels)
    : width_(width)
    , height_(height) {
    glGenTextures(1, &name_);
    glActiveTextureARB(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, name_);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, wrap);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, wrap);
    // Only level 0 gets storage, so a mipmap minifying filter would leave the texture incomplete.
    glTexImage2D(GL_TEXTURE_2D, 0, internalFormat, width, height, 0, format, type, pixels);
}

GLTexture::GLTexture(GLTexture&& other) noexcept
    : name_(std::exchange(other.name_, 0))
    , width_(other.width_)
    , height_(other.height_) {}

GLTexture& GLTexture::operator=(GLTexture&& other) noexcept {
    // Without this test a self-move would delete the very texture it should keep.
    if (this != &other) {
        release();
        name_ = std::exchange(other.name_, 0);
        width_ = other.width_;
        height_ = other.height_;
    }
    return *this;
}

void GLTexture::setFilter(GLint filter) {
    glActiveTextureARB(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, name_);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
}

void GLTexture::release() noexcept {
    if (name_ != 0) {
        glDeleteTextures(1, &name_);
        name_ = 0;
    }
}

} // namespace lumo
