/*
 * Raises a thread to SCHED_FIFO by asking the kernel first and, only when the kernel refuses
 * permission, the desktop's broker. raiseThreadToRealtime decides through a SchedulerControl and
 * returns the outcome without logging. raiseSoundThreadToRealtime turns that outcome into true or
 * false, with a warning that one process-wide flag limits to a single line.
 */
#include "base/ThreadPriority.h"

#include "base/RTAssert.h"
#include "base/RealtimeBroker.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <sched.h>
#include <string>
#include <unistd.h>

namespace lumo {

namespace {

class KernelSchedulerControl final : public SchedulerControl {
public:
    int setRealtime(pid_t thread, int priority) override {
        sched_param parameters{};
        parameters.sched_priority = priority;
        // On Linux this call takes a thread id and changes that thread alone, not the whole
        // process.
        return ::sched_setscheduler(thread, SCHED_FIFO | SCHED_RESET_ON_FORK, &parameters) == 0
                   ? 0
                   : errno;
    }
    int realtimeLimit(rlim_t& limit) override {
        rlimit limits{};
        if (::getrlimit(RLIMIT_RTPRIO, &limits) != 0) {
            return errno;
        }
        limit = limits.rlim_cur;
        return 0;
    }
    int askBroker(pid_t thread, int priority, int& granted) override {
        return askRealtimeBroker(thread, priority, granted);
    }
};

// Separates missing permission, which the broker may overcome, from errors such as ESRCH or
// EINVAL, which end the attempt.
bool isRefusal(int error) {
    return error == EPERM || error == EACCES;
}

std::string brokerText(int error) {
    if (error == ENOENT) {
        return "no real-time broker runs";
    }
    if (isRefusal(error)) {
        return "the real-time broker refused";
    }
    return std::string("the real-time broker failed: ") + std::strerror(error);
}

// Set by the first refusal or failure that wrote its line.
std::atomic<bool> refusalReported{false};

} // namespace

SchedulerControl& kernelSchedulerControl() {
    static KernelSchedulerControl control;
    return control;
}

pid_t currentThreadId() {
    return ::gettid();
}

RealtimeChange raiseThreadToRealtime(pid_t thread, int priority, SchedulerControl& control) {
    int wanted = std::clamp(priority, 1, 99);
    rlim_t limit = 0;
    // A soft limit of 5 turns a request for 12 into 5; a limit of 20, a limit of 0 or a failed
    // query leaves 12. The comparison is made in rlim_t, so an unlimited value is never narrowed
    // to int.
    if (control.realtimeLimit(limit) == 0 && limit > 0 && limit < static_cast<rlim_t>(wanted)) {
        wanted = static_cast<int>(limit);
    }
    const int error = control.setRealtime(thread, wanted);
    if (error == 0) {
        return {RealtimeResult::granted, wanted, 0, 0};
    }
    if (!isRefusal(error)) {
        return {RealtimeResult::failed, wanted, error, 0};
    }
    int granted = 0;
    // The broker gets the request before the limit lowered it: with a limit of 5 and a request for
    // 12, the kernel is asked for 5 and the broker for 12.
    const int brokerError = control.askBroker(thread, std::clamp(priority, 1, 99), granted);
    if (brokerError == 0) {
        // The kernel's refusal stays in error even though the thread was granted its priority, so
        // callers must judge by result.
        return {RealtimeResult::grantedByBroker, granted, error, 0};
    }
    return {RealtimeResult::refused, wanted, error, brokerError};
}

bool raiseSoundThreadToRealtime(const char* threadName, pid_t thread, int priority,
                                SchedulerControl& control) {
    const RealtimeChange change = raiseThreadToRealtime(thread, priority, control);
    if (change.result == RealtimeResult::granted ||
        change.result == RealtimeResult::grantedByBroker) {
        return true;
    }
    // exchange lets exactly one of several threads failing together write the line. Relaxed order
    // is enough because the flag guards no other data.
    if (!refusalReported.exchange(true, std::memory_order_relaxed)) {
        std::string why = std::string(threadName) + ": " + std::strerror(change.error);
        if (change.result == RealtimeResult::refused) {
            why += "; " + brokerText(change.brokerError);
        }
        // The limit named is the mixing thread's 12 even when a capture thread at 11 failed, so
        // following the advice covers both.
        warning("The sound threads run without real-time priority (" + why +
                "), so the sound may break up while other programs keep the processor busy. "
                "An rtprio limit of at least " +
                std::to_string(kSoundMixingPriority) +
                " allows it (ulimit -r, /etc/security/limits.conf), as does CAP_SYS_NICE or a "
                "running RealtimeKit.");
    }
    return false;
}

bool raiseSoundThreadToRealtime(const char* threadName, int priority) {
    return raiseSoundThreadToRealtime(threadName, currentThreadId(), priority);
}

void resetRealtimeRefusalReport() {
    refusalReported.store(false, std::memory_order_relaxed);
}

} // namespace lumo
