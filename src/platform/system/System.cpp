/*
 * Raises the process priority and holds the X display's screen-saver and keep-awake settings. The
 * priority step goes through the PriorityControl it is given: it asks for the target nice value,
 * falls back on a refusal to what the resource limit permits, and returns an outcome that the
 * start-up wrapper turns into a warning or a failed check. SystemControl owns one X connection,
 * and its setting calls pass through requireDisplay, so a failed open leaves a usable object whose
 * calls change nothing.
 */
#include "platform/system/System.h"

#include "base/RTAssert.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <sys/resource.h>

// Last: Xlib defines macros (None, Status, Bool) that can break headers included after it.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace lumo::system {
namespace {

// The answers that mean "you may not", as opposed to a broken call.
bool isRefusal(int error) {
    return error == EPERM || error == EACCES;
}

// The highest priority (lowest nice value) RLIMIT_NICE lets an unprivileged process set:
// a limit of L allows nice values down to 20 - L.
int highestNiceAllowedByLimit(rlim_t limit) {
    // Clamping comes before the cast because an unlimited rlim_t does not fit an int. A limit of
    // 30 gives 20 - 30 = -10, and 0 gives 20, which permits no raise.
    const rlim_t clamped = std::min<rlim_t>(limit, 40); // RLIM_INFINITY included
    return std::max(20 - static_cast<int>(clamped), -20);
}

// The largest timeout the protocol can carry (it is a signed 16-bit field in the request).
constexpr unsigned kMaxScreenSaverTimeout = 32767;

// Turns the C convention of -1 plus errno into a returned error, 0 meaning success. The 0 passed
// as the process id means the caller itself.
class KernelPriorityControl final : public PriorityControl {
public:
    int niceValue(int& value) override {
        errno = 0; // -1 is also a valid nice value
        value = ::getpriority(PRIO_PROCESS, 0);
        return value == -1 ? errno : 0;
    }
    int setNiceValue(int value) override {
        return ::setpriority(PRIO_PROCESS, 0, value) == 0 ? 0 : errno;
    }
    int niceLimit(rlim_t& limit) override {
        rlimit limits{};
        if (::getrlimit(RLIMIT_NICE, &limits) != 0) {
            return errno;
        }
        limit = limits.rlim_cur;
        return 0;
    }
};

} // namespace

PriorityControl& kernelPriorityControl() {
    static KernelPriorityControl control;
    return control;
}

PriorityChange raiseProcessPriority(PriorityControl& control) {
    int current = 0;
    if (const int error = control.niceValue(current); error != 0) {
        return {PriorityResult::failed, 0, error};
    }
    // Smaller is higher priority: a process already at -15 is reported as raised at -15, without a
    // call to set it.
    if (current <= kTargetNiceValue) {
        return {PriorityResult::raised, current, 0};
    }
    const int refusal = control.setNiceValue(kTargetNiceValue);
    if (refusal == 0) {
        return {PriorityResult::raised, kTargetNiceValue, 0};
    }
    if (!isRefusal(refusal)) {
        return {PriorityResult::failed, current, refusal};
    }

    rlim_t limit = 0;
    if (const int error = control.niceLimit(limit); error != 0) {
        return {PriorityResult::failed, current, error};
    }
    const int allowed = highestNiceAllowedByLimit(limit);
    // From nice 0, a limit of 25 allows -5, which is tried next; a limit of 20 allows 0, which
    // would gain nothing, so the first refusal is returned.
    if (allowed >= current) {
        return {PriorityResult::notPermitted, current, refusal};
    }
    const int error = control.setNiceValue(allowed);
    if (error == 0) {
        return {PriorityResult::raised, allowed, 0};
    }
    // The second attempt failed too, so the value read at the start is still the one in force.
    return {isRefusal(error) ? PriorityResult::notPermitted : PriorityResult::failed, current,
            error};
}

void raiseProcessPriorityForStartup(PriorityControl& control) {
    const PriorityChange change = raiseProcessPriority(control);
    if (change.result == PriorityResult::notPermitted) {
        warning("Could not raise the process priority (not permitted); it stays at nice value " +
                std::to_string(change.niceValue) + ".");
    }
    RT_ASSERT("Lumo", change.result != PriorityResult::failed,
              "SetPriorityClass(GetCurrentProcess(), HIGH_PRIORITY_CLASS) == TRUE",
              "Could not set high process priority.");
}

SystemControl::SystemControl(const char* displayName)
    : display_(XOpenDisplay(displayName)) {
    if (display_ == nullptr) {
        return;
    }
    int eventBase = 0;
    int errorBase = 0;
    int major = 0;
    int minor = 0;
    // The order matters: the version is asked for only once the extension is known to exist, and
    // major and minor are read only after that query succeeded. Version 1.0 fails the test; 1.1
    // and 2.0 pass.
    suspendSupported_ = XScreenSaverQueryExtension(display_, &eventBase, &errorBase) != False &&
                        XScreenSaverQueryVersion(display_, &major, &minor) != 0 &&
                        (major > 1 || (major == 1 && minor >= 1));
}

SystemControl::~SystemControl() {
    if (display_ != nullptr) {
        XCloseDisplay(display_); // ends this connection's suspension, if any
    }
}

std::string SystemControl::displayName() const {
    return display_ != nullptr ? std::string(DisplayString(display_)) : std::string();
}

bool SystemControl::requireDisplay() noexcept {
    if (display_ != nullptr) {
        return true;
    }
    if (!displayWarned_) {
        displayWarned_ = true;
        warning("Could not open the X display; the screen saver and display power settings are "
                "left as they are.");
    }
    return false;
}

unsigned SystemControl::screenSaverTimeout() noexcept {
    if (!requireDisplay()) {
        return 0;
    }
    int timeout = 0;
    int interval = 0;
    int preferBlanking = 0;
    int allowExposures = 0;
    XGetScreenSaver(display_, &timeout, &interval, &preferBlanking, &allowExposures);
    // A negative value would become a huge unsigned number, so it is reported as 0.
    return timeout > 0 ? static_cast<unsigned>(timeout) : 0;
}

void SystemControl::setScreenSaverTimeout(unsigned seconds) noexcept {
    if (!requireDisplay()) {
        return;
    }
    int timeout = 0;
    int interval = 0;
    int preferBlanking = 0;
    int allowExposures = 0;
    // XSetScreenSaver replaces all four values at once, so the other three are read first and
    // handed back unchanged.
    XGetScreenSaver(display_, &timeout, &interval, &preferBlanking, &allowExposures);
    XSetScreenSaver(display_, static_cast<int>(std::min(seconds, kMaxScreenSaverTimeout)), interval,
                    preferBlanking, allowExposures);
    XSync(display_, False);
}

bool SystemControl::setKeepAwake(bool keepAwake) noexcept {
    const bool previous = suspended_;
    // The state is compared first, so asking for false when nothing is suspended returns without a
    // warning even if there is no display.
    if (keepAwake == suspended_ || !requireDisplay()) {
        return previous;
    }
    if (!suspendSupported_) {
        if (!suspendWarned_) {
            suspendWarned_ = true;
            warning("The X display has no MIT-SCREEN-SAVER 1.1 extension; the screen saver and "
                    "display power management may still blank the display.");
        }
        // suspended_ stays false here, so a later request for true comes this way again, silently.
        return previous;
    }
    XScreenSaverSuspend(display_, keepAwake ? True : False);
    XSync(display_, False);
    // Recorded only once the request has gone out. A first call with true returns false; a second
    // returns true and sends nothing.
    suspended_ = keepAwake;
    return previous;
}

} // namespace lumo::system
