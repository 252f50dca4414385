#include "video/ScalingManager.h"

#include "base/GLAssert.h"
#include "video/GLFragmentProgram.h"
#include "video/GLPassRunner.h"
#include "video/GLRenderTexture.h"

#include <GL/glew.h>

namespace lumo {
namespace {

constexpr const char* kSource = "ScalingManager";
constexpr const char* kInitError = "Error during ScalingManager initialization.";

void checkInit() {
    GL_RT_ASSERT(kSource, kInitError);
}

std::unique_ptr<GLFragmentProgram> lanczosProgram(const char* path, const std::string& header) {
    auto program = std::make_unique<GLFragmentProgram>(path, header);
    program->setUniformInt("source", 0);
    program->setUniformInt("lanczosLut", 1);
    return program;
}

} // namespace

ScalingManager::ScalingManager(GLPassRunner& passes, int frameWidth, int frameHeight,
                               const std::string& shaderHeader)
    : passes_(passes) {
    scaleLanczosStatic_ = lanczosProgram("shaders/scale_lanczos_static.glsl", shaderHeader);
    scaleLanczosAdaptive_ = lanczosProgram("shaders/scale_lanczos_adaptive.glsl", shaderHeader);
    calcSmoothness_ =
        std::make_unique<GLFragmentProgram>("shaders/calc_smoothness.glsl", shaderHeader);
    glUseProgramObjectARB(0); // setUniformInt leaves its program current
    smoothness_ = std::make_unique<GLRenderTexture>(frameWidth, frameHeight, GL_RGBA8, GL_RGBA,
                                                    GL_UNSIGNED_BYTE);
    generateLanczosLut_ =
        std::make_unique<GLFragmentProgram>("shaders/generate_lanczos_lut.glsl", shaderHeader);
    lanczosLut_ = std::make_unique<GLRenderTexture>(kLutWidth, kLutHeight, GL_LUMINANCE16F_ARB,
                                                    GL_LUMINANCE, GL_FLOAT);
    checkInit();

    // The table is computed once, on the GPU, and never changes afterwards. Checked after the
    // target is bound, after the program is made current, after the draw and after the pass
    // has made no program current and unbound the target (binding it first makes the runner's
    // own bind a no-op, and its unbind restores the viewport saved here). It runs through a
    // runner without a timer: a pass that never runs again has no place among the per-frame
    // GPU times (its one measurement would include the shader's compilation).
    GLPassRunner startUp(nullptr);
    lanczosLut_->bind();
    checkInit();
    startUp.run("lanczos table", *lanczosLut_, generateLanczosLut_.get(), {}, PassOptions{},
                checkInit, checkInit);
    checkInit();
}

ScalingManager::~ScalingManager() {
    calcSmoothness_.reset();
    generateLanczosLut_.reset();
    scaleLanczosStatic_.reset();
    scaleLanczosAdaptive_.reset();
    lanczosLut_.reset();
    smoothness_.reset();
}

bool ScalingManager::setMode(int mode) {
    if (mode < 0 || mode >= kModeCount) {
        return false;
    }
    mode_ = mode;
    return true;
}

void ScalingManager::apply(GLRenderTexture& source) {
    const PassTarget window = PassTarget::current();
    switch (mode_) {
    case 1:
        passes_.run(
            "nearest", window, nullptr, {source.texture()}, PassOptions{},
            [&] { source.setFilter(GL_NEAREST); }, [&] { source.setFilter(GL_LINEAR); });
        break;
    case 2:
        passes_.run("lanczos static", window, scaleLanczosStatic_.get(),
                    {source.texture(), lanczosLut_->texture()});
        break;
    case 3:
        // The adaptive program sees the picture only through the smoothness target, which
        // carries each pixel's colour with its smoothness measure.
        passes_.run("smoothness", *smoothness_, calcSmoothness_.get(), {source.texture()});
        passes_.run("lanczos adaptive", window, scaleLanczosAdaptive_.get(),
                    {smoothness_->texture(), lanczosLut_->texture()});
        break;
    default:
        passes_.run("bilinear", window, nullptr, {source.texture()});
        break;
    }
}

} // namespace lumo
