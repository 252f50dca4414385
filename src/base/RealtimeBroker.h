// The desktop's real-time broker (RealtimeKit, on the system bus): it grants real-time
// scheduling to a thread of an unprivileged process, within the broker's own maximum priority,
// where the process's RLIMIT_RTPRIO does not allow it. This is how sound servers and players of
// a normal desktop session get their real-time threads.
#pragma once

#include <sys/types.h>

namespace lumo {

// Asks the broker to put `thread` (a thread of this process, by its kernel id) under real-time
// scheduling at `priority`, or at the broker's maximum when that is lower; `granted` is then
// the priority granted. The broker grants only to a process whose RLIMIT_RTTIME lies within its
// own maximum, so the limit is lowered to that first where it is higher (a real-time thread
// that then computes for longer without sleeping is stopped by the kernel; the threads that ask
// sleep every few milliseconds). Blocks for three round trips to the broker, at most a second
// each.
// 0, ENOENT when no system bus or no broker answers, EPERM when the broker refuses, or another
// errno value.
int askRealtimeBroker(pid_t thread, int priority, int& granted);

} // namespace lumo
