/*
 * Turns two filter bits into a sequence of at most seven passes: five gathers, the contrast apply
 * and gamma. The constructor allocates the targets and sets the starting uniforms, so apply only
 * chooses which target each pass reads and writes. The adjust methods change a member and send it
 * to its program at once; the next apply then uses it without touching a uniform.
 */
#include "video/IPManager.h"

#include "base/GLAssert.h"
#include "base/Numbers.h"
#include "base/stuff.h"
#include "text/Console.h"
#include "video/GLFragmentProgram.h"
#include "video/GLPassRunner.h"
#include "video/GLRenderTexture.h"

#include <GL/glew.h>
#include <cmath>

namespace lumo {
namespace {

// Pass names are kept by pointer: one literal per level.
constexpr std::array<const char*, IPManager::kLevelCount> kGatherPasses = {
    "gather 0", "gather 1", "gather 2", "gather 3", "gather 4"};

// Eight bits per channel: what a pass writes is clamped to 0 .. 1 and rounded to 256 steps before
// the next pass samples it.
std::unique_ptr<GLRenderTexture> rgbaTarget(int width, int height) {
    return std::make_unique<GLRenderTexture>(width, height, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE);
}

} // namespace

IPManager::IPManager(GLPassRunner& passes, int frameWidth, int frameHeight,
                     const std::string& shaderHeader)
    : passes_(passes) {
    localContrastGather_ =
        std::make_unique<GLFragmentProgram>("shaders/local_contrast_gather.glsl", shaderHeader);
    localContrastApply_ =
        std::make_unique<GLFragmentProgram>("shaders/local_contrast_apply.glsl", shaderHeader);
    // These unit numbers match the order of the textures in enhanceLocalContrast's apply pass: the
    // input first, the last level second.
    localContrastApply_->setUniformInt("original", 0);
    localContrastApply_->setUniformInt("gathered", 1);
    localContrastApply_->setUniformFloat("contrastIncrease", contrastIncrease_);
    gammaPass_ = std::make_unique<GLFragmentProgram>("shaders/gamma.glsl", shaderHeader);
    gammaPass_->setUniformFloat("gamma", gamma_);
    glUseProgramObjectARB(0); // setUniform leaves its program current
    for (int i = 0; i < kLevelCount; ++i) {
        // A 1920 x 1080 frame gives 960 x 540 at i = 0 and 60 x 33 at i = 4, where the divisor is
        // 32. A frame side below 32 would round down to 0 there.
        const int divisor = 2 << i; // 2^(i+1), each size from the frame's directly
        levels_[static_cast<std::size_t>(i)] =
            rgbaTarget(frameWidth / divisor, frameHeight / divisor);
    }
    intermediate_ = rgbaTarget(frameWidth, frameHeight);
    GL_RT_ASSERT("IPManager", "Error during IPManager initialization.");
}

// Defined here because the header only declares the types its unique_ptr members delete.
IPManager::~IPManager() = default;

GLRenderTexture& IPManager::apply(GLRenderTexture& input, GLRenderTexture& output) {
    const bool localContrast = (filters_ & FilterLocalContrast) != 0;
    const bool gamma = (filters_ & FilterGamma) != 0;
    if (!localContrast && !gamma) {
        return input;
    }
    if (localContrast) {
        // With both bits set (filters_ = 6) the contrast result goes to the intermediate target
        // and gamma reads it from there. With contrast alone (2) it goes straight to output; with
        // gamma alone (4) the gamma pass reads the input.
        enhanceLocalContrast(input, gamma ? *intermediate_ : output);
    }
    if (gamma) {
        passes_.run("gamma", output, gammaPass_.get(),
                    {localContrast ? intermediate_->texture() : input.texture()});
    }
    return output;
}

// The input is sampled twice, by the first gather and again by the final apply, so target must be
// a different texture.
void IPManager::enhanceLocalContrast(GLRenderTexture& input, GLRenderTexture& target) {
    GLRenderTexture* previous = &input;
    for (std::size_t i = 0; i < levels_.size(); ++i) {
        passes_.run(kGatherPasses[i], *levels_[i], localContrastGather_.get(),
                    {previous->texture()});
        previous = levels_[i].get();
    }
    passes_.run("local contrast", target, localContrastApply_.get(),
                {input.texture(), previous->texture()});
}

void IPManager::toggleFilter(int bit) {
    filters_ ^= bit;
    Console::instance().addMessage(
        formatString("Active image processing filters: %s", activeFiltersText().c_str()));
}

std::string IPManager::activeFiltersText() const {
    std::string text;
    if (filters_ == 0) {
        text = "None, ";
    }
    if ((filters_ & FilterLocalContrast) != 0) {
        text += "Local Contrast Enhancement, ";
    }
    if ((filters_ & FilterGamma) != 0) {
        text += "Gamma Correction, ";
    }
    // Each entry ends in a comma and a space, and the last pair is cut here: "None, " shrinks from
    // 6 characters to 4. The size test keeps the unsigned subtraction from wrapping when filters_
    // holds only other bits and the text is empty.
    text.resize(text.size() >= 2 ? text.size() - 2 : 0);
    return text;
}

void IPManager::adjustLocalContrast(float delta) {
    const float adjusted = contrastIncrease_ + delta;
    if (!std::isfinite(adjusted)) {
        refuseNumber("local contrast adjustment", delta,
                     "the contrast increase would not be a finite number");
        return;
    }
    contrastIncrease_ = adjusted;
    localContrastApply_->setUniformFloat("contrastIncrease", contrastIncrease_);
    Console::instance().addMessage(
        formatString("Adjusted local contrast enhancement to: %3.2f", contrastIncrease_));
}

void IPManager::adjustGamma(float delta) {
    if (std::isnan(delta)) {
        refuseNumber("gamma adjustment", delta, "the gamma would not be a number");
        return;
    }
    // An infinite delta is accepted and ends at a limit, because gamma_ itself is always finite.
    // From 1.05, a delta of -2 gives -0.95, which becomes 0.1.
    gamma_ += delta;
    if (gamma_ < kMinimumGamma) {
        gamma_ = kMinimumGamma;
    }
    if (gamma_ > kMaximumGamma) {
        gamma_ = kMaximumGamma;
    }
    gammaPass_->setUniformFloat("gamma", gamma_);
    Console::instance().addMessage(formatString("Adjusted gamma correction to: %4.2f", gamma_));
}

} // namespace lumo
