// Real-time scheduling for the threads that carry sound: the priority asked for within the
// process's limit, the desktop's broker where the kernel refuses, refusals told apart from
// failures, one warning line per process, and the kernel's answer on a thread of the test's own.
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

// A scripted scheduler returns preset limits and errors and records the requests, so the first two
// tests can drive the priority logic without touching the machine's scheduling. One test compares
// the result, priority and error of a change, and the recorded requests, with a table; the next
// compares the warning text, which depends on a process-wide report state that must be reset
// first. The last passes no fake, lets a thread of its own ask the real kernel, and accepts either
// a grant or a refusal.
class FakeScheduler final : public SchedulerControl {
public:
    int setRealtime(pid_t thread, int priority) override {
        // Recorded before the preset error is returned, so a refused request counts as well.
        asked.push_back(priority);
        threads.push_back(thread);
        return setError;
    }
    int realtimeLimit(rlim_t& value) override {
        // The value is written even when limitError is set, which lets a case prove that the
        // caller ignores a limit whose reading failed.
        value = limit;
        return limitError;
    }
    int askBroker(pid_t thread, int priority, int& granted) override {
        brokerAsked.push_back(priority);
        threads.push_back(thread);
        // Also written when brokerError reports a refusal. With 12 asked, a maximum of 20 grants
        // 12 and one of 9 grants 9.
        granted = std::min(priority, brokerMax);
        return brokerError;
    }
    rlim_t limit = 0;
    int limitError = 0;
    int setError = 0;
    int brokerError = ENOENT;
    int brokerMax = 20;
    std::vector<int> asked;
    std::vector<int> brokerAsked;
    // Requests to the scheduler and to the broker both land here, in call order.
    std::vector<pid_t> threads;
};

