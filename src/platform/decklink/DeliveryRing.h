// The driver queue of an input: pool slots that a filling thread queues, oldest first, and a
// delivery thread that hands each to the callback, one call at a time, outside any lock.
//
// The ring and the free list are sized by reset, on the controlling thread before the threads
// start (thread start publishes them); afterwards they are guarded by the mutex and never grown:
// queued <= capacity, plus one in delivery and one being filled, fits a pool of capacity + 2.
// When the ring is full the oldest queued slot is dropped (freed) for the new one, as a card
// drops frames nobody takes.
#pragma once

#include "base/ThreadPriority.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace lumo::decklink {

template <typename Slot>
class DeliveryRing {
public:
    // Controlling thread, while no stream thread runs: a ring of capacity (at least 1) slots,
    // empty, with every slot of the pool free (the last one is taken first).
    void reset(std::size_t capacity, const std::vector<std::unique_ptr<Slot>>& pool) {
        capacity_ = capacity;
        ring_.assign(capacity, nullptr);
        head_ = 0;
        size_ = 0;
        free_.clear();
        free_.reserve(pool.size());
        for (const auto& slot : pool) {
            free_.push_back(slot.get());
        }
    }

    // Controlling thread, while no stream thread runs: the counters start again.
    void resetCounters() {
        dropped_.store(0, std::memory_order_relaxed);
        available_.store(0, std::memory_order_relaxed);
    }

    // The ring's lock, for a filling thread that guards state of its own with it (and for a
    // stop request that must not slip between a waiter's check and its sleep).
    std::mutex& mutex() { return mutex_; }

    // A free slot, or nullptr when none is free.
    Slot* takeFree() {
        std::lock_guard lock(mutex_);
        return takeFreeLocked();
    }
    // The same, with the ring's lock already held by the caller.
    Slot* takeFree(const std::unique_lock<std::mutex>&) { return takeFreeLocked(); }

    // A slot taken but not queued goes back to the free list.
    void giveBack(Slot* slot) {
        std::lock_guard lock(mutex_);
        free_.push_back(slot);
    }

    // Queues a filled slot behind the others (dropping the oldest when the ring is full) and
    // wakes the delivery thread. Under the lock, stamp(slot) runs before the slot is queued and
    // queued() after its count is published with release.
    template <typename Stamp, typename Queued>
    void queue(Slot* slot, Stamp&& stamp, Queued&& queued) {
        {
            std::lock_guard lock(mutex_);
            if (size_ == capacity_) {
                free_.push_back(ring_[head_]);
                head_ = (head_ + 1) % capacity_;
                --size_;
                dropped_.fetch_add(1, std::memory_order_relaxed);
            }
            stamp(*slot);
            ring_[(head_ + size_) % capacity_] = slot;
            ++size_;
            available_.store(static_cast<std::uint32_t>(size_), std::memory_order_release);
            queued();
        }
        deliveryWake_.notify_one();
    }

    // The delivery thread's body: until stopped() (read under the lock) is true, hands the
    // oldest queued slot to deliver(slot) outside the lock, then frees it. The thread runs at
    // sound priority: the callback carries the sound to the renderer, and a late packet is a late
    // correction; it only waits for the ring between deliveries, so it cannot starve the others.
    template <typename Stopped, typename Deliver>
    void deliverUntilStopped(Stopped&& stopped, Deliver&& deliver) {
        struct NoTicks {
            std::int64_t nextNs() const { return INT64_MAX; }
            void run() {}
        } none;
        deliverUntilStopped(stopped, deliver, none);
    }

    // The same, and the ticks of a clock between deliveries: tick.nextNs() is when the next one
    // is due (steady clock, nanoseconds; INT64_MAX for none), tick.run() runs it outside the
    // lock and moves nextNs on. A tick that is due goes before a queued slot.
    template <typename Stopped, typename Deliver, typename Tick>
    void deliverUntilStopped(Stopped&& stopped, Deliver&& deliver, Tick&& tick) {
        deliveryThread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        raiseSoundThreadToRealtime("capture delivery", kCaptureDeliveryPriority);
        std::unique_lock lock(mutex_);
        for (;;) {
            const std::int64_t nextTick = tick.nextNs();
            const auto ready = [&] { return stopped() || size_ > 0; };
            if (nextTick == INT64_MAX) {
                deliveryWake_.wait(lock, ready);
            } else {
                deliveryWake_.wait_until(
                    lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(nextTick)),
                    ready);
            }
            if (stopped()) {
                return;
            }
            // The clock is read only when a tick is scheduled: a ring without ticks wakes for
            // its slots alone.
            if (nextTick != INT64_MAX && std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             std::chrono::steady_clock::now().time_since_epoch())
                                                 .count() >= nextTick) {
                lock.unlock();
                tick.run();
                lock.lock();
                continue;
            }
            if (size_ == 0) {
                continue;
            }
            Slot* slot = ring_[head_];
            head_ = (head_ + 1) % capacity_;
            --size_;
            available_.store(static_cast<std::uint32_t>(size_), std::memory_order_release);
            lock.unlock();
            deliver(*slot);
            lock.lock();
            free_.push_back(slot);
        }
    }

    // Wakes the delivery thread to look at its stop condition again.
    void wakeDelivery() { deliveryWake_.notify_all(); }

    // Whether this is the delivery thread (which cannot join itself).
    bool onDeliveryThread() const {
        return deliveryThread_.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }

    // Controlling thread, once the stream threads are joined: no delivery thread, nothing queued.
    void threadsJoined() {
        deliveryThread_.store(std::thread::id(), std::memory_order_relaxed);
        available_.store(0, std::memory_order_relaxed);
    }

    // Frames queued behind the one being delivered; any thread.
    std::uint32_t available() const { return available_.load(std::memory_order_acquire); }
    // With manual delivery (no stream threads), the thread that delivers says how many frames
    // wait behind the one it delivers.
    void setAvailable(std::uint32_t frames) { available_.store(frames, std::memory_order_release); }
    // Frames dropped from the full ring since resetCounters; any thread.
    std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

private:
    Slot* takeFreeLocked() {
        if (free_.empty()) {
            return nullptr;
        }
        Slot* slot = free_.back();
        free_.pop_back();
        return slot;
    }

    // Guarded by mutex_ once the threads run (see above).
    std::mutex mutex_;
    std::condition_variable deliveryWake_; // a slot was queued, or stop
    std::size_t capacity_ = 1;
    std::vector<Slot*> ring_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
    std::vector<Slot*> free_;

    // Set by the delivery thread for its lifetime, cleared by the controlling thread after the
    // join; read relaxed, as only the delivery thread itself can find its own id in it.
    std::atomic<std::thread::id> deliveryThread_{};
    // Written under mutex_ by the filling and the delivery thread (release), by the
    // controlling thread while no stream thread runs, or by a manual deliverer; read lock-free.
    std::atomic<std::uint32_t> available_{0};
    // Written under mutex_ by the filling thread; read relaxed anywhere.
    std::atomic<std::uint64_t> dropped_{0};
};

} // namespace lumo::decklink
