// Whether the process has been asked to end (a signal, a lost X connection). Set from a signal
// handler or any thread, never cleared; read by the frame loop and start-up, and by whatever
// waits on the world outside (a source being opened) so that it gives up at once instead of
// holding the exit back.
#pragma once

namespace lumo {

// Async-signal-safe: one relaxed store of a lock-free atomic.
void requestProcessStop() noexcept;
bool processStopRequested() noexcept;

} // namespace lumo
