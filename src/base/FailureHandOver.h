// Carries a failure from a thread that must not let it escape (a driver's callback thread) to
// the main thread, which raises it again at a point of its own choosing.
#pragma once

#include <atomic>
#include <exception>

namespace lumo {

class FailureHandOver {
public:
    // Any thread. Keeps the first failure handed over; later ones are dropped (their reports
    // have been written already). Wakes the main thread's frame loop. Never throws.
    void handOver(std::exception_ptr failure) noexcept;

    // Any thread: whether a failure has been handed over. One acquire load.
    bool pending() const noexcept { return published_.load(std::memory_order_acquire); }

    // Main thread: raises the handed-over failure again, if there is one.
    void raiseIfPending() const;

private:
    // Written once, by the thread that wins `claimed`, before `published` is set (release);
    // read only after `published` is seen set (acquire).
    std::exception_ptr failure_;
    std::atomic<bool> claimed_{false};
    std::atomic<bool> published_{false};
};

} // namespace lumo
