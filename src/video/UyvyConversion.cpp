#include "video/UyvyConversion.h"

#include "base/stuff.h"
#include "capture/FrameLayout.h"
#include "video/GLPassRunner.h"
#include "video/GLRenderTexture.h"

#include <GL/glew.h>

namespace lumo {
namespace {

using namespace decklink;

constexpr const char* kShader = "shaders/uyvy_to_rgb_smooth.glsl";

// The shader's defines for a layout (and, for P010, its transfer).
std::string definesFor(BMDPixelFormat format, ColourTransfer transfer) {
    std::string defines;
    if (format == bmdFormat8BitYUYV) {
        defines = "#define FORMAT_YUYV 1 \n";
    } else if (format == bmdFormatNV12 || format == bmdFormatP010) {
        defines = "#define FORMAT_NV12 1 \n#define HALF_HEIGHT_CHROMA 1 \n";
    } else if (format == bmdFormatI422) {
        defines = "#define FORMAT_PLANAR 1 \n";
    } else if (format == bmdFormatI420) {
        defines = "#define FORMAT_PLANAR 1 \n#define HALF_HEIGHT_CHROMA 1 \n";
    }
    if (format == bmdFormatP010 && transfer == ColourTransfer::pq) {
        defines += "#define TONE_MAP_PQ 1 \n";
    } else if (format == bmdFormatP010 && transfer == ColourTransfer::hlg) {
        defines += "#define TONE_MAP_HLG 1 \n";
    }
    return defines;
}

// Only P010 is tone-mapped: its transfer picks its programs, the others' is not looked at.
ColourTransfer programTransfer(const FrameLayout& layout) {
    return layout.format == bmdFormatP010 ? layout.colour.transfer : ColourTransfer::sdr;
}

// The colour code as the shader's constants (see the shader): the black level and scales of
// the range in the texture's units (code / 255 for 8 bits, in the float expressions the
// limited range always had; code * 64 / 65535 for P010's 10 bits), and the matrix as
// 2 (1 - Kr), 2 Kb (1 - Kb) / Kg, 2 Kr (1 - Kr) / Kg, 2 (1 - Kb). Printed to a float's nine
// digits, which give back the float exactly.
std::string colourDefines(BMDPixelFormat format, ColourMatrix matrix, bool full) {
    float black = 0.0f, lumaScale = 1.0f, middle = 128.0f / 255.0f, chromaScale = 1.0f;
    if (format == bmdFormatP010) {
        constexpr double unit = 64.0 / 65535.0;
        black = full ? 0.0f : static_cast<float>(64.0 * unit);
        lumaScale = static_cast<float>(1.0 / ((full ? 1023.0 : 876.0) * unit));
        middle = static_cast<float>(512.0 * unit);
        chromaScale = static_cast<float>(1.0 / ((full ? 1023.0 : 896.0) * unit));
    } else if (!full) {
        black = 16.0f / 255.0f;
        lumaScale = 255.0f / 219.0f;
        chromaScale = 255.0f / 224.0f;
    }
    std::array<float, 4> k = {1.5748f, 0.187324f, 0.468124f, 1.8556f}; // BT.709
    if (matrix == ColourMatrix::bt601) {
        k = {1.402f, 0.344136f, 0.714136f, 1.772f};
    } else if (matrix == ColourMatrix::bt2020) {
        k = {1.4746f, 0.164553f, 0.571353f, 1.8814f};
    }
    return formatString("#define LUMA_BLACK %.9g \n#define LUMA_SCALE %.9g \n"
                        "#define CHROMA_MIDDLE %.9g \n#define CHROMA_SCALE %.9g \n"
                        "#define K vec4(%.9g, %.9g, %.9g, %.9g) \n",
                        double(black), double(lumaScale), double(middle), double(chromaScale),
                        double(k[0]), double(k[1]), double(k[2]), double(k[3]));
}

// The texture of plane `plane` of a layout: its size in texels and its formats.
struct PlaneTexture {
    int width = 0;
    int height = 0;
    GLint internalFormat = 0;
    GLenum format = 0;
    GLenum type = 0;
};

PlaneTexture planeShape(BMDPixelFormat format, int width, int height, int plane) {
    const int rows = planeRows(format, height, plane);
    if (format == bmdFormat8BitYUV || format == bmdFormat8BitYUYV) {
        return {width / 2, rows, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE};
    }
    if (format == bmdFormatNV12) {
        return plane == 0 ? PlaneTexture{width, rows, GL_R8, GL_RED, GL_UNSIGNED_BYTE}
                          : PlaneTexture{width / 2, rows, GL_RG8, GL_RG, GL_UNSIGNED_BYTE};
    }
    if (format == bmdFormatP010) {
        return plane == 0 ? PlaneTexture{width, rows, GL_R16, GL_RED, GL_UNSIGNED_SHORT}
                          : PlaneTexture{width / 2, rows, GL_RG16, GL_RG, GL_UNSIGNED_SHORT};
    }
    return {plane == 0 ? width : width / 2, rows, GL_R8, GL_RED, GL_UNSIGNED_BYTE};
}

} // namespace

// The three programs of one layout and colour code, each built when first drawn with.
struct UyvyConversion::Programs {
    Programs(const FrameLayout& layout, bool fullRange, const std::string& header)
        : format(layout.format)
        , transfer(programTransfer(layout))
        , matrix(layout.colour.matrix)
        , fullRange(fullRange)
        , header(header + definesFor(format, transfer) + colourDefines(format, matrix, fullRange)) {
    }

    bool fits(const FrameLayout& layout, bool full) const {
        return format == layout.format && transfer == programTransfer(layout) &&
               matrix == layout.colour.matrix && fullRange == full;
    }

