#include "base/Timer.h"

#include "base/RTAssert.h"

#include <atomic>
#include <chrono>
#include <mutex>

namespace lumo {
namespace {

using Clock = std::chrono::steady_clock;

std::once_flag frequencyOnce;
// Set once, inside frequencyOnce; -1.0 until then. Atomic so that it may be read before any
// Timer exists; a Timer's own reads are ordered after the set-up by call_once.
std::atomic<double> gMicrosecondsPerTick{-1.0};
std::atomic<int> gFrequencyQueries{0};
// Null except in tests that drive time themselves (setClockForTesting). Release/acquire, so that
// whatever the test clock reads is set up before a Timer can call it.
std::atomic<Timer::TestClock> gTestClock{nullptr};

std::int64_t ticksNow() {
    if (const Timer::TestClock now = gTestClock.load(std::memory_order_acquire); now != nullptr)
        [[unlikely]] {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(now())).count();
    }
    return Clock::now().time_since_epoch().count();
}

void queryFrequency() {
    gFrequencyQueries.fetch_add(1, std::memory_order_relaxed);
    // Ticks per second of the monotonic clock.
    constexpr std::int64_t frequency = Clock::period::den / Clock::period::num;
    RT_ASSERT("Timer", frequency != 0, "QueryPerformanceFrequency(&frequency)!=0",
              "Could not get HPC frequency (not supported?).");
    gMicrosecondsPerTick.store(1000000.0 / static_cast<double>(frequency),
                               std::memory_order_release);
}

} // namespace

Timer::Timer() {
    std::call_once(frequencyOnce, queryFrequency);
    startTicks_ = ticksNow();
}

double Timer::elapsedMicroseconds() const {
    const std::int64_t elapsed = ticksNow() - startTicks_;
    return static_cast<double>(elapsed) * gMicrosecondsPerTick.load(std::memory_order_relaxed);
}

double Timer::microsecondsPerTick() {
    static_assert(Clock::is_steady);
    return gMicrosecondsPerTick.load(std::memory_order_acquire);
}

int Timer::frequencyQueries() {
    return gFrequencyQueries.load(std::memory_order_relaxed);
}

void Timer::setClockForTesting(TestClock now) {
    gTestClock.store(now, std::memory_order_release);
}

} // namespace lumo
