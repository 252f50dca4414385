// The process and desktop settings Lumo changes for real-time display: the process priority,
// the display kept awake, and the screen-saver timeout.
//
// Everything here runs on the main thread, during start-up and on the exit path.
#pragma once

#include <string>
#include <sys/resource.h>

struct _XDisplay;

namespace lumo::system {

// ---- Process priority ---------------------------------------------------------------------

// The nice value Lumo asks for: well above normal (0), short of the levels that could starve
// the desktop itself.
inline constexpr int kTargetNiceValue = -10;

enum class PriorityResult {
    raised,       // the process now runs at a higher priority than before (or already did)
    notPermitted, // the system refused any raise (no CAP_SYS_NICE, RLIMIT_NICE too low)
    failed,       // setpriority or getpriority failed for another reason
};

struct PriorityChange {
    PriorityResult result;
    int niceValue; // the nice value in force afterwards
    int error;     // errno of the refusal or failure; 0 when raised
};

// The kernel calls the priority step makes, behind an interface so that tests can stand in for
// the kernel's rules. Errors are errno values.
class PriorityControl {
public:
    virtual ~PriorityControl() = default;
    // The current nice value in value, or an error.
    virtual int niceValue(int& value) = 0;
    // 0, or an error (EACCES or EPERM when the raise is not allowed).
    virtual int setNiceValue(int value) = 0;
    // The soft RLIMIT_NICE in limit, or an error.
    virtual int niceLimit(rlim_t& limit) = 0;
};

// getpriority, setpriority and getrlimit on the calling process.
PriorityControl& kernelPriorityControl();

// Moves the process towards nice value kTargetNiceValue. Where that is refused but RLIMIT_NICE
// allows a value higher in priority than the current one, takes the highest value it allows.
// A process already at or above the target is left as it is (never lowered).
//
// On Linux the nice value belongs to the calling thread and is inherited by the threads it
// creates later, so this is called before any other thread is started.
PriorityChange raiseProcessPriority(PriorityControl& control = kernelPriorityControl());

// The start-up step: raises the priority; a refusal becomes a warning line and start-up goes
// on; any other failure is a failed check in module "Lumo".
void raiseProcessPriorityForStartup(PriorityControl& control = kernelPriorityControl());

// ---- COM ----------------------------------------------------------------------------------

// There is no COM to initialise here: the step always succeeds, and the entry point keeps its
// check so that the start-up sequence reads the same on every platform.
inline bool initializeComMultithreaded() {
    return true;
}

// ---- Display and screen saver -------------------------------------------------------------

// The two settings the system-state guard puts back at exit. Implementations must not throw:
// the guard also restores from its destructor, during unwinding.
class SystemSettings {
public:
    virtual ~SystemSettings() = default;

    // The screen-saver timeout in seconds as the display has it now; 0 when it is off.
    virtual unsigned screenSaverTimeout() noexcept = 0;

    // Sets the screen-saver timeout in seconds; 0 turns the screen saver off.
    virtual void setScreenSaverTimeout(unsigned seconds) noexcept = 0;

    // Keeps the display awake (true) or lets it sleep and blank again (false). Returns the
    // state in force before the call.
    virtual bool setKeepAwake(bool keepAwake) noexcept = 0;
};

// The X11 implementation. It owns one connection to the X display for its whole life, opened
// by the constructor and closed by the destructor; the entry point holds one for the whole
// run. Keeping the display awake is an MIT-SCREEN-SAVER suspension, which the server keeps
// only as long as this connection is open; the screen-saver timeout, in contrast, is server
// state that outlives the process, which is why the guard restores it.
//
// Without a display (or without the extension, for keeping awake) the calls change nothing;
// the first call that needed the missing piece writes one warning line.
//
// Main thread only. The connection is private to this object, so it is never shared with the
// window layer's own connection.
class SystemControl final : public SystemSettings {
public:
    // displayName null: the display named by $DISPLAY.
    explicit SystemControl(const char* displayName = nullptr);
    ~SystemControl() override;
    SystemControl(const SystemControl&) = delete;
    SystemControl& operator=(const SystemControl&) = delete;

    bool hasDisplay() const { return display_ != nullptr; }
    // The name of the display connected to (":0"), empty without one.
    std::string displayName() const;

    // The screen-saver timeout in seconds as the server has it; 0 without a display.
    unsigned screenSaverTimeout() noexcept override;

    // Changes the timeout only; the cycle interval, blanking and exposure preferences stay as
    // the server has them. The protocol carries the timeout as a signed 16-bit value, so a
    // larger one is set as 32767 seconds. Returns after the server has processed the change.
    void setScreenSaverTimeout(unsigned seconds) noexcept override;

    // Suspends or resumes the server's screen saver and display power management for this
    // connection. The server counts suspensions per client, so a request is sent only when
    // the state changes. Returns after the server has processed the change.
    bool setKeepAwake(bool keepAwake) noexcept override;

private:
    bool requireDisplay() noexcept;

    _XDisplay* display_ = nullptr;
    bool suspendSupported_ = false; // MIT-SCREEN-SAVER 1.1 or later is present
    bool suspended_ = false;        // this connection holds a suspension
    bool displayWarned_ = false;
    bool suspendWarned_ = false;
};

} // namespace lumo::system
