// The anti-aliasing stage of the picture chain: renders frame target A, smoothed in the chosen
// mode, into frame target B.
//
// Modes (the index is `mode`):
//   0 None   no pass: the input is handed on
//   1 FXAA   one pass, fast approximate anti-aliasing on luma
//   2 PXAA   the predicate modes: the edges between neighbours are split into the data along
//   3 TPXAA  rows and along columns (two draw buffers), a fill pass turns them into a
//            per-pixel predicate (how much of each neighbour a pixel takes) written by image
//            stores, and the predicate is applied; TPXAA first carries the predicate over from
//            its previous frame (two history targets, used in turn)
//   4 SMAA   SMAA 1x on luma: edges, blending weights from the published area and search
//            tables, neighbourhood blending
// The shaders under shaders/ describe their data; fac and facN are the predicate range (see
// shaders/init_aa_predicate.glsl).
//
// Every pass runs through the presenter's pass runner under a name of its own. All programs,
// targets and tables are made in the constructor; a frame allocates nothing. Main thread only,
// with the presenter's GL context current.
#pragma once

#include "video/GLFragmentProgram.h"
#include "video/GLMultiRenderTexture.h"
#include "video/GLRenderTexture.h"

#include <GL/glew.h>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace lumo {

class GLPresenter;

class AAManager {
public:
    static constexpr int kModeCount = 5;
    static constexpr std::array<const char*, kModeCount> kModeNames = {"None", "FXAA", "PXAA",
                                                                       "TPXAA", "SMAA"};

    static constexpr int kAreaWidth = 160;
    static constexpr int kAreaHeight = 560;
    static constexpr int kSearchWidth = 66;
    static constexpr int kSearchHeight = 33;

    // Builds the eleven programs, the targets and the two tables. Fails (RTAssertException,
    // after the report) when image load/store is missing, a shader cannot be built, a table is
    // missing, unreadable or shorter than its size, or GL reports an error.
    explicit AAManager(GLPresenter& presenter);

    AAManager(const AAManager&) = delete;
    AAManager& operator=(const AAManager&) = delete;

    // Renders input, anti-aliased in the current mode, into the whole of output, and returns
    // the target that holds the result: output, or in mode 0 (None) input itself, untouched,
    // since a copy would only cost a full-frame pass. Both are frame-sized and differ from
    // each other and from the manager's own targets. Expects no program current and leaves
    // none, with unit 0 active.
    GLRenderTexture& apply(GLRenderTexture& input, GLRenderTexture& output);

    // The predicate range: fac += second, facN += first, without bounds; sent to the predicate
    // program and shown as "Adjusted predicate range to: %3.2f - %3.2f".
    void adjustPredicate(float first, float second);

    // The actions' forms: the next mode (after 4 comes 0), or the mode n when it is 0 to 4,
    // each with its message.
    void changeMode();
    void setMode(int n);

    static const char* modeName(int mode);

    float fac() const { return fac_; }
    float facN() const { return facN_; }
    // Which history target TPXAA writes next (0 or 1).
    int historyIndex() const { return historyIndex_; }

    // The manager's own targets, for tests and the benchmark.
    const GLMultiRenderTexture& predicateSplit() const { return predicateSplit_; }
    const GLRenderTexture& predicate() const { return predicate_; }
    const GLRenderTexture& history(int index) const { return history_[index == 0 ? 0 : 1]; }
    const GLRenderTexture& smaaEdges() const { return smaaEdges_; }
    const GLRenderTexture& smaaWeights() const { return smaaWeights_; }
    const GLRenderTexture& smaaArea() const { return smaaArea_; }
    const GLRenderTexture& smaaSearch() const { return smaaSearch_; }

    // 0 to 4, read and written directly by the presenter's operations and the AA test capture.
    // A new mode takes effect at the next apply.
    int mode = 0;

private:
    void applyPredicate(GLRenderTexture& input, GLRenderTexture& output);
    void fillPredicate(GLRenderTexture& frameSized);
    // Reads a table file of exactly `size` bytes. A failed check when it is missing ("not
    // found"), cannot be opened or read (with the system's reason, such as "Permission denied"
    // or "Is a directory", and what to do about it) or is shorter than `size`.
    static std::vector<std::uint8_t> readTable(const char* path, std::size_t size);

    GLPresenter& presenter_;
    float fac_ = 0.07f;
    float facN_ = 0.15f;
    int historyIndex_ = 0;

    GLFragmentProgram fxaaPass_;
    GLFragmentProgram initAAPredicate_;
    GLFragmentProgram fillAAPredicateH_;
    GLFragmentProgram fillAAPredicateV_;
    GLFragmentProgram fillAAPredicateExt_;
    GLFragmentProgram applyAAPredicate_;
    GLFragmentProgram extendAAPredicate_;
    GLFragmentProgram applyAAPredicateTemp_;
    GLFragmentProgram smaaEdgePass_;
    GLFragmentProgram smaaWeightPass_;
    GLFragmentProgram smaaBlendPass_;

    GLMultiRenderTexture predicateSplit_;
    GLRenderTexture predicate_;
    std::array<GLRenderTexture, 2> history_;
    GLRenderTexture smaaEdges_;
    GLRenderTexture smaaWeights_;
    GLRenderTexture smaaArea_;
    GLRenderTexture smaaSearch_;
};

} // namespace lumo
