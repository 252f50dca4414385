#include "video/FrameStatistics.h"

#include "base/stuff.h"

#include <algorithm>

namespace lumo {

namespace {

// a - b, or 0 when b is larger (numbers that went back: nothing to count).
std::uint64_t difference(std::uint64_t a, std::uint64_t b) {
    return a > b ? a - b : 0;
}

// The value at rank round(p (n - 1)) of the n values, as the frame trace's report ranks them.
double percentile(double* values, std::size_t n, double p) {
    const auto index = static_cast<std::size_t>(p * static_cast<double>(n - 1) + 0.5);
    std::nth_element(values, values + index, values + n);
    return values[index];
}

} // namespace

FrameStatistics::FrameStatistics(double framePeriodMilliseconds)
    : period_(framePeriodMilliseconds) {}

void FrameStatistics::frameShown(std::int64_t swapNanoseconds, std::int64_t arrivalNanoseconds,
                                 std::uint64_t number, std::uint64_t delivered,
                                 double frameTimeMilliseconds) {
    records_[next_] =
        Record{swapNanoseconds, arrivalNanoseconds, number, delivered, frameTimeMilliseconds};
    next_ = (next_ + 1) % kCapacity;
    count_ = std::min(count_ + 1, kCapacity);
}

FrameStatistics::Summary FrameStatistics::summary() {
    Summary s;
    if (count_ == 0) {
        return s;
    }
    const Record& newest = fromNewest(0);
    // The newest frame shown a second or more before the newest: the figures count from it.
    std::size_t inWindow = 1;
    while (inWindow < count_ && fromNewest(inWindow).swap > newest.swap - kWindowNanoseconds) {
        ++inWindow;
    }
    if (inWindow == count_) {
        return s; // less than a second recorded
    }
    const Record& before = fromNewest(inWindow);
    s.complete = true;
    s.seconds = static_cast<double>(newest.swap - before.swap) * 1e-9;
    s.shown = inWindow;
    // Each frame counts when its fate is known: delivered when it reached the hand-over,
    // shown at its swap, dropped when the step took the frame that overtook it (the numbers
    // after `before` up to the newest that no swap showed).
    s.delivered = difference(newest.delivered, before.delivered);
    s.dropped = difference(difference(newest.number, before.number), s.shown);
    for (std::size_t i = 0; i < inWindow; ++i) {
        const Record& r = fromNewest(i);
        if (r.arrival != 0 && r.swap >= r.arrival) {
            ages_[s.aged++] = static_cast<double>(r.swap - r.arrival) * 1e-6;
        }
        s.overBudget += r.frameTime > period_ ? 1 : 0;
        s.frameTimeMax = std::max(s.frameTimeMax, r.frameTime);
    }
    if (s.aged > 0) {
        s.ageMax = *std::max_element(ages_.begin(), ages_.begin() + s.aged);
        s.ageP50 = percentile(ages_.data(), s.aged, 0.5);
    }
    return s;
}

std::string FrameStatistics::text() {
    const Summary s = summary();
    if (!s.complete) {
        return "Frames in the last second: \nmeasuring";
    }
    std::string text = s.seconds > 1.25 ? formatString("Frames in the last %.1f s: \n", s.seconds)
                                        : std::string("Frames in the last second: \n");
    text += formatString(
        "%llu delivered, %llu shown, %llu dropped \n", static_cast<unsigned long long>(s.delivered),
        static_cast<unsigned long long>(s.shown), static_cast<unsigned long long>(s.dropped));
    text += s.aged > 0 ? formatString("age at swap: %.2f ms p50, %.2f ms max", s.ageP50, s.ageMax)
                       : std::string("age at swap: not known yet");
    if (s.overBudget > 0) {
        text += formatString(" \nOVER BUDGET: %llu of %llu frames took over %.2f ms (max %.2f ms)",
                             static_cast<unsigned long long>(s.overBudget),
                             static_cast<unsigned long long>(s.shown), period_, s.frameTimeMax);
    }
    return text;
}

} // namespace lumo
