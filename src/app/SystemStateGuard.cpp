#include "app/SystemStateGuard.h"

namespace lumo {

SystemStateGuard::SystemStateGuard(system::SystemSettings& settings,
                                   unsigned savedScreenSaverTimeout,
                                   bool previousKeepAwake) noexcept
    : settings_(settings)
    , savedScreenSaverTimeout_(savedScreenSaverTimeout)
    , previousKeepAwake_(previousKeepAwake) {}

SystemStateGuard::~SystemStateGuard() {
    restore();
}

void SystemStateGuard::restore() noexcept {
    if (restored_) {
        return;
    }
    restored_ = true;
    settings_.setScreenSaverTimeout(savedScreenSaverTimeout_);
    settings_.setKeepAwake(previousKeepAwake_);
}

} // namespace lumo
