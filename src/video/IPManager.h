// The image-processing step of the picture chain: local contrast enhancement (each pixel's
// contrast raised against a heavily reduced copy of the frame) and gamma correction, either,
// both or neither. With neither the frame passes through unchanged: no pass runs.
//
// Local contrast reduces the input through five levels, each half the size of the one before
// (frame / 2 down to frame / 32, sizes rounded down), then compares each pixel with the last
// level. With both filters on, the local-contrast result is held in a frame-sized target of
// the manager's own, from which the gamma pass writes the output: no pass samples the target
// it draws into, and the chain needs no extra copy.
//
// Every pass runs through the presenter's pass runner under a name of its own. Main thread
// only, with the GL context current.
#pragma once

#include <array>
#include <memory>
#include <string>

namespace lumo {

class GLFragmentProgram;
class GLPassRunner;
class GLRenderTexture;

class IPManager {
public:
    static constexpr int FilterLocalContrast = 2;
    static constexpr int FilterGamma = 4;
    static constexpr int kLevelCount = 5;
    static constexpr float kMinimumGamma = 0.1f;
    static constexpr float kMaximumGamma = 10.0f;

    // Builds the three programs (with their starting uniforms), the five levels and the
    // intermediate target. A missing or broken shader raises the program's failure; a GL
    // error pending at the end raises "Error during IPManager initialization.". shaderHeader
    // defines FRAME_WIDTH and FRAME_HEIGHT, which must be frameWidth and frameHeight.
    IPManager(GLPassRunner& passes, int frameWidth, int frameHeight,
              const std::string& shaderHeader);
    ~IPManager();

    IPManager(const IPManager&) = delete;
    IPManager& operator=(const IPManager&) = delete;

    // Writes the filtered input into output and returns the target that holds the result:
    // output, or with no filter on input itself, untouched (a copy would only cost a
    // full-frame pass). Both are frame-sized and different from each other. Expects no
    // program current on entry and leaves none, with unit 0 active.
    GLRenderTexture& apply(GLRenderTexture& input, GLRenderTexture& output);

    // Switches a filter (FilterLocalContrast or FilterGamma) on or off and says which are on.
    void toggleFilter(int bit);
    // "None", "Local Contrast Enhancement", "Gamma Correction", or the two joined by ", ".
    std::string activeFiltersText() const;
    // contrastIncrease += delta, without bounds; a sum that is not finite is refused with a
    // warning line, since no later adjustment could bring it back.
    void adjustLocalContrast(float delta);
    // gamma += delta, then clamped to 0.1 .. 10; a delta that is not a number is refused with
    // a warning line (the clamps would let it through).
    void adjustGamma(float delta);

    int filters() const { return filters_; }
    float contrastIncrease() const { return contrastIncrease_; }
    float gamma() const { return gamma_; }
    // For tests: level i measures frame / 2^(i+1) in each direction.
    const GLRenderTexture& level(int i) const { return *levels_[static_cast<std::size_t>(i)]; }

private:
    // The five gather passes (input into level 0, each level into the next), then the apply
    // pass from input and level 4 into target.
    void enhanceLocalContrast(GLRenderTexture& input, GLRenderTexture& target);

    GLPassRunner& passes_;
    int filters_ = 0;
    std::unique_ptr<GLFragmentProgram> localContrastGather_;
    std::unique_ptr<GLFragmentProgram> localContrastApply_;
    std::unique_ptr<GLFragmentProgram> gammaPass_;
    std::array<std::unique_ptr<GLRenderTexture>, kLevelCount> levels_;
    // The local-contrast result while both filters are on; frame-sized.
    std::unique_ptr<GLRenderTexture> intermediate_;
    float contrastIncrease_ = 0.15f;
    float gamma_ = 1.05f;
};

} // namespace lumo
