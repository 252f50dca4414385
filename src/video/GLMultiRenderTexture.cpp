/*
 * Lets one draw fill several equally sized textures through a single framebuffer object. The
 * constructor attaches the textures once; after that, bind and unbind bracket the drawing and
 * switch framebuffer and viewport together. The bound_ flag and the saved viewport link the two
 * calls, so both travel along in a move, and release goes through unbind before it deletes
 * anything.
 */
#include "video/GLMultiRenderTexture.h"

#include "base/RTAssert.h"

#include <string>
#include <utility>

namespace lumo {
namespace {

constexpr const char* kSource = "GLMultiRenderTexture";

// bind hands the first count entries to glDrawBuffers.
constexpr std::array<GLenum, GLMultiRenderTexture::kMaxTargets> kDrawBufferList = {
    GL_COLOR_ATTACHMENT0_EXT, GL_COLOR_ATTACHMENT1_EXT, GL_COLOR_ATTACHMENT2_EXT,
    GL_COLOR_ATTACHMENT3_EXT, GL_COLOR_ATTACHMENT4_EXT, GL_COLOR_ATTACHMENT5_EXT,
    GL_COLOR_ATTACHMENT6_EXT, GL_COLOR_ATTACHMENT7_EXT};

} // namespace

GLMultiRenderTexture::GLMultiRenderTexture(int width, int height, int count, GLint internalFormat,
                                           GLenum format, GLenum type)
    : width_(width)
    , height_(height)
    , count_(count)
    , internalFormat_(internalFormat)
    , format_(format)
    , type_(type) {
    // The texture names live in a fixed array; more than it holds would write past it.
    RT_ASSERT(kSource, count >= 1 && count <= kMaxTargets, "count >= 1 && count <= 8",
              "Render target count must be between 1 and 8, got " + std::to_string(count) + ".");

    glGenFramebuffersEXT(1, &framebuffer_);
    glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, framebuffer_);
    glActiveTextureARB(GL_TEXTURE0);
    for (int i = 0; i < count_; ++i) {
        textures_[i] = GLTexture(width_, height_, internalFormat_, format_, type_, GL_LINEAR,
                                 GL_CLAMP_TO_EDGE);
        glFramebufferTexture2DEXT(GL_FRAMEBUFFER_EXT, GL_COLOR_ATTACHMENT0_EXT + i, GL_TEXTURE_2D,
                                  textures_[i].name(), 0);
    }
    glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);
}

// Zeroing the source's framebuffer name and bound flag makes its destructor skip the unbind and
// the framebuffer deletion, which are now this object's duty.
GLMultiRenderTexture::GLMultiRenderTexture(GLMultiRenderTexture&& other) noexcept
    : framebuffer_(std::exchange(other.framebuffer_, 0))
    , textures_(std::move(other.textures_))
    , width_(other.width_)
    , height_(other.height_)
    , count_(other.count_)
    , savedViewport_(other.savedViewport_)
    , bound_(std::exchange(other.bound_, false))
    , internalFormat_(other.internalFormat_)
    , format_(other.format_)
    , type_(other.type_) {}

GLMultiRenderTexture& GLMultiRenderTexture::operator=(GLMultiRenderTexture&& other) noexcept {
    if (this != &other) {
        // This object's own framebuffer has to go before its name is overwritten, or nothing could
        // delete it any more.
        release();
        framebuffer_ = std::exchange(other.framebuffer_, 0);
        textures_ = std::move(other.textures_);
        width_ = other.width_;
        height_ = other.height_;
        count_ = other.count_;
        savedViewport_ = other.savedViewport_;
        bound_ = std::exchange(other.bound_, false);
        internalFormat_ = other.internalFormat_;
        format_ = other.format_;
        type_ = other.type_;
    }
    return *this;
}

void GLMultiRenderTexture::release() {
    // A target released while bound first gives back the window's framebuffer and the saved
    // viewport; deleting alone would leave the viewport at the target's size.
    unbind();
    if (framebuffer_ != 0) {
        glDeleteFramebuffersEXT(1, &framebuffer_);
        framebuffer_ = 0;
    }
    for (GLTexture& texture : textures_) {
        texture.release();
    }
}

std::array<GLuint, GLMultiRenderTexture::kMaxTargets> GLMultiRenderTexture::textures() const {
    std::array<GLuint, kMaxTargets> names{};
    for (int i = 0; i < kMaxTargets; ++i) {
        names[static_cast<std::size_t>(i)] = textures_[static_cast<std::size_t>(i)].name();
    }
    return names;
}

void GLMultiRenderTexture::bind() {
    // A repeated bind must not save again: with a 1280x720 window and a 640x360 target it would
    // store 640x360, and unbind would then leave the window with that viewport.
    if (bound_) {
        return;
    }
    glGetIntegerv(GL_VIEWPORT, savedViewport_.data());
    glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, framebuffer_);
    // Draw buffers are state of the bound framebuffer object, so this follows the bind; a count of
    // 2 sends outputs 0 and 1 to attachments 0 and 1.
    glDrawBuffers(count_, kDrawBufferList.data());
    const GLenum status = glCheckFramebufferStatusEXT(GL_FRAMEBUFFER_EXT);
    if (status != GL_FRAMEBUFFER_COMPLETE_EXT) {
        glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);
    }
    RT_ASSERT(kSource, status == GL_FRAMEBUFFER_COMPLETE_EXT,
              "glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE",
              "FB incomplete");
    // Reached only with a complete framebuffer, so a failed bind changes neither the viewport nor
    // bound_.
    glViewport(0, 0, width_, height_);
    bound_ = true;
}

void GLMultiRenderTexture::unbind() {
    if (!bound_) {
        return;
    }
    glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);
    glViewport(savedViewport_[0], savedViewport_[1], savedViewport_[2], savedViewport_[3]);
    bound_ = false;
}

} // namespace lumo
