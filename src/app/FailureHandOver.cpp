/*
 * Keeps the first exception handed over and rethrows it on request; later ones are dropped.
 */
#include "app/FailureHandOver.h"

namespace lumo {

void FailureHandOver::handOver(std::exception_ptr caught) noexcept {
    if (claimed.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    failure = std::move(caught);
    // Stored last, so published never precedes failure.
    published.store(true, std::memory_order_release);
}

void FailureHandOver::raiseIfPending() const {
    if (pending()) {
        std::rethrow_exception(failure);
    }
}

} // namespace lumo
