#include "base/FailureHandOver.h"

#include "base/MainThreadWake.h"

namespace lumo {

void FailureHandOver::handOver(std::exception_ptr caught) noexcept {
    if (claimed_.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    failure_ = std::move(caught);
    published_.store(true, std::memory_order_release);
    // The main thread raises it at its next step; a frame loop asleep would not take one.
    wake::wakeMainThread();
}

void FailureHandOver::raiseIfPending() const {
    if (pending()) {
        std::rethrow_exception(failure_);
    }
}

} // namespace lumo
