#include "base/ThreadPriority.h"

#include "base/RTAssert.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <sched.h>
#include <string>

namespace lumo {

namespace {

class KernelSchedulerControl final : public SchedulerControl {
public:
    int setRealtime(int priority) override {
        sched_param parameters{};
        parameters.sched_priority = priority;
        // Pid 0 is the calling thread.
        return ::sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &parameters) == 0 ? 0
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
};

// Set by the first refusal or failure that wrote its line.
std::atomic<bool> refusalReported{false};

} // namespace

SchedulerControl& kernelSchedulerControl() {
    static KernelSchedulerControl control;
    return control;
}

RealtimeChange raiseThreadToRealtime(int priority, SchedulerControl& control) {
    int wanted = std::clamp(priority, 1, 99);
    rlim_t limit = 0;
    if (control.realtimeLimit(limit) == 0 && limit > 0 && limit < static_cast<rlim_t>(wanted)) {
        wanted = static_cast<int>(limit);
    }
    const int error = control.setRealtime(wanted);
    if (error == 0) {
        return {RealtimeResult::granted, wanted, 0};
    }
    const bool refusal = error == EPERM || error == EACCES;
    return {refusal ? RealtimeResult::refused : RealtimeResult::failed, wanted, error};
}

bool raiseSoundThreadToRealtime(const char* threadName, int priority, SchedulerControl& control) {
    const RealtimeChange change = raiseThreadToRealtime(priority, control);
    if (change.result == RealtimeResult::granted) {
        return true;
    }
    if (!refusalReported.exchange(true, std::memory_order_relaxed)) {
        warning(std::string("The sound threads run without real-time priority (") + threadName +
                ": " + std::strerror(change.error) +
                "), so the sound may break up while other programs keep the processor busy. "
                "An rtprio limit of at least " +
                std::to_string(kSoundMixingPriority) +
                " allows it (ulimit -r, /etc/security/limits.conf), as does CAP_SYS_NICE.");
    }
    return false;
}

void resetRealtimeRefusalReport() {
    refusalReported.store(false, std::memory_order_relaxed);
}

} // namespace lumo
