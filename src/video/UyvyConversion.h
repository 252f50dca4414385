// The first step of the picture chain: the frame's planes, uploaded as they arrive, one texture
// per plane in the driver's plain order (GL_RGBA, GL_RED or GL_RG of unsigned bytes, or of
// unsigned shorts for P010's 10 bits), and their conversion to RGB. For each layout
// (decklink/PixelLayout.h) three programs come from one shader file, so that they compute the
// same colours, with one colour code for all:
//
//   convertInto     one pixel per frame pixel into a frame-sized target
//   drawIntoWindow  straight into the framebuffer and viewport in force: what the bilinear or
//                   the nearest-neighbour scaling would draw from that target, without it
//
// UYVY's are made with the conversion, another layout's when a frame first comes in it (a card
// sends one layout, so that happens once). The colours follow what each frame states (matrix,
// range, and for P010 its transfer: PQ and HLG are tone-mapped to SDR) until the user chooses
// a range, which then holds. Every pass runs through the presenter's pass runner. Main thread
// only, with the GL context current.
#pragma once

#include "base/GLTexture.h"
#include "video/FrameHandOver.h"
#include "video/GLFragmentProgram.h"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lumo {

class GLPassRunner;
class GLRenderTexture;

class UyvyConversion {
public:
    // Builds the UYVY textures and programs; a missing or broken shader raises the program's
    // failure. shaderHeader defines FRAME_WIDTH and FRAME_HEIGHT, which must be frameWidth and
    // frameHeight (both even). The programs start with limited-range BT.709.
    UyvyConversion(GLPassRunner& passes, int frameWidth, int frameHeight,
                   const std::string& shaderHeader);
    ~UyvyConversion();

    UyvyConversion(const UyvyConversion&) = delete;
    UyvyConversion& operator=(const UyvyConversion&) = delete;

    // The layout and colour of the frames uploaded from now on: makes that layout's textures
    // when they are new and picks the programs of its colour code (built when first drawn
    // with; a broken shader raises its failure then). Cheap when nothing changed.
    void setLayout(const FrameLayout& layout);
    const FrameLayout& layout() const { return layout_; }

    // Replaces the textures' contents with a frame in the layout set, its planes one after the
    // other without gaps (decklink::tightFrameBytes). Leaves unit 0 active, plane 0 bound on it.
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

    // The user's range: limited (16-235 luma, 16-240 chroma, four times that for 10 bits) or
    // full, for every layout from now on, whatever the frames state (the first switch to a
    // range builds that range's programs).
    void setFullRange(bool full);
    // The range in force: the user's, else the one the frames state.
    bool fullRange() const;

    // Plane 0's texture (all of a UYVY frame).
    GLuint texture() const { return textures_[0].name(); }
    GLuint planeTexture(int plane) const {
        return textures_[static_cast<std::size_t>(plane)].name();
    }
    // The current layout's programs: program() draws one pixel per frame pixel, the other two
    // the nearest-neighbour and the bilinear draw into a viewport not of the frame's size.
    GLFragmentProgram& program();
    GLFragmentProgram& windowProgram();
    GLFragmentProgram& bilinearWindowProgram();

private:
    struct Programs;
    Programs& programsFor(const FrameLayout& layout, bool fullRange);
    void makeTextures(decklink::BMDPixelFormat format);
    void applyColour();

    GLPassRunner& passes_;
    const int frameWidth_;
    const int frameHeight_;
    const std::string shaderHeader_;
    FrameLayout layout_;
    std::optional<bool> userFullRange_;
    std::array<GLTexture, 3> textures_;        // the current layout's planes; unused ones empty
    decklink::BMDPixelFormat texturesFor_ = 0; // the layout they were made for
    // Every layout's and colour code's seen so far: a software rasterizer runs the colour code
    // fastest compiled in, and the frames of a card keep theirs, so each is built once.
    std::vector<std::unique_ptr<Programs>> programs_;
    Programs* current_ = nullptr;
};

} // namespace lumo
