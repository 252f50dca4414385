/*
 * Brackets each full-screen draw with the GL state it needs: open sets target, textures and
 * program, drawQuad draws, and close undoes program and target. The input textures stay bound, and
 * the pass names gather in a fixed array whose count beginFrame resets.
 */
#include "video/GLPassRunner.h"

#include "video/GLFragmentProgram.h"
#include "video/GLMultiRenderTexture.h"
#include "video/GLPassTimer.h"
#include "video/GLQuad.h"
#include "video/GLRenderTexture.h"

namespace lumo {

void PassTarget::bind(bool clear) const {
    if (single_ != nullptr) {
        if (clear) {
            single_->bindAndClear();
        } else {
            single_->bind();
        }
    } else if (multi_ != nullptr) {
        multi_->bind();
    }
}

void PassTarget::unbind() const {
    if (single_ != nullptr) {
        single_->unbind();
    } else if (multi_ != nullptr) {
        multi_->unbind();
    }
}

GLPassRunner::GLPassRunner(GLPassTimer* timer)
    : timer_(timer) {}

void GLPassRunner::beginFrame(std::uint64_t frameNumber) {
    passCount_ = 0;
    if (timer_ != nullptr) {
        timer_->beginFrame(frameNumber);
    }
}

void GLPassRunner::open(const char* name, const PassTarget& target,
                        const GLFragmentProgram* program, std::initializer_list<GLuint> inputs,
                        PassOptions options) {
    // A pass beyond the 64th still runs in full; only its name is left out of the list.
    if (passCount_ < kMaxPassesPerFrame) {
        passes_[passCount_++] = name;
    }
    target.bind(options.clearTarget);
    // The highest unit first, so that unit 0 is the active one when the inputs are bound.
    std::size_t unit = inputs.size();
    // With inputs {7, 9}, unit starts at 2: texture 9 goes to unit 1, then 7 to unit 0.
    for (auto input = inputs.end(); input != inputs.begin();) {
        --input;
        --unit;
        glActiveTextureARB(static_cast<GLenum>(GL_TEXTURE0 + unit));
        glBindTexture(GL_TEXTURE_2D, *input);
    }
    // Without inputs the loop selects no unit, so unit 0 is made active here.
    if (inputs.size() == 0) {
        glActiveTextureARB(GL_TEXTURE0);
    }
    glUseProgramObjectARB(program != nullptr ? program->programObject() : 0);
}

void GLPassRunner::drawQuad(const char* name) {
    // Only the quad lies between begin and end, so the hooks run outside the measured span.
    if (timer_ != nullptr) {
        timer_->begin(name);
    }
    drawFullScreenQuad();
    if (timer_ != nullptr) {
        timer_->end();
    }
}

void GLPassRunner::close(const PassTarget& target, const GLFragmentProgram* program) {
    if (program != nullptr) {
        glUseProgramObjectARB(0);
    }
    target.unbind();
}

std::vector<std::string> GLPassRunner::passesThisFrame() const {
    return {passes_.begin(), passes_.begin() + static_cast<std::ptrdiff_t>(passCount_)};
}

} // namespace lumo
