// The frames' line of the statistics panel, fed with made-up swaps: what it counts over the last
// second (delivered, shown, dropped), the age at swap, the over-budget mark and its text.
#include "video/FrameStatistics.h"

#include <cstdint>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace lumo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::int64_t kMs = 1000000; // nanoseconds
constexpr double kPeriod = 1000.0 / 60.0;

// A steady run: a frame delivered every `deliverEvery` ms from t = 1 s, every `showEvery`-th of
// them shown, `ageMs` after its arrival and after `frameTimeMs` of work; for `seconds`.
struct SteadyRun {
    double deliverEvery = kPeriod;
    int showEvery = 1;
    double ageMs = 5.0;
    double frameTimeMs = 3.0;
    double seconds = 2.0;
};

FrameStatistics::Summary fed(FrameStatistics& statistics, const SteadyRun& run) {
    const auto frames = static_cast<std::uint64_t>(run.seconds * 1000.0 / run.deliverEvery);
    for (std::uint64_t number = 1; number <= frames; ++number) {
        if (number % static_cast<std::uint64_t>(run.showEvery) != 0) {
            continue;
        }
        const auto arrival = static_cast<std::int64_t>(
            (1000.0 + static_cast<double>(number) * run.deliverEvery) * kMs);
        const auto swap = arrival + static_cast<std::int64_t>(run.ageMs * kMs);
        statistics.frameShown(swap, arrival, number, number, run.frameTimeMs);
    }
    return statistics.summary();
}

TEST(FrameStatisticsTest, CountsTheLastSecondOfASteadyRun) {
    struct Case {
        const char* what;
        SteadyRun run;
        std::uint64_t delivered;
        std::uint64_t shown;
        std::uint64_t dropped;
        bool overBudget;
    };
    const std::vector<Case> cases = {
        {"every frame shown in time", {}, 60, 60, 0, false},
        {"every third frame shown, the others overtaken",
         {.showEvery = 3, .ageMs = 30.0, .frameTimeMs = 50.0},
         60,
         20,
         40,
         true},
        {"every other frame shown, a little over the period",
         {.showEvery = 2, .frameTimeMs = 17.0},
         60,
         30,
         30,
         true},
        {"a 50 Hz source", {.deliverEvery = 20.0}, 50, 50, 0, false},
    };
    for (const Case& c : cases) {
        FrameStatistics statistics(kPeriod);
        const FrameStatistics::Summary s = fed(statistics, c.run);
        ASSERT_TRUE(s.complete) << c.what;
        // Counted from the last frame shown a second or more before the newest: within one of
        // the source's rate.
        EXPECT_NEAR(static_cast<double>(s.delivered), static_cast<double>(c.delivered), 1.0)
            << c.what;
        EXPECT_NEAR(static_cast<double>(s.shown), static_cast<double>(c.shown), 1.0) << c.what;
        EXPECT_NEAR(static_cast<double>(s.dropped), static_cast<double>(c.dropped), 1.0) << c.what;
        EXPECT_EQ(s.delivered, s.shown + s.dropped) << c.what << ": nothing left waiting";
        EXPECT_EQ(s.overBudget, c.overBudget ? s.shown : 0) << c.what;
        EXPECT_NEAR(s.ageP50, c.run.ageMs, 1e-3) << c.what;
        EXPECT_NEAR(s.ageMax, c.run.ageMs, 1e-3) << c.what;
        EXPECT_NEAR(s.frameTimeMax, c.run.frameTimeMs, 1e-9) << c.what;
        EXPECT_GE(s.seconds, 1.0) << c.what;
        EXPECT_LT(s.seconds, 1.0 + c.run.deliverEvery * c.run.showEvery / 1000.0) << c.what;
    }
}

