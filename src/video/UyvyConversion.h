// The first step of the picture chain: the frame's UYVY bytes, uploaded as they are into a
// texture of one RGBA8 texel per group of two pixels (red = U, green = Y0, blue = V,
// alpha = Y1; GL_RGBA of unsigned bytes, the order every driver takes without reordering), and
// their conversion to RGB. The three programs of the conversion come from one shader file, so
// that they compute the same colours:
//
//   convertInto     one pixel per frame pixel into a frame-sized target
//   drawIntoWindow  straight into the framebuffer and viewport in force: what the bilinear or
//                   the nearest-neighbour scaling would draw from that target, without it
//
// The RGB range is set on all three. Every pass runs through the presenter's pass runner. Main
// thread only, with the GL context current.
#pragma once

#include "base/GLTexture.h"
#include "video/GLFragmentProgram.h"

#include <array>
#include <string>

namespace lumo {

class GLPassRunner;
class GLRenderTexture;

class UyvyConversion {
public:
    // Builds the texture and the two programs; a missing or broken shader raises the
    // program's failure. shaderHeader defines FRAME_WIDTH and FRAME_HEIGHT, which must be
    // frameWidth and frameHeight. The programs start with the shader file's (limited) range.
    UyvyConversion(GLPassRunner& passes, int frameWidth, int frameHeight,
                   const std::string& shaderHeader);

    UyvyConversion(const UyvyConversion&) = delete;
    UyvyConversion& operator=(const UyvyConversion&) = delete;

    // Replaces the texture's contents with a frame of frameWidth x frameHeight x 2 bytes.
    // Leaves the texture bound on unit 0, which is left active.
    void upload(const void* frame);

    // The pass "convert": the uploaded frame as RGB into target (frame-sized).
    void convertInto(GLRenderTexture& target);

    // The pass "convert to window": into the framebuffer and viewport in force, the picture
    // the scaling's bilinear (nearest false) or nearest-neighbour draw of a converted target
    // gives there. With the viewport at the frame's size both take each frame pixel as it is,
    // which one conversion per pixel computes exactly; otherwise bilinear blends the four
    // converted pixels around each sample, each rounded to 8 bits as a target would hold it.
    // The blend weights are the exact ones, while a driver's filtering may round them, so
    // there the two ways may differ by a code value.
    // viewport: the one in force (x, y, width, height).
    void drawIntoWindow(bool nearest, const std::array<int, 4>& viewport);

    // Limited range (16-235 luma, 16-240 chroma) or full range, on all three programs. Leaves
    // no program current.
    void setFullRange(bool full);

    GLuint texture() const { return texture_.name(); }
    GLFragmentProgram& program() { return toTarget_; }
    // The nearest-neighbour and the bilinear draw into a viewport not of the frame's size
    // (program() draws one of the frame's size).
    GLFragmentProgram& windowProgram() { return toWindow_; }
    GLFragmentProgram& bilinearWindowProgram() { return toWindowBilinear_; }

private:
    GLPassRunner& passes_;
    const int frameWidth_;
    const int frameHeight_;
    GLTexture texture_;
    GLFragmentProgram toTarget_;
    GLFragmentProgram toWindow_;
    GLFragmentProgram toWindowBilinear_;
    GLint origin_ = -1; // location in toTarget_
};

} // namespace lumo
