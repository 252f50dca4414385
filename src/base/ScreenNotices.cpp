/*
 * Passes text between threads through a bounded queue under a mutex, with an atomic flag beside it
 * that mirrors whether the queue holds anything. Posting and taking change both under the lock, so
 * the reader can poll the flag without locking.
 */
#include "base/ScreenNotices.h"

#include "base/RTAssert.h"

#include <atomic>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

namespace lumo {
namespace {

constexpr std::size_t kMaxWaiting = 32;

std::mutex noticesMutex;
std::deque<std::string> notices; // guarded by noticesMutex
// Written under noticesMutex; read lock-free by the main thread's check.
std::atomic<bool> waiting{false};

} // namespace

void postScreenNotice(std::string text) {
    std::lock_guard lock(noticesMutex);
    // At 32 waiting lines the oldest makes room, so the queue stays bounded even if nobody takes
    // them.
    if (notices.size() == kMaxWaiting) {
        notices.pop_front();
    }
    notices.push_back(std::move(text));
    waiting.store(true, std::memory_order_release);
}

void warnOnScreen(const std::string& text) {
    warning(text);
    postScreenNotice(text);
}

bool screenNoticesWaiting() noexcept {
    return waiting.load(std::memory_order_acquire);
}

std::vector<std::string> takeScreenNotices() {
    std::lock_guard lock(noticesMutex);
    std::vector<std::string> taken(std::make_move_iterator(notices.begin()),
                                   std::make_move_iterator(notices.end()));
    notices.clear();
    waiting.store(false, std::memory_order_release);
    return taken;
}

} // namespace lumo
