#include "video/AAManager.h"

#include "base/DataFiles.h"
#include "base/GLAssert.h"
#include "base/Numbers.h"
#include "base/RTAssert.h"
#include "base/stuff.h"
#include "text/Console.h"
#include "video/GLPassRunner.h"
#include "video/GLPresenter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <utility>

namespace lumo {
namespace {

constexpr const char* kSource = "AAManager";
constexpr const char* kAreaFile = "textures/smaa_area.raw";
constexpr const char* kSearchFile = "textures/smaa_search.raw";

struct Sampler {
    const char* name;
    int unit;
};

// PXAA and TPXAA write the predicate through image stores; without them the fill shaders
// cannot even be compiled, so this is checked before anything is built.
GLPresenter& withImageLoadStore(GLPresenter& presenter) {
    RT_ASSERT(kSource, glBindImageTexture != nullptr && glMemoryBarrier != nullptr,
              "glBindImageTexture != NULL",
              "glBindImageTexture is not available: the PXAA and TPXAA modes need image "
              "load/store (OpenGL 4.2 or GL_ARB_shader_image_load_store). Update the graphics "
              "driver or run on a GPU that offers it.");
    return presenter;
}

GLFragmentProgram program(const char* path, const std::string& header,
                          std::initializer_list<Sampler> samplers) {
    GLFragmentProgram built(path, header);
    for (const Sampler& sampler : samplers) {
        built.setUniformInt(sampler.name, sampler.unit);
    }
    return built;
}

GLRenderTexture frameTarget(const GLPresenter& presenter) {
    return GLRenderTexture(presenter.frameWidth(), presenter.frameHeight(), GL_RGBA8, GL_RGBA,
                           GL_UNSIGNED_BYTE);
}

// A table as a texture of its own: clamp-to-edge, the given filter, rows packed tightly.
GLRenderTexture table(int width, int height, GLint internalFormat, GLenum format, GLint filter,
                      const std::vector<std::uint8_t>& bytes) {
    GLRenderTexture target(width, height, internalFormat, format, GL_UNSIGNED_BYTE);
    target.setFilter(filter); // also binds it on unit 0
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    GLint unpackAlignment = 4;
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &unpackAlignment);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, internalFormat, width, height, 0, format, GL_UNSIGNED_BYTE,
                 bytes.data());
    glPixelStorei(GL_UNPACK_ALIGNMENT, unpackAlignment);
    return target;
}

} // namespace

std::vector<std::uint8_t> AAManager::readTable(const char* path, std::size_t size) {
    std::FILE* f = std::fopen(dataFilePath(path).c_str(), "rb");
    RT_ASSERT(kSource, f != nullptr, "f != NULL", std::string(path) + " not found.");
    std::vector<std::uint8_t> bytes(size);
    const std::size_t read = std::fread(bytes.data(), 1, size, f);
    std::fclose(f);
    // A short table would be uploaded half made of zeros and give wrong weights silently.
    RT_ASSERT(kSource, read == size, "bytesRead == size",
              formatString("%s holds %zu of its %zu bytes: the file is damaged or cut short. "
                           "Install it again from Lumo's data (textures/).",
                           path, read, size));
    return bytes;
}

