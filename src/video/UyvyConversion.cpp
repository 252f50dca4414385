#include "video/UyvyConversion.h"

#include "video/GLPassRunner.h"
#include "video/GLRenderTexture.h"

#include <GL/glew.h>

namespace lumo {
namespace {

constexpr const char* kShader = "shaders/uyvy_to_rgb_smooth.glsl";

} // namespace

UyvyConversion::UyvyConversion(GLPassRunner& passes, int frameWidth, int frameHeight,
                               const std::string& shaderHeader)
    : passes_(passes)
    , frameWidth_(frameWidth)
    , frameHeight_(frameHeight)
    // One texel per UYVY group of two pixels; the first upload fills it before it is drawn.
    , texture_(frameWidth / 2, frameHeight, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, GL_NEAREST,
               GL_CLAMP)
    , toTarget_(kShader, shaderHeader)
    , toWindow_(kShader, shaderHeader + "#define TO_WINDOW 1 \n")
    , toWindowBilinear_(kShader, shaderHeader + "#define TO_WINDOW 1 \n#define BILINEAR 1 \n")
    , origin_(glGetUniformLocationARB(toTarget_.programObject(), "origin")) {}

void UyvyConversion::upload(const void* frame) {
    glActiveTextureARB(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, texture_.name());
    // Rows of frameWidth / 2 texels of 4 bytes: always a multiple of the default alignment.
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, frameWidth_ / 2, frameHeight_, GL_RGBA,
                    GL_UNSIGNED_BYTE, frame);
}

void UyvyConversion::convertInto(GLRenderTexture& target) {
    passes_.run("convert", target, &toTarget_, {texture_.name()}, PassOptions{},
                [this] { glUniform2iARB(origin_, 0, 0); });
}

void UyvyConversion::drawIntoWindow(bool nearest, const std::array<int, 4>& viewport) {
    // At the frame's size every window pixel is one frame pixel, for both filters: the
    // one-pixel program, which finds it from the window position alone.
    if (viewport[2] == frameWidth_ && viewport[3] == frameHeight_) {
        passes_.run("convert to window", PassTarget::current(), &toTarget_, {texture_.name()},
                    PassOptions{}, [&] { glUniform2iARB(origin_, viewport[0], viewport[1]); });
        return;
    }
    passes_.run("convert to window", PassTarget::current(),
                nearest ? &toWindow_ : &toWindowBilinear_, {texture_.name()});
}

void UyvyConversion::setFullRange(bool full) {
    for (GLFragmentProgram* program : {&toTarget_, &toWindow_, &toWindowBilinear_}) {
        if (full) {
            program->setUniformFloat("lowB", 0.0f);
            program->setUniformFloat("scale1", 1.0f);
            program->setUniformFloat("scale2", 1.0f);
        } else {
            program->setUniformFloat("lowB", 16.0f / 255.0f);
            program->setUniformFloat("scale1", 255.0f / 219.0f);
            program->setUniformFloat("scale2", 255.0f / 224.0f);
        }
    }
    glUseProgramObjectARB(0);
}

} // namespace lumo
