// Puts back the system settings that start-up changed: the screen-saver timeout and the
// keep-awake state.
#pragma once

#include "platform/system/System.h"

namespace lumo {

// Created by the entry point as soon as both saved values are known. restore() puts back the
// timeout first, then the keep-awake state, exactly once: on the exit path, which calls it
// explicitly before ending the process, or from the destructor when the entry point is left by
// unwinding, whichever comes first. Later calls do nothing.
//
// The settings object must outlive the guard. Main thread only.
class SystemStateGuard {
public:
    SystemStateGuard(system::SystemSettings& settings, unsigned savedScreenSaverTimeout,
                     bool previousKeepAwake) noexcept;
    ~SystemStateGuard();
    SystemStateGuard(const SystemStateGuard&) = delete;
    SystemStateGuard& operator=(const SystemStateGuard&) = delete;

    void restore() noexcept;

    bool restored() const { return restored_; }

private:
    system::SystemSettings& settings_;
    const unsigned savedScreenSaverTimeout_;
    const bool previousKeepAwake_;
    bool restored_ = false;
};

} // namespace lumo
