// The one place where a full-screen pass is written: bind the target, bind the inputs, make the
// program current, draw the quad, make no program current, unbind the target. Every pass of
// the chain (conversion, anti-aliasing, image processing, scaling, the copies) runs through
// run(), under a name, so that each has its GPU time measured and the passes of a frame can be
// listed.
//
// State the passes rely on and keep: unit 0 active between passes, no program current between
// passes, and for a pass without a program (a fixed-function copy of unit 0) the state the
// presenter set up and the console restores (GL_TEXTURE_2D enabled on unit 0, colour white,
// texture environment modulate, blending off, identity matrices).
//
// Main thread only, with the GL context current.
#pragma once

#include <GL/glew.h>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace lumo {

class GLFragmentProgram;
class GLMultiRenderTexture;
class GLPassTimer;
class GLRenderTexture;

// Where a pass draws: a render target, a multi-target framebuffer, or (the default) whatever
// framebuffer and viewport are in force, which is the window with the viewport the presenter
// chose.
class PassTarget {
public:
    PassTarget() = default;
    PassTarget(GLRenderTexture& target) // NOLINT(google-explicit-constructor): reads as a target
        : single_(&target) {}
    PassTarget(GLMultiRenderTexture& target) // NOLINT(google-explicit-constructor)
        : multi_(&target) {}
    static PassTarget current() { return {}; }

    // bind / bindAndClear / unbind of the target; nothing for the current framebuffer.
    void bind(bool clear) const;
    void unbind() const;

private:
    GLRenderTexture* single_ = nullptr;
    GLMultiRenderTexture* multi_ = nullptr;
};

struct PassOptions {
    // Clear the target to transparent black after binding it (GLRenderTexture targets only).
    bool clearTarget = false;
};

class GLPassRunner {
public:
    static constexpr std::size_t kMaxPassesPerFrame = 64;

    // timer may be null: then nothing is measured.
    explicit GLPassRunner(GLPassTimer* timer);

    // Runs the pass `name` (a string literal: it is kept by pointer): binds the target,
    // binds inputs[k] on texture unit k (leaving unit 0 active), makes `program` current (none:
    // the fixed-function copy of unit 0), calls beforeDraw(), draws the full-screen quad
    // (measured), calls afterDraw(), makes no program current and unbinds the target.
    // beforeDraw and afterDraw see the target bound and the program current; they hold what a
    // single pass needs besides (an image binding, a filter switched for one draw, a memory
    // barrier).
    template <class BeforeDraw = void (*)(), class AfterDraw = void (*)()>
    void run(const char* name, PassTarget target, const GLFragmentProgram* program,
             std::initializer_list<GLuint> inputs, PassOptions options = {},
             BeforeDraw&& beforeDraw = noHook, AfterDraw&& afterDraw = noHook) {
        open(name, target, program, inputs, options);
        beforeDraw();
        drawQuad(name);
        afterDraw();
        close(target, program);
    }

    // Starts a new frame for the pass list and the timer; frameNumber is what the timer's
    // trace records are numbered by.
    void beginFrame(std::uint64_t frameNumber = 0);
    // The names of the passes run since the last beginFrame, in order (at most
    // kMaxPassesPerFrame are kept). For tests and the frame trace.
    std::vector<std::string> passesThisFrame() const;
    std::size_t passCountThisFrame() const { return passCount_; }

    GLPassTimer* timer() const { return timer_; }

    static void noHook() {}

private:
    void open(const char* name, const PassTarget& target, const GLFragmentProgram* program,
              std::initializer_list<GLuint> inputs, PassOptions options);
    void drawQuad(const char* name);
    void close(const PassTarget& target, const GLFragmentProgram* program);

    GLPassTimer* timer_;
    std::array<const char*, kMaxPassesPerFrame> passes_{};
    std::size_t passCount_ = 0;
};

} // namespace lumo
