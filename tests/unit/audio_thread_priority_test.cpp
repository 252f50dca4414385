// Real-time scheduling for the threads that carry sound: the priority asked for within the
// process's limit, refusals told apart from failures, one warning line per process, and the
// kernel's answer on a thread of the test's own.
#include "base/ThreadPriority.h"
#include "fixtures/CapturedOutput.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>

namespace lumo {
namespace {

class FakeScheduler final : public SchedulerControl {
public:
    int setRealtime(int priority) override {
        asked.push_back(priority);
        return setError;
    }
    int realtimeLimit(rlim_t& value) override {
        value = limit;
        return limitError;
    }
    rlim_t limit = 0;
    int limitError = 0;
    int setError = 0;
    std::vector<int> asked;
};

TEST(SoundThreadPriority, TheAskedPriorityWithinTheLimitAndRefusalsToldApart) {
    struct Case {
        const char* name;
        rlim_t limit;
        int limitError;
        int setError;
        RealtimeResult result;
        int priority;
    };
    const Case cases[] = {
        {"limit above the priority", 95, 0, 0, RealtimeResult::granted, 12},
        {"no limit", RLIM_INFINITY, 0, 0, RealtimeResult::granted, 12},
        {"limit below the priority: the limit", 5, 0, 0, RealtimeResult::granted, 5},
        {"limit 0 in a privileged process", 0, 0, 0, RealtimeResult::granted, 12},
        {"limit 0, not privileged", 0, 0, EPERM, RealtimeResult::refused, 12},
        {"refused by a security policy", 20, 0, EACCES, RealtimeResult::refused, 12},
        {"any other error", 95, 0, EINVAL, RealtimeResult::failed, 12},
        {"the limit cannot be read: asked as it is", 5, EINVAL, 0, RealtimeResult::granted, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeScheduler scheduler;
        scheduler.limit = c.limit;
        scheduler.limitError = c.limitError;
        scheduler.setError = c.setError;
        const RealtimeChange change = raiseThreadToRealtime(kSoundMixingPriority, scheduler);
        EXPECT_EQ(change.result, c.result);
        EXPECT_EQ(change.priority, c.priority);
        EXPECT_EQ(change.error, c.setError);
        EXPECT_EQ(scheduler.asked, std::vector<int>{c.priority}) << "one request, never a retry";
    }
}

TEST(SoundThreadPriority, OnlyTheFirstRefusalInTheProcessWritesItsLine) {
    resetRealtimeRefusalReport();
    FakeScheduler refusing;
    refusing.setError = EPERM;
    const std::string log = test::stdoutOf([&] {
        EXPECT_FALSE(
            raiseSoundThreadToRealtime("capture delivery", kCaptureDeliveryPriority, refusing));
        EXPECT_FALSE(raiseSoundThreadToRealtime("sound mixing", kSoundMixingPriority, refusing));
    });
    EXPECT_EQ(log, "Warning: The sound threads run without real-time priority (capture delivery: "
                   "Operation not permitted), so the sound may break up while other programs "
                   "keep the processor busy. An rtprio limit of at least 12 allows it (ulimit -r, "
                   "/etc/security/limits.conf), as does CAP_SYS_NICE.\n");
    FakeScheduler granting;
    EXPECT_EQ(test::stdoutOf(
                  [&] { EXPECT_TRUE(raiseSoundThreadToRealtime("sound mixing", 12, granting)); }),
              "");
    resetRealtimeRefusalReport();
}

// What this machine allows: either the thread runs under SCHED_FIFO (reset for children on
// fork) at the priority asked for or the limit's, or it was refused with the one line and runs
// as before.
TEST(SoundThreadPriority, TheKernelEitherGrantsItAsToldOrLeavesTheThreadAsItWas) {
    resetRealtimeRefusalReport();
    bool granted = false;
    int policy = -1;
    sched_param parameters{};
    std::string log;
    std::thread thread([&] {
        log = test::stdoutOf(
            [&] { granted = raiseSoundThreadToRealtime("test", kCaptureDeliveryPriority); });
        policy = ::sched_getscheduler(0);
        ::sched_getparam(0, &parameters);
    });
    thread.join();
    if (granted) {
        EXPECT_EQ(policy, SCHED_FIFO | SCHED_RESET_ON_FORK);
        EXPECT_GE(parameters.sched_priority, 1);
        EXPECT_LE(parameters.sched_priority, kCaptureDeliveryPriority);
        EXPECT_EQ(log, "");
    } else {
        EXPECT_EQ(policy, SCHED_OTHER);
        EXPECT_EQ(log.rfind("Warning: The sound threads run without real-time priority (test: ", 0),
                  0u)
            << log;
    }
    resetRealtimeRefusalReport();
}

} // namespace
} // namespace lumo
