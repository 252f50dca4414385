// Puts back the system settings that start-up changed: the screen-saver timeout and the
// keep-awake state, and withdraws the desktop's idle inhibit.
#pragma once

#include "platform/system/DisplaySettingsRecord.h"
#include "platform/system/IdleInhibit.h"
#include "platform/system/System.h"

namespace lumo {

// Created by the entry point as soon as both saved values are known. restore() puts back the
// timeout first, then the keep-awake state, then withdraws the idle inhibit, exactly once: on
// the exit path, which calls it explicitly before ending the process, or from the destructor
// when the entry point is left by unwinding, whichever comes first. Later calls do nothing.
//
// With the display's settings record, the timeout is the record's business: it is put back
// only by the last Lumo on the display to end (see DisplaySettingsRecord::leave).
//
// The settings object, the record and the inhibit must outlive the guard. Main thread only.
class SystemStateGuard {
public:
    SystemStateGuard(system::SystemSettings& settings, unsigned savedScreenSaverTimeout,
                     bool previousKeepAwake, system::DisplaySettingsRecord* record = nullptr,
                     system::IdleInhibit* inhibit = nullptr) noexcept;
    ~SystemStateGuard();
    SystemStateGuard(const SystemStateGuard&) = delete;
    SystemStateGuard& operator=(const SystemStateGuard&) = delete;

    void restore() noexcept;

    // The same, once, through another connection to the display, for when the guard's own
    // connection may have gone: the timeout and the inhibit, since a connection's keep-awake
    // request ends with that connection.
    void restoreThrough(system::SystemSettings& other) noexcept;

    // The same, once, when the display itself has gone, and its settings with it: the inhibit
    // only, which lives on the desktop's bus.
    void restoreWithoutDisplay() noexcept;

    bool restored() const { return restored_; }

private:
    void restoreTimeout(system::SystemSettings& settings) noexcept;
    void releaseInhibit() noexcept;

    system::SystemSettings& settings_;
    const unsigned savedScreenSaverTimeout_;
    const bool previousKeepAwake_;
    system::DisplaySettingsRecord* const record_;
    system::IdleInhibit* const inhibit_;
    bool restored_ = false;
};

} // namespace lumo
