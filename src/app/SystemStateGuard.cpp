/*
 * Undoes start-up's changes to the desktop by one of three routes that share a single flag, so the
 * first one taken turns the others, and the destructor's call, into no-ops.
 */
#include "app/SystemStateGuard.h"

namespace lumo {

SystemStateGuard::SystemStateGuard(system::SystemSettings& settings,
                                   unsigned savedScreenSaverTimeout, bool previousKeepAwake,
                                   system::DisplaySettingsRecord* record,
                                   system::IdleInhibit* inhibit) noexcept
    : settings_(settings)
    , savedScreenSaverTimeout_(savedScreenSaverTimeout)
    , previousKeepAwake_(previousKeepAwake)
    , record_(record)
    , inhibit_(inhibit) {}

SystemStateGuard::~SystemStateGuard() {
    restore();
}

void SystemStateGuard::restore() noexcept {
    if (restored_) {
        return;
    }
    // Set before the calls below, so that a call re-entering the guard from inside them returns at
    // once.
    restored_ = true;
    restoreTimeout(settings_);
    settings_.setKeepAwake(previousKeepAwake_);
    releaseInhibit();
}

void SystemStateGuard::restoreThrough(system::SystemSettings& other) noexcept {
    if (restored_) {
        return;
    }
    restored_ = true;
    restoreTimeout(other);
    releaseInhibit();
}

void SystemStateGuard::restoreWithoutDisplay() noexcept {
    if (restored_) {
        return;
    }
    restored_ = true;
    releaseInhibit();
}

void SystemStateGuard::releaseInhibit() noexcept {
    if (inhibit_ != nullptr) {
        inhibit_->release();
    }
}

void SystemStateGuard::restoreTimeout(system::SystemSettings& settings) noexcept {
    if (record_ != nullptr) {
        // The saved timeout is not used here; the record decides what to write through the given
        // connection.
        record_->leave(settings);
    } else {
        // Without a record, a timeout of 600 saved before start-up set 0 is written back as 600.
        settings.setScreenSaverTimeout(savedScreenSaverTimeout_);
    }
}

} // namespace lumo
