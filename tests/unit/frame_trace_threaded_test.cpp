/*
 * Records frame events from two threads into a trace file, stops the trace and reads the file back
 * line by line. A counter for each event name holds the number expected next, so one comparison
 * catches a lost, repeated or reordered event. Calls made before the start and after the stop must
 * leave no line behind. A second test starts the trace on a path that can't be opened and expects
 * a warning and a trace that stays off.
 */
#include "base/FrameTrace.h"
#include "fixtures/ScratchDir.h"

#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace lumo {
namespace {

// Drops empty lines and lines that begin with '#', so the count at the end of the test covers
// events alone.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] != '#') {
            out.push_back(line);
        }
    }
    return out;
}

// Two threads record at once, as the capture and the main thread do; every event arrives once,
// in its thread's order, in the line format the trace report reads.
TEST(FrameTrace, EventsOfTwoThreadsArriveWholeAndInOrder) {
    const test::ScratchDir scratch;
    trace::record(trace::Event::Arrive, 99); // off: nothing is written anywhere
    ASSERT_TRUE(trace::start("trace.txt"));
    ASSERT_TRUE(trace::enabled());
    constexpr std::uint64_t kFrames = 3000;
    std::thread capture([] {
        for (std::uint64_t k = 1; k <= kFrames; ++k) {
            trace::record(trace::Event::Arrive, k);
            trace::record(trace::Event::Deliver, k, k + 1000);
        }
    });
    for (std::uint64_t k = 1; k <= kFrames; ++k) {
        trace::record(trace::Event::Upload, k, 1500);
        trace::record(trace::Event::Pass, k, 250000, "lanczos static");
        trace::record(trace::Event::Swap, k);
    }
    // The join comes before the stop: an event recorded after the stop is not written, so stopping
    // first could lose the capture thread's last frames.
    capture.join();
    trace::stop();
    EXPECT_FALSE(trace::enabled());
    trace::record(trace::Event::Swap, 7); // after the stop: not written

    std::map<std::string, std::uint64_t> next = {
        {"arrive", 1}, {"deliver", 1}, {"upload", 1}, {"pass", 1}, {"swap", 1}};
    double lastTime = 0.0;
    std::size_t count = 0;
    for (const std::string& line : lines(test::slurp("trace.txt"))) {
        std::istringstream fields(line);
        double t = 0.0;
        std::string event;
        std::uint64_t number = 0;
        ASSERT_TRUE(fields >> t >> event >> number) << line;
        ASSERT_TRUE(next.count(event)) << line;
        // The comparison uses the old value and then advances it, so after "upload 1" the next
        // upload line must carry 2.
        EXPECT_EQ(number, next[event]++) << line;
        EXPECT_GT(t, 0.0);
        if (event == "deliver") {
            std::uint64_t handedOver = 0;
            fields >> handedOver;
            EXPECT_EQ(handedOver, number + 1000);
        } else if (event == "upload") {
            // 1500 is written as 1.500. The space in the six characters compared rules out a
            // longer number such as 11.500.
            EXPECT_EQ(line.substr(line.size() - 6), " 1.500") << "microseconds of CPU time";
        } else if (event == "pass") {
            EXPECT_EQ(line.substr(line.find(" pass ")),
                      " pass " + std::to_string(number) + " 250.000 lanczos static");
        } else if (event == "swap") {
            // Only swap lines are compared, since they come from one thread. Equal times pass,
            // because two events may fall on the same clock reading.
            EXPECT_GE(t, lastTime) << "one thread's events keep their order";
            lastTime = t;
        }
        ++count;
    }
    EXPECT_EQ(count, 5 * kFrames) << "nothing lost, nothing written twice, nothing after stop";
}

TEST(FrameTrace, AFileThatCannotBeWrittenLeavesTheTraceOffWithAWarning) {
    const test::ScratchDir scratch;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(trace::start("no-such-directory/trace.txt"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Warning: Could not open the trace file no-such-directory/trace.txt; no frame "
              "trace is written.\n");
    EXPECT_FALSE(trace::enabled());
}

} // namespace
} // namespace lumo
