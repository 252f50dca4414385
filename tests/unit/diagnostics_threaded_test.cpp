#include "base/FailureHandOver.h"
#include "base/RTAssert.h"
#include "base/Timer.h"
#include "fixtures/ScratchDir.h"

#include <barrier>
#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>

namespace lumo {
namespace {

using lumo::test::ScratchDir;
using lumo::test::slurp;

TEST(TimerThreads, FirstTimersMadeTogetherQueryTheFrequencyOnce) {
    // Each test case runs in a process of its own under ctest, so no Timer exists yet here;
    // run alone, another test may have made one first, and the count must still be 1.
    const bool fresh = Timer::microsecondsPerTick() == -1.0;
    std::barrier start(2);
    double elapsed[2] = {-1.0, -1.0};
    auto makeTimer = [&](int index) {
        start.arrive_and_wait();
        Timer timer;
        elapsed[index] = timer.elapsedMicroseconds();
    };
    std::thread a(makeTimer, 0);
    std::thread b(makeTimer, 1);
    a.join();
    b.join();
    EXPECT_EQ(Timer::frequencyQueries(), 1) << (fresh ? "fresh process" : "timer made earlier");
    EXPECT_DOUBLE_EQ(Timer::microsecondsPerTick(), 0.001);
    EXPECT_GE(elapsed[0], 0.0);
    EXPECT_GE(elapsed[1], 0.0);
}

// error.log after two reports written at the same moment: one of them, whole.
TEST(ReportThreads, SimultaneousReportsLeaveOneWholeReportInErrorLog) {
    ScratchDir scratch;
    const std::string messageA(60000, 'a');
    const std::string messageB(40000, 'b');
    std::barrier start(2);
    auto fail = [&](const std::string& message) {
        start.arrive_and_wait();
        try {
            RT_ASSERT("Capture", false, "concurrent", message);
        } catch (const RTAssertException&) {
        }
    };
    const std::string head = "Runtime assertion failed in Capture on line ";
    for (int round = 0; round < 200; ++round) {
        ::testing::internal::CaptureStderr();
        std::thread a(fail, std::cref(messageA));
        std::thread b(fail, std::cref(messageB));
        a.join();
        b.join();
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_GT(err.size(), messageA.size() + messageB.size());

        const std::string log = slurp("error.log");
        ASSERT_EQ(log.compare(0, head.size(), head), 0) << "round " << round;
        const std::size_t message = log.find("\n# Check: concurrent\n# Message: ");
        ASSERT_NE(message, std::string::npos) << "round " << round;
        const std::string text = log.substr(message + 32);
        ASSERT_TRUE(text == messageA + "\n" || text == messageB + "\n")
            << "round " << round << ": " << log.size() << " bytes";
    }
}

TEST(FailureHandOverThreads, TheFirstFailureReachesTheMainThread) {
    FailureHandOver handOver;
    EXPECT_FALSE(handOver.pending());
    EXPECT_NO_THROW(handOver.raiseIfPending());

    std::barrier start(2);
    auto fail = [&](int which) {
        start.arrive_and_wait();
        try {
            if (which == 0) {
                throw RTAssertException();
            }
            throw std::logic_error("other");
        } catch (...) {
            handOver.handOver(std::current_exception());
        }
    };
    std::thread a(fail, 0);
    std::thread b(fail, 1);
    while (!handOver.pending()) {
        std::this_thread::yield();
    }
    // The failure is complete as soon as it is visible, even while the threads still run.
    bool raised = false;
    try {
        handOver.raiseIfPending();
    } catch (const RTAssertException&) {
        raised = true;
    } catch (const std::logic_error&) {
        raised = true;
    }
    EXPECT_TRUE(raised);
    a.join();
    b.join();
    // It stays raised: every later check on the main thread sees the same failure.
    EXPECT_ANY_THROW(handOver.raiseIfPending());
}

} // namespace
} // namespace lumo
