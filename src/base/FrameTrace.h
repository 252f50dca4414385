// The frame trace: with LUMO_TRACE=path, one line per event of a frame's road through Lumo, in
// microseconds of the steady clock, for bench/trace_report to turn into figures. Off by default
// and free when off: every recording site is one relaxed load of a flag.
//
// Events and their lines:
//   source <device frame> <us> <us>       a device's own stages, before its callback: from its
//                                         source's packet to the frame queued for delivery, and
//                                         from there to the callback (devices that have them)
//   arrive <device frame>                 the capture callback begins
//   drop-late <device frame> <waiting>    the latency rule dropped it
//   deliver <device frame> <number>       handed over to the presenter as frame <number>
//   drop-handover <number>                overtaken in the hand-over, never uploaded
//   upload <number> <cpu us>              its upload ended, after <cpu us> of CPU time
//   pass <number> <gpu us> <name>         the GPU time of one pass of its frame
//   swap <number>                         the buffer swap that shows it returned
//
// Threads. Any thread may record. Each recording thread takes, on its first event, a ring of its
// own out of a few made at start; a ring has one writer (its thread) and one reader (the trace's
// own writer thread, which formats and writes the lines every few milliseconds), so recording
// never locks, waits or allocates. A full ring drops the event and counts it; the count is
// written as a comment line.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace lumo::trace {

enum class Event : std::uint8_t {
    Source,
    Arrive,
    DropLate,
    Deliver,
    DropHandOver,
    Upload,
    Pass,
    Swap,
};

namespace detail {
extern std::atomic<bool> gEnabled;
void recordEnabled(Event event, std::uint64_t a, std::uint64_t b, const char* name) noexcept;
std::int64_t nowNanoseconds() noexcept; // the steady clock
} // namespace detail

inline bool enabled() noexcept {
    return detail::gEnabled.load(std::memory_order_relaxed);
}

// Records an event now. `name` (for Pass) must live as long as the trace (a string literal).
// Durations (b of Upload and Pass) are in nanoseconds; Source carries two, each in 32 bits of b
// (nanoseconds, at most about 4 s each).
inline void record(Event event, std::uint64_t a, std::uint64_t b = 0,
                   const char* name = nullptr) noexcept {
    if (enabled()) {
        detail::recordEnabled(event, a, b, name);
    }
}

// The start of a duration for recordSince: the steady clock in nanoseconds while the trace is on,
// 0 (and no clock read) while it is off.
inline std::int64_t startIfEnabled() noexcept {
    return enabled() ? detail::nowNanoseconds() : 0;
}

// Records an event now whose duration (b) is the time since `start` (from startIfEnabled);
// nothing when start is 0, i.e. the trace was off when the duration began.
inline void recordSince(Event event, std::uint64_t a, std::int64_t start) noexcept {
    if (start != 0 && enabled()) {
        detail::recordEnabled(
            event, a, static_cast<std::uint64_t>(detail::nowNanoseconds() - start), nullptr);
    }
}

// Main thread, before any other thread records: starts the trace when LUMO_TRACE names a file
// that can be written (otherwise a warning line, and the trace stays off). Returns whether it
// runs.
bool startFromEnvironment();
// Starts the trace into `path` (for tests and benchmarks). False, with a warning line, when the
// file cannot be written.
bool start(const std::string& path);
// Writes what was recorded and closes the file. Recording threads must have stopped recording
// (the capture stopped). Safe to call when the trace never started.
void stop();

// The device frame number of the callback in progress, kept by the capture source for the
// frame listener's own events. Capture thread only.
void setCurrentDeviceFrame(std::uint64_t frame) noexcept;
std::uint64_t currentDeviceFrame() noexcept;

} // namespace lumo::trace