TEST(SoundThreadPriority, TheAskedPriorityWithinTheLimitThenTheBrokerAndRefusalsToldApart) {
    struct Case {
        const char* name;
        rlim_t limit;
        int limitError;
        int setError;
        int brokerError;
        RealtimeResult result;
        int priority;
        bool brokerAsked;
    };
    // A readable limit of 5 lowers the request from 12 to 5, but a limit of 0 leaves it at 12,
    // because a privileged process may still be granted it. Only EPERM and EACCES lead on to the
    // broker here; EINVAL ends as failed even though the broker would have granted.
    const Case cases[] = {
        {"limit above the priority", 95, 0, 0, ENOENT, RealtimeResult::granted, 12, false},
        {"no limit", RLIM_INFINITY, 0, 0, ENOENT, RealtimeResult::granted, 12, false},
        {"limit below the priority: the limit", 5, 0, 0, ENOENT, RealtimeResult::granted, 5, false},
        {"limit 0 in a privileged process", 0, 0, 0, ENOENT, RealtimeResult::granted, 12, false},
        {"the limit cannot be read: asked as it is", 5, EINVAL, 0, ENOENT, RealtimeResult::granted,
         12, false},
        {"not permitted, the broker grants", 0, 0, EPERM, 0, RealtimeResult::grantedByBroker, 12,
         true},
        {"not permitted, no broker", 0, 0, EPERM, ENOENT, RealtimeResult::refused, 12, true},
        {"refused by a security policy and the broker", 20, 0, EACCES, EPERM,
         RealtimeResult::refused, 12, true},
        {"any other error: no broker asked", 95, 0, EINVAL, 0, RealtimeResult::failed, 12, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fake for each case, since the recorded requests would otherwise add up.
        FakeScheduler scheduler;
        scheduler.limit = c.limit;
        scheduler.limitError = c.limitError;
        scheduler.setError = c.setError;
        scheduler.brokerError = c.brokerError;
        const RealtimeChange change = raiseThreadToRealtime(4321, kSoundMixingPriority, scheduler);
        EXPECT_EQ(change.result, c.result);
        EXPECT_EQ(change.priority, c.priority);
        // The scheduler's own error is kept even when the broker then grants: that row expects
        // EPERM beside grantedByBroker.
        EXPECT_EQ(change.error, c.setError);
        EXPECT_EQ(scheduler.asked, std::vector<int>{c.priority}) << "one request, never a retry";
        EXPECT_EQ(scheduler.brokerAsked,
                  c.brokerAsked ? std::vector<int>{kSoundMixingPriority} : std::vector<int>{});
        for (pid_t thread : scheduler.threads) {
            EXPECT_EQ(thread, 4321) << "every request names the thread";
        }
    }
    // The broker grants within its own maximum.
    FakeScheduler capped;
    capped.setError = EPERM;
    capped.brokerError = 0;
    capped.brokerMax = 9;
    EXPECT_EQ(raiseThreadToRealtime(1, kSoundMixingPriority, capped).priority, 9);
}

TEST(SoundThreadPriority, OnlyTheFirstRefusalInTheProcessWritesItsLine) {
    // Whether the line was already written is state of the whole process, so without this reset
    // the result would depend on which tests ran before.
    resetRealtimeRefusalReport();
    FakeScheduler refusing;
    refusing.setError = EPERM;
    const std::string log = test::stdoutOf([&] {
        EXPECT_FALSE(
            raiseSoundThreadToRealtime("capture delivery", 1, kCaptureDeliveryPriority, refusing));
        EXPECT_FALSE(raiseSoundThreadToRealtime("sound mixing", 2, kSoundMixingPriority, refusing));
    });
    // Comparing the whole text also proves the second refusal silent: the line names capture
    // delivery, and nothing about sound mixing follows it.
    EXPECT_EQ(log, "Warning: The sound threads run without real-time priority (capture delivery: "
                   "Operation not permitted; no real-time broker runs), so the sound may break up "
                   "while other programs keep the processor busy. An rtprio limit of at least 12 "
                   "allows it (ulimit -r, /etc/security/limits.conf), as does CAP_SYS_NICE or a "
                   "running RealtimeKit.\n");
    FakeScheduler granting;
    EXPECT_EQ(test::stdoutOf([&] {
                  EXPECT_TRUE(raiseSoundThreadToRealtime("sound mixing", 3, 12, granting));
              }),
              "");
    resetRealtimeRefusalReport();
}

// What this machine allows: either the thread runs under SCHED_FIFO (reset for children on
// fork) at the priority asked for or below it, or it was refused with the one line and runs as
// before.
TEST(SoundThreadPriority, TheKernelEitherGrantsItAsToldOrLeavesTheThreadAsItWas) {
    resetRealtimeRefusalReport();
    bool granted = false;
    int policy = -1;
    sched_param parameters{};
    std::string log;
    // A separate thread takes the change, so the thread running the tests keeps its own
    // scheduling.
    std::thread thread([&] {
        log = test::stdoutOf(
            [&] { granted = raiseSoundThreadToRealtime("test", kCaptureDeliveryPriority); });
        // Zero means the calling thread, so policy and priority must be read in here, before the
        // thread ends.
        policy = ::sched_getscheduler(0);
        ::sched_getparam(0, &parameters);
    });
    // The join must come before the checks, as it makes the thread's writes to the captured
    // variables visible here.
    thread.join();
    if (granted) {
        // The kernel reports the reset flag combined with the policy, so it is masked out before
        // the comparison.
        EXPECT_EQ(policy & ~SCHED_RESET_ON_FORK, SCHED_FIFO) << policy;
        EXPECT_NE(policy & SCHED_RESET_ON_FORK, 0);
        EXPECT_GE(parameters.sched_priority, 1);
        EXPECT_LE(parameters.sched_priority, kCaptureDeliveryPriority);
        EXPECT_EQ(log, "");
    } else {
        EXPECT_EQ(policy, SCHED_OTHER);
        // Only the beginning is compared, because the reason after the thread's name depends on
        // the machine.
        EXPECT_EQ(log.rfind("Warning: The sound threads run without real-time priority (test: ", 0),
                  0u)
            << log;
    }
    resetRealtimeRefusalReport();
}

} // namespace
} // namespace lumo