AAManager::AAManager(GLPresenter& presenter)
    : presenter_(withImageLoadStore(presenter))
    , lastWindowWidth_(presenter.windowWidth())
    , lastWindowHeight_(presenter.windowHeight())
    , fxaaPass_(program("shaders/fxaa_pass.glsl", presenter.shaderHeader(), {}))
    , initAAPredicate_(program("shaders/init_aa_predicate.glsl", presenter.shaderHeader(), {}))
    , fillAAPredicateH_(program("shaders/fill_aa_predicate_h.glsl", presenter.shaderHeader(), {}))
    , fillAAPredicateV_(program("shaders/fill_aa_predicate_v.glsl", presenter.shaderHeader(), {}))
    , fillAAPredicateExt_(program("shaders/fill_aa_predicate_ext.glsl", presenter.shaderHeader(),
                                  {{"sourceH", 0}, {"sourceV", 1}, {"predicateImage", 0}}))
    , applyAAPredicate_(program("shaders/apply_aa_predicate.glsl", presenter.shaderHeader(),
                                {{"predicate", 0}, {"image", 1}}))
    , extendAAPredicate_(program("shaders/extend_aa_predicate.glsl", presenter.shaderHeader(),
                                 {{"source", 0}, {"prev", 1}}))
    , applyAAPredicateTemp_(program("shaders/apply_aa_predicate_temp.glsl",
                                    presenter.shaderHeader(), {{"predicate0", 0}, {"image", 1}}))
    , smaaEdgePass_(program("shaders/smaa_edge_pass.glsl", presenter.shaderHeader(), {}))
    , smaaWeightPass_(program("shaders/smaa_weight_pass.glsl", presenter.shaderHeader(),
                              {{"edgesTex", 0}, {"areaTex", 1}, {"searchTex", 2}}))
    , smaaBlendPass_(program("shaders/smaa_blend_pass.glsl", presenter.shaderHeader(),
                             {{"colorTex", 0}, {"blendTex", 1}}))
    , fillOrigin_(glGetUniformLocationARB(fillAAPredicateExt_.programObject(), "fillOrigin"))
    , fillGrid_(glGetUniformLocationARB(fillAAPredicateExt_.programObject(), "fillGrid"))
    , predicateSplit_(presenter.frameWidth(), presenter.frameHeight(), 2, GL_RGBA8, GL_RGBA,
                      GL_UNSIGNED_BYTE)
    , predicate_(frameTarget(presenter))
    , history_{frameTarget(presenter), frameTarget(presenter)}
    , smaaEdges_(frameTarget(presenter))
    , smaaWeights_(frameTarget(presenter))
    , smaaArea_(table(kAreaWidth, kAreaHeight, GL_RG8, GL_RG, GL_LINEAR,
                      readTable(kAreaFile, std::size_t{kAreaWidth} * kAreaHeight * 2)))
    , smaaSearch_(table(kSearchWidth, kSearchHeight, GL_R8, GL_RED, GL_NEAREST,
                        readTable(kSearchFile, std::size_t{kSearchWidth} * kSearchHeight))) {
    glUseProgramObjectARB(0);
    RT_ASSERT(kSource, fillOrigin_ >= 0 && fillGrid_ >= 0, "fillOrigin >= 0 && fillGrid >= 0",
              "shaders/fill_aa_predicate_ext.glsl lacks the uniforms fillOrigin and fillGrid.");

    // The weights pass follows lines with filtered fetches of the edges; outside the frame they
    // must read as no edge, not as a copy of the border's edges.
    glActiveTextureARB(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, smaaEdges_.texture());
    const GLfloat noEdge[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    glTexParameterfv(GL_TEXTURE_2D, GL_TEXTURE_BORDER_COLOR, noEdge);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_BORDER);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_BORDER);
    glBindTexture(GL_TEXTURE_2D, 0);

    // TPXAA's first frame combines with the other history target: start it from "nothing to
    // smooth" rather than from undefined memory.
    for (GLRenderTexture& target : history_) {
        target.bindAndClear();
        target.unbind();
    }
    GL_RT_ASSERT(kSource, "Error during AAManager initialization.");
}

const char* AAManager::modeName(int mode) {
    return mode >= 0 && mode < kModeCount ? kModeNames[static_cast<std::size_t>(mode)] : "?";
}

GLRenderTexture& AAManager::apply(GLRenderTexture& input, GLRenderTexture& output) {
    GLPassRunner& passes = presenter_.passes();
    switch (mode) {
    case 0:
        return input;
    case 1:
        passes.run("fxaa", output, &fxaaPass_, {input.texture()});
        break;
    case 2:
        applyPredicate(input);
        passes.run("pxaa apply", output, &applyAAPredicate_,
                   {predicate_.texture(), input.texture()});
        break;
    case 3: {
        applyPredicate(input);
        GLRenderTexture& current = history_[static_cast<std::size_t>(historyIndex_)];
        const GLRenderTexture& previous = history_[static_cast<std::size_t>(1 - historyIndex_)];
        passes.run("tpxaa extend", current, &extendAAPredicate_,
                   {predicate_.texture(), previous.texture()});
        passes.run("tpxaa apply", output, &applyAAPredicateTemp_,
                   {current.texture(), input.texture()});
        historyIndex_ = 1 - historyIndex_;
        break;
    }
    case 4: {
        glDisable(GL_BLEND); // and left disabled
        passes.run("smaa edges", smaaEdges_, &smaaEdgePass_, {input.texture()},
                   PassOptions{.clearTarget = true});
        passes.run("smaa weights", smaaWeights_, &smaaWeightPass_,
                   {smaaEdges_.texture(), smaaArea_.texture(), smaaSearch_.texture()},
                   PassOptions{.clearTarget = true});
        // The output is not sRGB-encoded, so the switch leaves the written values as they are.
        passes.run(
            "smaa blend", output, &smaaBlendPass_, {input.texture(), smaaWeights_.texture()},
            PassOptions{}, [] { glEnable(GL_FRAMEBUFFER_SRGB); },
            [] { glDisable(GL_FRAMEBUFFER_SRGB); });
        break;
    }
    default:
        RT_ASSERT(kSource, false, "mode >= 0 && mode <= 4",
                  formatString("Invalid AA mode %d in use.", mode));
    }
    return output;
}

