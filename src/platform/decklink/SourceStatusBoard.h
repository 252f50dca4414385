// Where a device keeps what it says of its source for the user (IDeckLinkSourceStatus): the
// status, and the notices not yet taken. Written by the device's threads, read by whoever holds
// the input's status interface (the capture source's main thread). A mutex guards the contents;
// the generation counter is published with release after every change, so a reader that sees it
// unchanged need not take the lock.
#pragma once

#include "platform/decklink/DeckLinkAPI.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace lumo::decklink {

class SourceStatusBoard {
public:
    // Notices kept for a reader that does not ask; older ones are dropped first.
    static constexpr std::size_t kMaxNotices = 32;

    std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

    // A line for the user.
    void post(std::string notice);
    // Changes the status through change(status); the generation moves only when it changed.
    template <typename Change>
    void update(Change&& change) {
        std::lock_guard lock(mutex_);
        const SourceStatus before = status_;
        change(status_);
        if (!(before == status_)) {
            generation_.fetch_add(1, std::memory_order_release);
        }
    }
    // The status now; the notices posted since the last take, appended, oldest first.
    void take(SourceStatus& status, std::vector<std::string>& notices);
    // The status now, without taking the notices.
    SourceStatus status() const;

private:
    mutable std::mutex mutex_;
    SourceStatus status_;             // guarded by mutex_
    std::deque<std::string> notices_; // guarded by mutex_
    std::atomic<std::uint64_t> generation_{0};
};

} // namespace lumo::decklink
