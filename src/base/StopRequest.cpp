/*
 * One process-wide flag carries the request; relaxed ordering is enough because no other data is
 * published through it.
 */
#include "base/StopRequest.h"

#include <atomic>

namespace lumo {
namespace {

std::atomic<bool> stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

} // namespace

void requestProcessStop() noexcept {
    stopRequested.store(true, std::memory_order_relaxed);
}

bool processStopRequested() noexcept {
    return stopRequested.load(std::memory_order_relaxed);
}

} // namespace lumo
