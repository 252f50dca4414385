/*
 * Passes a device's status and notices between threads, with every access to the contents made
 * under one mutex.
 */
#include "platform/decklink/SourceStatusBoard.h"

#include <utility>

namespace lumo::decklink {

void SourceStatusBoard::post(std::string notice) {
    {
        std::lock_guard lock(mutex_);
        // Dropping the oldest before the push keeps the queue at 32 notices at most.
        if (notices_.size() == kMaxNotices) {
            notices_.pop_front();
        }
        notices_.push_back(std::move(notice));
    }
    generation_.fetch_add(1, std::memory_order_release);
}

void SourceStatusBoard::take(SourceStatus& status, std::vector<std::string>& notices) {
    std::lock_guard lock(mutex_);
    status = status_;
    for (std::string& notice : notices_) {
        // Moved, not copied, since the queue is cleared next.
        notices.push_back(std::move(notice));
    }
    notices_.clear();
}

SourceStatus SourceStatusBoard::status() const {
    std::lock_guard lock(mutex_);
    return status_;
}

} // namespace lumo::decklink
