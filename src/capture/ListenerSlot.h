// Where the capture source keeps one of its listeners. A listener registers by writing itself
// into the slot and leaves by clearing it; once either write has returned, no call reaches the
// listener the slot held before, even when the driver's thread was calling it at that moment.
// That is what lets a listener be destroyed while the streams still run (after a stop that
// failed): its destructor clears the slot first.
#pragma once

#include <atomic>
#include <thread>

namespace lumo {

template <typename Listener>
class ListenerSlot {
public:
    ListenerSlot() = default;
    ListenerSlot(const ListenerSlot&) = delete;
    ListenerSlot& operator=(const ListenerSlot&) = delete;

    // Main thread: registers listener (null empties the slot). Returns once no call to the
    // listener held before is in flight. Never from inside a call of this slot.
    ListenerSlot& operator=(Listener* listener) noexcept {
        listener_.store(listener, std::memory_order_seq_cst);
        waitForCallsInFlight();
        return *this;
    }

    // Main thread, from a listener's destructor: empties the slot if it still holds listener
    // (another listener registered since stays), then returns once no call to it is in flight.
    void clear(Listener* listener) noexcept {
        Listener* expected = listener;
        listener_.compare_exchange_strong(expected, nullptr, std::memory_order_seq_cst);
        waitForCallsInFlight();
    }

    // Any thread: the listener registered now, or null.
    Listener* load() const noexcept { return listener_.load(std::memory_order_acquire); }

    // The capture thread: calls call(listener) with the listener registered now, if any. No
    // lock and no wait: two atomic increments around the call.
    template <typename Call>
    void call(Call&& call) {
        // Sequentially consistent on both sides: either this load sees a write made since, or
        // the writer's wait sees this call in flight and waits for it to end.
        callsInFlight_.fetch_add(1, std::memory_order_seq_cst);
        // Lowered however the call ends (a listener may raise a failure).
        struct EndOfCall {
            std::atomic<unsigned>& count;
            ~EndOfCall() { count.fetch_sub(1, std::memory_order_release); }
        } end{callsInFlight_};
        if (Listener* listener = listener_.load(std::memory_order_seq_cst)) {
            call(*listener);
        }
    }

private:
    void waitForCallsInFlight() const noexcept {
        // A call lasts as long as one listener takes for one frame or packet.
        while (callsInFlight_.load(std::memory_order_seq_cst) != 0) {
            std::this_thread::yield();
        }
    }

    // Written by the main thread, read by the capture thread once per callback.
    std::atomic<Listener*> listener_{nullptr};
    // Calls on their way to the listener: raised and lowered by the capture thread, read by
    // the main thread's writes.
    std::atomic<unsigned> callsInFlight_{0};
};

} // namespace lumo
