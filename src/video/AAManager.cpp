#include "video/AAManager.h"

#include "base/DataFiles.h"
#include "base/GLAssert.h"
#include "base/Numbers.h"
#include "base/RTAssert.h"
#include "base/stuff.h"
#include "text/Console.h"
#include "video/GLPassRunner.h"
#include "video/GLPresenter.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <system_error>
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

// The system's text for an errno value ("Permission denied").
std::string errorText(int error) {
    return std::generic_category().message(error);
}

// What to do about a table file that is there but cannot be opened or read (errno).
const char* tableRemedy(int error) {
    switch (error) {
    case EACCES:
    case EPERM:
        return "Give the user running Lumo read access to it.";
    case EISDIR:
        return "A directory stands in its place: replace it with the table file from Lumo's "
               "data (textures/).";
    default:
        return "Install it again from Lumo's data (textures/).";
    }
}

} // namespace

std::vector<std::uint8_t> AAManager::readTable(const char* path, std::size_t size) {
    std::FILE* f = std::fopen(dataFilePath(path).c_str(), "rb");
    const int openError = errno;
    // Only a file that is not there is "not found"; one that is there but cannot be opened is
    // reported with the reason, since the remedy differs (rights, not a new copy).
    RT_ASSERT(kSource, f != nullptr || openError != ENOENT, "f != NULL",
              std::string(path) + " not found.");
    RT_ASSERT(kSource, f != nullptr, "f != NULL",
              formatString("%s cannot be opened: %s. %s", path, errorText(openError).c_str(),
                           tableRemedy(openError)));
    std::vector<std::uint8_t> bytes(size);
    errno = 0;
    const std::size_t read = std::fread(bytes.data(), 1, size, f);
    const int readError = std::ferror(f) == 0 ? 0 : errno != 0 ? errno : EIO;
    std::fclose(f);
    // A read that fails (a directory in the file's place, an I/O error) is not a short file.
    RT_ASSERT(kSource, readError == 0, "bytesRead == size",
              formatString("%s cannot be read: %s. %s", path, errorText(readError).c_str(),
                           tableRemedy(readError)));
    // A short table would be uploaded half made of zeros and give wrong weights silently.
    RT_ASSERT(kSource, read == size, "bytesRead == size",
              formatString("%s holds %zu of its %zu bytes: the file is damaged or cut short. "
                           "Install it again from Lumo's data (textures/).",
                           path, read, size));
    return bytes;
}

AAManager::AAManager(GLPresenter& presenter)
    : presenter_(withImageLoadStore(presenter))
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
        applyPredicate(input, output);
        passes.run("pxaa apply", output, &applyAAPredicate_,
                   {predicate_.texture(), input.texture()});
        break;
    case 3: {
        applyPredicate(input, output);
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
// predicate and may be sampled. The fill draws over output (colour writes masked, so it is left
// as it was): a frame-sized target that neither pass reads and that the mode's last pass
// rewrites in full.
void AAManager::applyPredicate(GLRenderTexture& input, GLRenderTexture& output) {
    presenter_.passes().run(
        "pxaa init", predicateSplit_, &initAAPredicate_, {input.texture()}, PassOptions{},
        [&input] { input.setFilter(GL_NEAREST); }, [&input] { input.setFilter(GL_LINEAR); });
    fillPredicate(output);
}

void AAManager::fillPredicate(GLRenderTexture& frameSized) {
    // One fragment per frame pixel, whatever the window: the fill draws over a frame-sized
    // target, with its colour writes masked (the predicate goes out through image stores).
    // Over the window, each fragment would walk a share of the frame that grows as the window
    // shrinks (in a one-pixel window, the whole frame): a cost that follows the window's size,
    // and a draw long enough for a driver to cut it short.
    presenter_.passes().run(
        "pxaa fill", frameSized, &fillAAPredicateExt_,
        {predicateSplit_.textures()[0], predicateSplit_.textures()[1]}, PassOptions{},
        [&] {
            glBindImageTexture(0, predicate_.texture(), 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_RGBA8);
            GL_RT_ASSERT(kSource, "BindImageTexture bugged out.");
            glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
        },
        [&] {
            glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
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