// The split and the fill, shared by PXAA and TPXAA: afterwards `predicate` holds this frame's
// predicate and may be sampled.
void AAManager::applyPredicate(GLRenderTexture& input) {
    presenter_.passes().run(
        "pxaa init", predicateSplit_, &initAAPredicate_, {input.texture()}, PassOptions{},
        [&input] { input.setFilter(GL_NEAREST); }, [&input] { input.setFilter(GL_LINEAR); });
    fillPredicate();
}

void AAManager::fillPredicate() {
    // The fragments run over the window's viewport; the part of it inside the window is the
    // grid that covers the frame (see shaders/fill_aa_predicate_ext.glsl).
    // The window's back buffer takes a new size only after the next buffer swap, while the
    // presenter's window size follows the resize event at once: until the swap, the fragments
    // that run are those of the smaller of the two sizes.
    GLint viewport[4] = {0, 0, 0, 0};
    glGetIntegerv(GL_VIEWPORT, viewport);
    const int windowWidth = std::min(presenter_.windowWidth(), lastWindowWidth_);
    const int windowHeight = std::min(presenter_.windowHeight(), lastWindowHeight_);
    lastWindowWidth_ = presenter_.windowWidth();
    lastWindowHeight_ = presenter_.windowHeight();
    const int left = std::max(viewport[0], 0);
    const int bottom = std::max(viewport[1], 0);
    const int right = std::min(viewport[0] + viewport[2], windowWidth);
    const int top = std::min(viewport[1] + viewport[3], windowHeight);
    const bool empty = right <= left || top <= bottom;
    presenter_.passes().run(
        "pxaa fill", PassTarget::current(), &fillAAPredicateExt_,
        {predicateSplit_.textures()[0], predicateSplit_.textures()[1]}, PassOptions{},
        [&] {
            glBindImageTexture(0, predicate_.texture(), 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_RGBA8);
            GL_RT_ASSERT(kSource, "BindImageTexture bugged out.");
            if (empty) {
                // Nothing of the viewport is in the window (a window shrunk to nothing): one
                // fragment at the window's corner writes the whole frame.
                glViewport(0, 0, 1, 1);
                glUniform2iARB(fillOrigin_, 0, 0);
                glUniform2iARB(fillGrid_, 1, 1);
            } else {
                glUniform2iARB(fillOrigin_, left, bottom);
                glUniform2iARB(fillGrid_, right - left, top - bottom);
            }
            glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
        },
        [&] {
            glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
            if (empty) {
                glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
            }
            // The stores must be visible to the texture fetches of the passes that follow.
            glMemoryBarrier(GL_TEXTURE_FETCH_BARRIER_BIT);
            glBindImageTexture(0, 0, 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_RGBA8);
        });
}

void AAManager::adjustPredicate(float first, float second) {
    // A range that is not finite could never be adjusted back: such a step is refused.
    if (!std::isfinite(fac_ + second) || !std::isfinite(facN_ + first)) {
        refuseNumber("predicate range step", std::isfinite(first) ? second : first,
                     "the range would not be a finite number");
        return;
    }
    fac_ += second;
    facN_ += first;
    initAAPredicate_.setUniformFloat("fac", fac_);
    initAAPredicate_.setUniformFloat("facN", facN_);
    glUseProgramObjectARB(0);
    Console::instance().addMessage(formatString("Adjusted predicate range to: %3.2f - %3.2f",
                                                static_cast<double>(fac_),
                                                static_cast<double>(facN_)));
}

void AAManager::changeMode() {
    mode = mode + 1 == kModeCount ? 0 : mode + 1;
    Console::instance().addMessage(formatString("AA mode set to %s", modeName(mode)));
}

void AAManager::setMode(int n) {
    if (static_cast<unsigned>(n) > 4u) {
        Console::instance().addMessage(formatString("Invalid AA mode %d requested", n));
        return;
    }
    mode = n;
    Console::instance().addMessage(formatString("AA mode set to %s", modeName(mode)));
}

} // namespace lumo
