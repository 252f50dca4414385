/*
 * Lets a pass draw into a texture that a later pass samples. The bound flag and the saved viewport
 * belong together: bind sets both and unbind uses them up. Construction, clearing, read-back and
 * release all go through that pair, so the viewport found before is the one restored. Read-back
 * copies the image into ordinary memory, which saveAsPng gives away with the job, so the target
 * can be drawn into again at once.
 */
#include "video/GLRenderTexture.h"

#include "video/PngWriter.h"

#include <utility>

namespace lumo {

GLRenderTexture::GLRenderTexture(int width, int height, GLint internalFormat, GLenum format,
                                 GLenum type)
    : texture_(width, height, internalFormat, format, type, GL_LINEAR, GL_CLAMP_TO_EDGE)
    , width_(width)
    , height_(height)
    , internalFormat_(internalFormat)
    , format_(format)
    , type_(type) {

    glGenFramebuffersEXT(1, &framebuffer_);
    // The attachment below goes to whichever framebuffer is bound. Using bind and unbind also
    // keeps the caller's viewport when a target is built between passes.
    bind();
    glFramebufferTexture2DEXT(GL_FRAMEBUFFER_EXT, GL_COLOR_ATTACHMENT0_EXT, GL_TEXTURE_2D,
                              texture_.name(), 0);
    unbind();
}

// The source keeps name 0 and a cleared bound flag, so its destructor neither deletes the
// framebuffer nor rebinds the window's. A target moved while bound stays bound, and the new owner
// holds the viewport to restore.
GLRenderTexture::GLRenderTexture(GLRenderTexture&& other) noexcept
    : framebuffer_(std::exchange(other.framebuffer_, 0))
    , texture_(std::move(other.texture_))
    , width_(other.width_)
    , height_(other.height_)
    , savedViewport_(other.savedViewport_)
    , bound_(std::exchange(other.bound_, false))
    , internalFormat_(other.internalFormat_)
    , format_(other.format_)
    , type_(other.type_) {}

GLRenderTexture& GLRenderTexture::operator=(GLRenderTexture&& other) noexcept {
    if (this != &other) {
        // Must come before the members are overwritten: the old framebuffer name would be lost,
        // and unbind needs the old saved viewport.
        release();
        framebuffer_ = std::exchange(other.framebuffer_, 0);
        texture_ = std::move(other.texture_);
        width_ = other.width_;
        height_ = other.height_;
        savedViewport_ = other.savedViewport_;
        bound_ = std::exchange(other.bound_, false);
        internalFormat_ = other.internalFormat_;
        format_ = other.format_;
        type_ = other.type_;
    }
    return *this;
}

void GLRenderTexture::release() {
    // A deleted framebuffer that is still bound falls back to the window's framebuffer, but the
    // viewport would stay the target's; unbinding first keeps the window's viewport.
    unbind();
    if (framebuffer_ != 0) {
        glDeleteFramebuffersEXT(1, &framebuffer_);
        framebuffer_ = 0;
    }
    texture_.release();
}

void GLRenderTexture::bind() {
    if (bound_) {
        return;
    }
    glGetIntegerv(GL_VIEWPORT, savedViewport_.data());
    glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, framebuffer_);
    glViewport(0, 0, width_, height_);
    bound_ = true;
}

void GLRenderTexture::unbind() {
    if (!bound_) {
        return;
    }
    glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);
    glViewport(savedViewport_[0], savedViewport_[1], savedViewport_[2], savedViewport_[3]);
    bound_ = false;
}

void GLRenderTexture::bindAndClear() {
    bind();
    glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
    glClear(GL_COLOR_BUFFER_BIT);
}

void GLRenderTexture::setFilter(GLint filter) {
    texture_.setFilter(filter);
}

std::vector<std::uint8_t> GLRenderTexture::readRgbPixels() {
    bind();
    glReadBuffer(GL_COLOR_ATTACHMENT0_EXT);
    // Widening before multiplying keeps the product out of int; 1920 x 1080 gives 6,220,800 bytes.
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width_) *
                                     static_cast<std::size_t>(height_) * 3);
    // Rows of width * 3 bytes are a multiple of 4 only for some widths; alignment 1 keeps
    // every row tight, so the buffer is never overrun.
    GLint packAlignment = 4;
    glGetIntegerv(GL_PACK_ALIGNMENT, &packAlignment);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, width_, height_, GL_RGB, GL_UNSIGNED_BYTE, pixels.data());
    glPixelStorei(GL_PACK_ALIGNMENT, packAlignment);
    unbind();
    return pixels;
}

void GLRenderTexture::saveAsPng(const std::string& fileName) {
    PngWriter::instance().write(PngJob{readRgbPixels(), width_, height_, fileName});
}

} // namespace lumo