TEST(FrameStatisticsTest, AgeIsTheMedianAndMaximumOfTheLastSecondOnly) {
    FrameStatistics statistics(kPeriod);
    // An old, very late frame, then a second of frames aged 1, 2, ..., 9 ms in turn.
    statistics.frameShown(100 * kMs, 1 * kMs, 1, 1, 2.0);
    std::uint64_t number = 1;
    for (std::int64_t t = 1200; t <= 2200; t += 20) {
        ++number;
        const std::int64_t age = 1 + static_cast<std::int64_t>(number % 9);
        statistics.frameShown(t * kMs, (t - age) * kMs, number, number, 2.0);
    }
    const FrameStatistics::Summary s = statistics.summary();
    ASSERT_TRUE(s.complete);
    EXPECT_NEAR(s.ageMax, 9.0, 1e-9) << "the 99 ms of the frame before the second is left out";
    EXPECT_NEAR(s.ageP50, 5.0, 1e-9);
    // Frames whose arrival was not looked at (0) count as shown but have no age.
    statistics.clear();
    statistics.frameShown(1 * kMs, 0, 10, 10, 2.0);
    statistics.frameShown(1500 * kMs, 0, 11, 11, 2.0);
    const FrameStatistics::Summary unknown = statistics.summary();
    ASSERT_TRUE(unknown.complete);
    EXPECT_EQ(unknown.shown, 1u);
    EXPECT_EQ(unknown.aged, 0u);
    EXPECT_THAT(statistics.text(), HasSubstr("age at swap: not known yet"));
}

TEST(FrameStatisticsTest, TheTextSaysMeasuringThenTheFiguresAndMarksAFrameOverBudget) {
    FrameStatistics statistics(kPeriod);
    EXPECT_EQ(statistics.text(), "Frames in the last second: \nmeasuring");
    statistics.frameShown(1000 * kMs, 990 * kMs, 1, 1, 3.0);
    statistics.frameShown(1500 * kMs, 1490 * kMs, 2, 2, 3.0);
    EXPECT_EQ(statistics.text(), "Frames in the last second: \nmeasuring")
        << "half a second recorded";

    statistics.frameShown(2000 * kMs, 1990 * kMs, 4, 4, 3.0);
    EXPECT_EQ(statistics.text(), "Frames in the last second: \n3 delivered, 2 shown, 1 dropped "
                                 "\nage at swap: 10.00 ms p50, 10.00 ms max");

    statistics.frameShown(2100 * kMs, 2080 * kMs, 5, 6, 20.5);
    EXPECT_EQ(statistics.text(),
              "Frames in the last second: \n5 delivered, 3 shown, 1 dropped \nage at swap: "
              "10.00 ms p50, 20.00 ms max \nOVER BUDGET: 1 of 3 frames took over 16.67 ms "
              "(max 20.50 ms)");

    // No frame for three seconds: the figures say over how long they were counted. Frame 6 was
    // delivered before the swap at 2.1 s, and is dropped only now that frame 7 overtook it.
    statistics.frameShown(5100 * kMs, 5090 * kMs, 7, 7, 3.0);
    EXPECT_THAT(statistics.text(), HasSubstr("Frames in the last 3.0 s: \n1 delivered, 1 shown, "
                                             "1 dropped"));
    EXPECT_THAT(statistics.text(), Not(HasSubstr("OVER BUDGET")));

    statistics.clear();
    EXPECT_EQ(statistics.text(), "Frames in the last second: \nmeasuring");
}

// The ring holds a little over a second at any rate; a faster stream than it can hold for a
// second reads as measuring rather than as figures of less than a second.
TEST(FrameStatisticsTest, MoreFramesThanTheRingHoldsInASecondAreNotMiscounted) {
    FrameStatistics statistics(kPeriod);
    const std::uint64_t frames = 3000; // 1.5 s of frames every half millisecond
    for (std::uint64_t n = 1; n <= frames; ++n) {
        statistics.frameShown(static_cast<std::int64_t>(n) * kMs / 2, 0, n, n, 0.1);
    }
    EXPECT_FALSE(statistics.summary().complete);
}

} // namespace
} // namespace lumo
