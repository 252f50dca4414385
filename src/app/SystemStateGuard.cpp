/*
 * Both ways of restoring share one flag, so whichever runs first wins and the destructor then
 * finds nothing left to do. They differ in the connection they pass to restoreTimeout.
 */
#include "app/SystemStateGuard.h"

namespace lumo {

SystemStateGuard::SystemStateGuard(system::SystemSettings& settings,
                                   unsigned savedScreenSaverTimeout, bool previousKeepAwake,
                                   system::DisplaySettingsRecord* record) noexcept
    : settings_(settings)
    , savedScreenSaverTimeout_(savedScreenSaverTimeout)
    , previousKeepAwake_(previousKeepAwake)
    , record_(record) {}

SystemStateGuard::~SystemStateGuard() {
    restore();
}

void SystemStateGuard::restore() noexcept {
    if (restored_) {
        return;
    }
    // Set before the calls below, so that entering again during them returns at once.
    restored_ = true;
    restoreTimeout(settings_);
    settings_.setKeepAwake(previousKeepAwake_);
}

void SystemStateGuard::restoreThrough(system::SystemSettings& other) noexcept {
    if (restored_) {
        return;
    }
    restored_ = true;
    restoreTimeout(other);
}

void SystemStateGuard::restoreTimeout(system::SystemSettings& settings) noexcept {
    // With a record, savedScreenSaverTimeout_ goes unused: leave() settles the timeout.
    if (record_ != nullptr) {
        record_->leave(settings);
    } else {
        settings.setScreenSaverTimeout(savedScreenSaverTimeout_);
    }
}

} // namespace lumo
