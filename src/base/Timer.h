// Microsecond timer on the monotonic clock.
#pragma once

#include <cstdint>

namespace lumo {

class Timer {
public:
    // Starts the timer. The first Timer of the process also sets microsecondsPerTick; that
    // one-time set-up is safe when two threads make their first timers together.
    Timer();

    // Time since construction. There is no restart: a new measurement uses a new Timer.
    double elapsedMicroseconds() const;

    // Microseconds per clock tick, or -1.0 before the first Timer is made.
    static double microsecondsPerTick();

    // How many times the clock frequency has been queried in this process (at most once).
    static int frequencyQueries();

    // For tests only; the program never calls it. Every Timer reads `now` instead of the
    // monotonic clock from here on, until it is called again with nullptr. `now` returns the
    // time in nanoseconds, must not decrease and may be called from any thread that reads a
    // Timer. A Timer started under one clock must not be read under the other.
    using TestClock = std::int64_t (*)();
    static void setClockForTesting(TestClock now);

private:
    std::int64_t startTicks_;
};

} // namespace lumo
