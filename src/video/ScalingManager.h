// The last step of the picture chain: draws the finished frame, still at the capture size, into
// the framebuffer and viewport in force (the window, with the output rectangle the presenter
// chose), resampled with one of four filters:
//
//   0 "Bilinear"           the fixed-function copy, linear filtering
//   1 "Nearest Neighbour"  the fixed-function copy, nearest filtering for that one draw
//   2 "Fixed Lanczos"      three-lobe Lanczos, weights from a table made once at start-up
//   3 "Adaptive Lanczos"   a smoothness pass at the frame size, then a Lanczos whose negative
//                          lobes fade where the picture around the output pixel is flat
//
// The output size reaches the shaders only through the viewport; the Lanczos shaders learn the
// ratio from the derivatives of the quad's texture coordinate and widen their kernel when the
// viewport is smaller than the frame, so that minification does not alias. The shader files
// say what the table holds and how the adaptive filter uses the smoothness measure.
//
// Every pass of a frame runs through the presenter's pass runner under a name of its own;
// the one pass at start-up that fills the table runs untimed. Main thread only, with the GL
// context current.
#pragma once

#include <array>
#include <memory>
#include <string>

namespace lumo {

class GLFragmentProgram;
class GLPassRunner;
class GLRenderTexture;

class ScalingManager {
public:
    static constexpr int kModeCount = 4;
    static constexpr std::array<const char*, kModeCount> kModeNames = {
        "Bilinear", "Nearest Neighbour", "Fixed Lanczos", "Adaptive Lanczos"};
    // The Lanczos table: one 16-bit float per texel.
    static constexpr int kLutWidth = 64;
    static constexpr int kLutHeight = 8;

    // Builds the four programs and two targets in a fixed order and fills the Lanczos table.
    // A missing or broken shader raises the program's failure; a GL error at any of the five
    // checks raises "Error during ScalingManager initialization.". shaderHeader defines
    // FRAME_WIDTH and FRAME_HEIGHT, which must be frameWidth and frameHeight.
    ScalingManager(GLPassRunner& passes, int frameWidth, int frameHeight,
                   const std::string& shaderHeader);
    // Frees the four programs, then the table, then the smoothness target.
    ~ScalingManager();

    ScalingManager(const ScalingManager&) = delete;
    ScalingManager& operator=(const ScalingManager&) = delete;

    // source: a frame-sized target with linear filtering. Expects no program current and
    // leaves none, with unit 0 active and source's filter linear again. Draws into the
    // framebuffer bound on entry; mode 3 binds its own target for its first pass, whose
    // unbind returns to the window's framebuffer and the viewport in force on entry, so the
    // picture always lands in the window.
    void apply(GLRenderTexture& source);

    int mode() const { return mode_; }
    // Whether the mode is one plain draw of the frame, bilinear or nearest neighbour: a draw
    // the conversion can make itself, straight from the frame's UYVY texels.
    bool drawsPlainly() const { return mode_ == 0 || mode_ == 1; }
    // The mode the next apply uses; false, changing nothing, unless 0 <= mode < kModeCount.
    bool setMode(int mode);
    const char* modeName() const { return kModeNames[static_cast<std::size_t>(mode_)]; }

    // For tests and the benchmark.
    const GLRenderTexture& lanczosLut() const { return *lanczosLut_; }
    const GLRenderTexture& smoothness() const { return *smoothness_; }

private:
    GLPassRunner& passes_;
    std::unique_ptr<GLFragmentProgram> calcSmoothness_;
    std::unique_ptr<GLFragmentProgram> generateLanczosLut_;
    std::unique_ptr<GLFragmentProgram> scaleLanczosStatic_;
    std::unique_ptr<GLFragmentProgram> scaleLanczosAdaptive_;
    std::unique_ptr<GLRenderTexture> smoothness_;
    std::unique_ptr<GLRenderTexture> lanczosLut_;
    int mode_ = 0;
};

} // namespace lumo
