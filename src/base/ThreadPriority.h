// Real-time scheduling for the threads that carry sound: the capture devices' delivery threads
// and the sound output's mixing thread. A late packet or a late period is heard as a click, and
// on a machine whose cores are busy with other work a thread of normal scheduling waits its
// turn behind them; under SCHED_FIFO it runs as soon as it wakes, above every thread of normal
// scheduling (the rendering threads among them), as the threads of sound servers do. These
// threads only ever sleep or wait between short pieces of work, so they cannot starve the rest.
//
// The priority asked for is used within the process's RLIMIT_RTPRIO, or as asked where the
// process is privileged (CAP_SYS_NICE) whatever the limit. Where the kernel refuses, the
// desktop's real-time broker is asked (RealtimeBroker.h), as a desktop session's sound server
// and players do. Where that fails too, the thread keeps the priority it had (the process's,
// raised at start-up where permitted) and the first such refusal in the process writes one
// warning line that says how to allow it.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

namespace lumo {

// Real-time priorities (SCHED_FIFO, 1 to 99): the mixing thread, whose periods are the
// shortest, above the capture devices' threads. Both far below the sound servers' own.
inline constexpr int kSoundMixingPriority = 12;
inline constexpr int kCaptureDeliveryPriority = 11;

// The calls the raising makes, so that tests can stand in for the kernel and the broker.
class SchedulerControl {
public:
    virtual ~SchedulerControl() = default;
    // Puts `thread` (a kernel thread id of this process) under SCHED_FIFO at `priority`, reset
    // to normal scheduling in children it forks. 0, or the errno value of the refusal.
    virtual int setRealtime(pid_t thread, int priority) = 0;
    // The soft RLIMIT_RTPRIO. 0, or an errno value.
    virtual int realtimeLimit(rlim_t& limit) = 0;
    // Asks the desktop's real-time broker; `granted` is the priority it granted. 0, ENOENT
    // when there is no broker, or another errno value.
    virtual int askBroker(pid_t thread, int priority, int& granted) = 0;
};

SchedulerControl& kernelSchedulerControl();

// The kernel's id of the calling thread.
pid_t currentThreadId();

enum class RealtimeResult {
    granted,         // by the kernel: the thread runs under SCHED_FIFO at `priority`
    grantedByBroker, // by the broker, at `priority`
    refused,         // not permitted by either (or no broker): nothing changed
    failed,          // the kernel failed otherwise (not a refusal): nothing changed
};

struct RealtimeChange {
    RealtimeResult result = RealtimeResult::failed;
    int priority = 0;    // granted: the priority in use; otherwise the one asked of the kernel
    int error = 0;       // errno of the kernel's refusal or failure
    int brokerError = 0; // errno of the broker's answer, when it was asked and did not grant
};

// Raises `thread` to `priority`, or to the highest priority RLIMIT_RTPRIO allows when that is
// lower (a limit of 0 leaves the request as it is, for a privileged process); when the kernel
// refuses, through the broker. Writes nothing.
RealtimeChange raiseThreadToRealtime(pid_t thread, int priority, SchedulerControl& control);

// The same for a thread that carries sound, named `threadName` in the warning line of the
// first refusal or failure in the process. True when granted. Asking the broker blocks for its
// round trip, so a thread whose every period counts is better raised from another thread.
bool raiseSoundThreadToRealtime(const char* threadName, pid_t thread, int priority,
                                SchedulerControl& control = kernelSchedulerControl());
// The calling thread.
bool raiseSoundThreadToRealtime(const char* threadName, int priority);

// Tests: the next refusal writes its line again.
void resetRealtimeRefusalReport();

} // namespace lumo
