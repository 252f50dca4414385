// The statistics panel's line about frames: how many frames the presenter was handed, showed
// and dropped (overtaken in the hand-over, never shown) in the last second, how old the frames
// it showed were at the swap that showed them (from their arrival at the hand-over), and a
// mark when frames took longer than the mode's frame period, which is when frames are lost.
//
// Fed by the presenter once per shown frame, and only while the panel is shown: it remembers
// the shown frames of a little more than the last second in fixed storage, so that recording
// a frame neither allocates nor locks; only the text allocates. Main thread only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace lumo {

class FrameStatistics {
public:
    // Shown frames remembered: more than a second's worth at any rate a mode has.
    static constexpr std::size_t kCapacity = 1024;
    static constexpr std::int64_t kWindowNanoseconds = 1000000000;

    // framePeriodMilliseconds: the mode's frame period, the budget of one frame.
    explicit FrameStatistics(double framePeriodMilliseconds);

    // A frame was shown: the steady-clock time (ns) when the swap that showed it returned, the
    // time it arrived at the hand-over (0 when it arrived before recording began), its number
    // in the hand-over (1, 2, ... with no number skipped by the writer), how many frames had
    // been delivered to the hand-over by then, and the time from its upload to the end of that
    // swap.
    void frameShown(std::int64_t swapNanoseconds, std::int64_t arrivalNanoseconds,
                    std::uint64_t number, std::uint64_t delivered, double frameTimeMilliseconds);
    // Forgets every frame: recording starts again (after the panel was hidden).
    void clear() { count_ = 0; }

    struct Summary {
        // False until a shown frame is a second older than the newest: the figures below
        // then cover less than a second and are not given.
        bool complete = false;
        // The time the figures cover: from the swap of the last frame shown before the last
        // second to the newest swap, a second or a little more (more when no frame was shown
        // for a while).
        double seconds = 0.0;
        // Frames delivered to the hand-over, shown, and dropped (overtaken by a frame taken in
        // that time), each counted when it happened, so that the three add up over time but
        // not always within one second (a frame delivered before it and shown in it).
        std::uint64_t delivered = 0;
        std::uint64_t shown = 0;
        std::uint64_t dropped = 0;
        // Over the shown frames whose arrival is known; 0 without one.
        std::uint64_t aged = 0;
        double ageP50 = 0.0;
        double ageMax = 0.0;
        // Shown frames whose frame time exceeded the frame period, and the longest frame time.
        std::uint64_t overBudget = 0;
        double frameTimeMax = 0.0;
    };
    // What the frames shown up to the newest say of the last second before it.
    Summary summary();

    // The panel's text for summary():
    //   Frames in the last second:
    //   60 delivered, 60 shown, 0 dropped
    //   age at swap: 9.10 ms p50, 14.20 ms max
    // and, when a frame took longer than the period, a fourth line:
    //   OVER BUDGET: 20 of 20 frames took over 16.67 ms (max 50.84 ms)
    // Over a longer time than a second and a quarter (no frame shown for a while) the first
    // line says how long ("Frames in the last 3.2 s:"). Before a second is recorded the second
    // line is "measuring".
    std::string text();

    double framePeriodMilliseconds() const { return period_; }

private:
    struct Record {
        std::int64_t swap = 0;
        std::int64_t arrival = 0;
        std::uint64_t number = 0;
        std::uint64_t delivered = 0;
        double frameTime = 0.0;
    };
    const Record& fromNewest(std::size_t back) const {
        return records_[(next_ + kCapacity - 1 - back) % kCapacity];
    }

    const double period_;
    std::array<Record, kCapacity> records_{};
    std::size_t next_ = 0;                 // where the next record goes
    std::size_t count_ = 0;                // records held, at most kCapacity
    std::array<double, kCapacity> ages_{}; // scratch of summary(), kept to avoid allocation
};

} // namespace lumo
