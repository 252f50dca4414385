// GPU time per named pass, measured with GL_TIME_ELAPSED queries and read at least one frame
// late, so that measuring never makes the CPU wait for the GPU.
//
// A frame is the work between two beginFrame calls. Every pass of a frame takes the next query
// of that frame's slot; a pass that runs several times in a frame counts with the sum of its
// runs. beginFrame collects, without waiting, every earlier frame whose queries have all
// finished; a frame still unfinished when its slot comes round again is dropped, not waited
// for. Each pass keeps the times of its last kAverageFrames measured frames and reports their
// mean.
//
// All queries are made once, in the constructor; nothing is allocated per frame. Without
// ARB_timer_query (or with a context that reports no timer bits) the timer measures nothing
// and every pass reads as unmeasured. Main thread only, with the GL context current.
#pragma once

#include <GL/glew.h>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumo {

class GLPassTimer {
public:
    static constexpr int kMaxPasses = 48;       // distinct pass names
    static constexpr int kMaxRunsPerFrame = 64; // pass runs measured per frame
    static constexpr int kFramesInFlight = 4;   // frames whose results may still be pending
    static constexpr int kAverageFrames = 60;   // frames the mean is taken over

    GLPassTimer();
    ~GLPassTimer();
    GLPassTimer(const GLPassTimer&) = delete;
    GLPassTimer& operator=(const GLPassTimer&) = delete;

    // Whether GPU times can be measured on this context.
    bool available() const { return available_; }

    // Starts a new frame, numbered frameNumber: collects finished frames and takes the next
    // slot. With the frame trace on, each collected frame's passes are recorded then (a frame
    // or more late) under the number of the frame they belong to.
    void beginFrame(std::uint64_t frameNumber = 0);
    // Brackets the GPU work of one run of the pass `name`. name must outlive the timer (a
    // string literal); passes are told apart by their text. Runs beyond kMaxRunsPerFrame in
    // one frame, or names beyond kMaxPasses, are not measured. begin/end do not nest.
    void begin(const char* name);
    void end();

    // Mean GPU time of the pass over its last measured frames, in milliseconds, or nothing
    // before its first measured frame.
    std::optional<double> averageMilliseconds(std::string_view name) const;
    // Frames measured for the pass so far.
    std::uint64_t measuredFrames(std::string_view name) const;
    // One line of every measured pass in order of first use, "name 0.42 ms", joined by ", "
    // (the statistics probe's record). Empty when nothing was measured.
    std::string summary() const;
    // Frames dropped because their queries had not finished when their slot came round.
    std::uint64_t droppedFrames() const { return droppedFrames_; }

private:
    struct Pass {
        const char* name = nullptr;
        std::array<double, kAverageFrames> recent{}; // milliseconds, a ring
        int next = 0;                                // ring position of the next sample
        std::uint64_t measured = 0;
        double frameSum = 0.0; // milliseconds of the frame being collected
        bool inFrame = false;
    };
    struct Run {
        GLuint query = 0;
        int pass = -1; // index into passes_, -1 when the query is not in use
    };
    struct Slot {
        std::array<Run, kMaxRunsPerFrame> runs{};
        int used = 0;
        std::uint64_t frameNumber = 0;
        bool pending = false; // queries issued, results not yet collected
    };

    int passIndex(const char* name);
    const Pass* find(std::string_view name) const;
    // Collects the slot's results if all its queries have finished, without waiting; returns
    // whether it did.
    bool collect(Slot& slot);

    bool available_ = false;
    std::array<Pass, kMaxPasses> passes_{};
    int passCount_ = 0;
    std::array<Slot, kFramesInFlight> slots_{};
    int current_ = 0;  // slot of the frame being recorded
    int openRun_ = -1; // run of the current slot between begin and end, -1 outside
    std::uint64_t droppedFrames_ = 0;
};

} // namespace lumo
