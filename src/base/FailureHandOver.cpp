#include "base/FailureHandOver.h"

namespace lumo {

void FailureHandOver::handOver(std::exception_ptr caught) noexcept {
    if (claimed_.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    failure_ = std::move(caught);
    published_.store(true, std::memory_order_release);
}

void FailureHandOver::raiseIfPending() const {
    if (pending()) {
        std::rethrow_exception(failure_);
    }
}

} // namespace lumo
