// Real-time scheduling for the threads that carry sound: the capture devices' delivery threads
// and the sound output's mixing thread. A late packet or a late period is heard as a click, and
// on a machine whose cores are busy with other work a thread of normal scheduling waits its
// turn behind them; under SCHED_FIFO it runs as soon as it wakes, above every thread of normal
// scheduling (the rendering threads among them), as the threads of sound servers do. These
// threads only ever sleep or wait between short pieces of work, so they cannot starve the rest.
//
// The priority asked for is used within the process's RLIMIT_RTPRIO, or as asked where the
// process is privileged (CAP_SYS_NICE) whatever the limit. Where the system refuses, the thread
// keeps the priority it had (the process's, raised at start-up where permitted) and the first
// refusal in the process writes one warning line that says how to allow it.
#pragma once

#include <sys/resource.h>

namespace lumo {

// Real-time priorities (SCHED_FIFO, 1 to 99): the mixing thread, whose periods are the
// shortest, above the capture devices' threads. Both far below the sound servers' own.
inline constexpr int kSoundMixingPriority = 12;
inline constexpr int kCaptureDeliveryPriority = 11;

// The calls the raising makes, so that tests can stand in for the kernel.
class SchedulerControl {
public:
    virtual ~SchedulerControl() = default;
    // Puts the calling thread under SCHED_FIFO at `priority`, reset to normal scheduling in
    // children it forks. 0, or the errno value of the refusal or failure.
    virtual int setRealtime(int priority) = 0;
    // The soft RLIMIT_RTPRIO. 0, or an errno value.
    virtual int realtimeLimit(rlim_t& limit) = 0;
};

SchedulerControl& kernelSchedulerControl();

enum class RealtimeResult {
    granted, // the thread runs under SCHED_FIFO at `priority`
    refused, // not permitted (EPERM, EACCES): nothing changed
    failed,  // any other error: nothing changed
};

struct RealtimeChange {
    RealtimeResult result = RealtimeResult::failed;
    int priority = 0; // granted: the priority in use; otherwise the one last asked for
    int error = 0;    // errno of the refusal or failure
};

// Raises the calling thread to `priority`, or to the highest priority RLIMIT_RTPRIO allows when
// that is lower (a limit of 0 leaves the request as it is, for a privileged process). Writes
// nothing; never waits.
RealtimeChange raiseThreadToRealtime(int priority, SchedulerControl& control);

// The same through the kernel for the calling thread, which `threadName` names in the warning
// line of the first refusal or failure in the process. True when granted.
bool raiseSoundThreadToRealtime(const char* threadName, int priority,
                                SchedulerControl& control = kernelSchedulerControl());

// Tests: the next refusal writes its line again.
void resetRealtimeRefusalReport();

} // namespace lumo
