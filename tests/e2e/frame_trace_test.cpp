// The frame trace of the real program (LUMO_TRACE), read with the analysis trace_report uses:
// under both frame loops its events make a consistent story, and a trace file that cannot be
// written costs a warning, not the run.
#include "TraceReport.h"
#include "fixtures/LogLines.h"
#include "fixtures/LumoProcess.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

namespace lumo {
namespace {

using lumo::test::LumoProcess;
using lumo::test::LumoRun;
using lumo::test::occurrences;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

class FrameTraceEndToEnd : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) {
            GTEST_SKIP() << "needs an X display (scripts/test starts one)";
        }
    }
};

TEST_P(FrameTraceEndToEnd, EventsOfEveryStageTellOneConsistentStory) {
    LumoRun run;
    run.args = {"-disable-audio"};
    run.env["LUMO_TRACE"] = "trace.txt";
    run.env["LUMO_FRAME_LOOP"] = GetParam();
    LumoProcess lumo(run);
    ASSERT_NE(lumo.waitForWindow(), 0u) << lumo.standardError();
    // Until 150 frames were shown (2.5 s of the signal on a plain build), within a bound that
    // a sanitizer build on a busy machine keeps.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (occurrences(lumo.file("trace.txt"), " swap ") < 150 && lumo.running() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    lumo.requestClose();
    ASSERT_EQ(lumo.waitForExit(), std::optional<int>(0)) << lumo.log();

    std::istringstream trace(lumo.file("trace.txt"));
    const tracereport::Summary s = tracereport::analyze(trace, 0.5);
    EXPECT_EQ(s.malformed, 0);
    EXPECT_EQ(s.outOfOrderArrivals, 0) << "the device's frame numbers count up";
    EXPECT_GT(s.shown, 60);
    // Every frame shown was delivered; every one delivered was shown or overtaken, but for
    // those in flight at either end of the counted stretch.
    EXPECT_GE(s.delivered, s.shown);
    EXPECT_LE(s.delivered - s.shown - s.droppedHandOver, 3);
    EXPECT_GE(s.delivered - s.shown - s.droppedHandOver, -3);
    EXPECT_LE(s.delivered + s.droppedLate, s.arrived + 1);
    ASSERT_NEAR(static_cast<double>(s.age.values.size()), static_cast<double>(s.shown), 2.0);
    for (double age : s.age.values) {
        ASSERT_GT(age, 0.0);
        ASSERT_LT(age, 2000.0) << "a frame shown is at most a moment old";
    }
    EXPECT_LE(s.age.p50(), s.age.p99());
    for (const tracereport::Stage* stage : {&s.copy, &s.wait, &s.uploadCpu, &s.afterUpload}) {
        ASSERT_FALSE(stage->values.empty());
        EXPECT_GE(*std::min_element(stage->values.begin(), stage->values.end()), 0.0);
    }
    // The chain at start (every pass off, bilinear scaling) is the conversion straight into the
    // window, with its GPU time under the frame it belongs to.
    for (const char* pass : {"convert to window"}) {
        ASSERT_TRUE(s.passes.count(pass)) << pass;
        EXPECT_GT(s.passes.at(pass).values.size(), static_cast<std::size_t>(s.shown) / 2);
        EXPECT_GT(s.passes.at(pass).p50(), 0.0) << pass;
    }
}

INSTANTIATE_TEST_SUITE_P(BothFrameLoops, FrameTraceEndToEnd, ::testing::Values("wait", "spin"));

TEST(FrameTraceFile, OneThatCannotBeWrittenIsAWarningAndLumoRunsOn) {
    if (std::getenv("DISPLAY") == nullptr) {
        GTEST_SKIP() << "needs an X display (scripts/test starts one)";
    }
    LumoRun run;
    run.args = {"-disable-audio"};
    run.env["LUMO_TRACE"] = "no-such-directory/trace.txt";
    LumoProcess lumo(run);
    ASSERT_NE(lumo.waitForWindow(), 0u) << lumo.standardError();
    EXPECT_TRUE(lumo.waitForLog("Could not open the trace file no-such-directory/trace.txt; no "
                                "frame trace is written."))
        << lumo.log();
    lumo.requestClose();
    EXPECT_EQ(lumo.waitForExit(), std::optional<int>(0));
}

} // namespace
} // namespace lumo