    GLFragmentProgram& toTarget() {
        if (!target) {
            target.emplace(kShader, header);
            bindPlanes(*target);
            origin = glGetUniformLocationARB(target->programObject(), "origin");
        }
        return *target;
    }
    GLFragmentProgram& toWindow(bool nearest) {
        std::optional<GLFragmentProgram>& program = nearest ? window : bilinear;
        if (!program) {
            program.emplace(kShader, header + "#define TO_WINDOW 1 \n" +
                                         (nearest ? "" : "#define BILINEAR 1 \n"));
            bindPlanes(*program);
        }
        return *program;
    }

    // Plane p on texture unit p, as the passes bind them.
    static void bindPlanes(GLFragmentProgram& program) {
        const GLhandleARB object = program.programObject();
        glUseProgramObjectARB(object);
        const char* names[] = {"plane0", "plane1", "plane2"};
        for (int p = 0; p < 3; ++p) {
            const GLint location = glGetUniformLocationARB(object, names[p]);
            if (location >= 0) {
                glUniform1iARB(location, p);
            }
        }
        glUseProgramObjectARB(0);
    }

    const BMDPixelFormat format;
    const ColourTransfer transfer;
    const ColourMatrix matrix;
    const bool fullRange;
    const std::string header;
    std::optional<GLFragmentProgram> target;
    std::optional<GLFragmentProgram> window;
    std::optional<GLFragmentProgram> bilinear;
    GLint origin = -1; // location in target
};

UyvyConversion::UyvyConversion(GLPassRunner& passes, int frameWidth, int frameHeight,
                               const std::string& shaderHeader)
    : passes_(passes)
    , frameWidth_(frameWidth)
    , frameHeight_(frameHeight)
    , shaderHeader_(shaderHeader) {
    makeTextures(bmdFormat8BitYUV);
    applyColour();
    current_->toTarget(); // a broken shader fails here rather than at the first frame
}

UyvyConversion::~UyvyConversion() = default;

GLFragmentProgram& UyvyConversion::program() {
    return current_->toTarget();
}

GLFragmentProgram& UyvyConversion::windowProgram() {
    return current_->toWindow(true);
}

GLFragmentProgram& UyvyConversion::bilinearWindowProgram() {
    return current_->toWindow(false);
}

UyvyConversion::Programs& UyvyConversion::programsFor(const FrameLayout& layout, bool full) {
    for (const std::unique_ptr<Programs>& programs : programs_) {
        if (programs->fits(layout, full)) {
            return *programs;
        }
    }
    programs_.push_back(std::make_unique<Programs>(layout, full, shaderHeader_));
    return *programs_.back();
}

void UyvyConversion::makeTextures(BMDPixelFormat format) {
    for (int p = 0; p < 3; ++p) {
        GLTexture& texture = textures_[static_cast<std::size_t>(p)];
        if (p >= planeCount(format)) {
            texture = GLTexture();
            continue;
        }
        const PlaneTexture shape = planeShape(format, frameWidth_, frameHeight_, p);
        // The first upload fills them before they are drawn.
        texture = GLTexture(shape.width, shape.height, shape.internalFormat, shape.format,
                            shape.type, GL_NEAREST, GL_CLAMP_TO_EDGE);
    }
    texturesFor_ = format;
}

void UyvyConversion::setLayout(const FrameLayout& layout) {
    if (!knownPixelFormat(layout.format)) {
        return;
    }
    if (layout.format != texturesFor_) {
        makeTextures(layout.format);
    }
    layout_ = layout;
    applyColour();
}

bool UyvyConversion::fullRange() const {
    return userFullRange_.value_or(layout_.colour.fullRange);
}

void UyvyConversion::applyColour() {
    const bool full = fullRange();
    if (current_ == nullptr || !current_->fits(layout_, full)) {
        current_ = &programsFor(layout_, full);
    }
}

void UyvyConversion::upload(const void* frame) {
    const auto* bytes = static_cast<const std::uint8_t*>(frame);
    // Tight rows: a half-width plane of a frame whose width is not a multiple of 8 has rows of
    // other lengths than the default alignment.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    for (int p = planeCount(texturesFor_) - 1; p >= 0; --p) {
        const PlaneTexture shape = planeShape(texturesFor_, frameWidth_, frameHeight_, p);
        glActiveTextureARB(GL_TEXTURE0 + static_cast<GLenum>(p));
        glBindTexture(GL_TEXTURE_2D, textures_[static_cast<std::size_t>(p)].name());
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, shape.width, shape.height, shape.format, shape.type,
                        bytes + planeOffset(texturesFor_, frameWidth_, frameHeight_, p));
    }
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
}

void UyvyConversion::convertInto(GLRenderTexture& target) {
    passes_.run("convert", target, &current_->toTarget(),
                {textures_[0].name(), textures_[1].name(), textures_[2].name()}, PassOptions{},
                [this] { glUniform2iARB(current_->origin, 0, 0); });
}

void UyvyConversion::drawIntoWindow(bool nearest, const std::array<int, 4>& viewport) {
    // At the frame's size every window pixel is one frame pixel, for both filters: the
    // one-pixel program, which finds it from the window position alone.
    if (viewport[2] == frameWidth_ && viewport[3] == frameHeight_) {
        passes_.run("convert to window", PassTarget::current(), &current_->toTarget(),
                    {textures_[0].name(), textures_[1].name(), textures_[2].name()}, PassOptions{},
                    [&] { glUniform2iARB(current_->origin, viewport[0], viewport[1]); });
        return;
    }
    passes_.run("convert to window", PassTarget::current(), &current_->toWindow(nearest),
                {textures_[0].name(), textures_[1].name(), textures_[2].name()});
}

void UyvyConversion::setFullRange(bool full) {
    userFullRange_ = full;
    applyColour();
}

} // namespace lumo
