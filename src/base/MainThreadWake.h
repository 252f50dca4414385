// Wakes the main thread's frame loop while it sleeps for its next step: any thread (the capture
// thread after publishing a frame, a thread handing over a failure) and a signal handler can
// wake it, at the cost of one write to an eventfd.
//
// The descriptor exists only once the waiting loop has made it (makeDescriptor); until then, and
// in the spinning loop, wake() is one relaxed load and nothing else. Once made it stays open to
// the end of the process, so that a thread that read it just before can never write into a
// descriptor closed and given to another file.
#pragma once

namespace lumo::wake {

// Main thread, once, before the loop first sleeps: makes the descriptor (non-blocking). Returns
// it, or -1 (with a warning line) when the system refuses one; the loop cannot sleep then.
int makeDescriptor();

// The descriptor, or -1 before makeDescriptor. Any thread.
int descriptor() noexcept;

// Any thread, and signal handlers: makes the descriptor readable. Never blocks, never
// allocates, never locks.
void wakeMainThread() noexcept;

// Main thread: consumes the wake-ups so far, before it checks for work and sleeps.
void clear() noexcept;

} // namespace lumo::wake
