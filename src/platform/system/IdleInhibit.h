// The desktop's own idle handling held off while Lumo runs. Desktops that manage idle
// themselves (and any X client under XWayland) do not consult the X server's screen-saver
// timeout; they blank, lock or suspend when no one has asked them not to through
// org.freedesktop.ScreenSaver on the session bus. Lumo asks there, besides the X server's
// settings (System.h), and withdraws on its way out.
//
// Main thread only: start-up and the exit path.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace lumo {
class BusConnection;
}

namespace lumo::system {

// What the system-state guard withdraws at exit.
class IdleInhibit {
public:
    virtual ~IdleInhibit() = default;
    // Withdraws the inhibit; the first call only. Must not throw: the guard also calls it from
    // its destructor, during unwinding.
    virtual void release() noexcept = 0;
};

// The session bus's address: DBUS_SESSION_BUS_ADDRESS, else the user's bus socket
// $XDG_RUNTIME_DIR/bus where one is; empty when there is neither. Never a bus started on
// demand: without a session, Lumo goes without.
std::string sessionBusAddress();

// An inhibit held through org.freedesktop.ScreenSaver (Inhibit and UnInhibit, on the path
// /org/freedesktop/ScreenSaver) on a private connection to the session bus, open for as long
// as the inhibit is held. The service drops an inhibit whose holder's connection has gone, so
// one is never left behind, however the process ends.
//
// Each call waits at most a second for the bus (BusConnection). Where the inhibit cannot be
// had (no session bus, no service, a refusal, no answer) one warning line in the log says so
// and Lumo runs on with the X server's settings alone.
class ScreenSaverInhibit final : public IdleInhibit {
public:
    // Connects to the bus at address (sessionBusAddress() by default) and asks for the inhibit
    // in the name of application, for reason.
    ScreenSaverInhibit(const std::string& application, const std::string& reason,
                       const std::string& address = sessionBusAddress()) noexcept;
    // Releases the inhibit if it is still held.
    ~ScreenSaverInhibit() override;
    ScreenSaverInhibit(const ScreenSaverInhibit&) = delete;
    ScreenSaverInhibit& operator=(const ScreenSaverInhibit&) = delete;

    bool held() const { return bus_ != nullptr; }

    // UnInhibit with the service's cookie, waiting for its answer, then closes the connection.
    // A failure is one warning line: the closed connection ends the inhibit all the same.
    void release() noexcept override;

private:
    std::unique_ptr<BusConnection> bus_; // set while the inhibit is held
    std::uint32_t cookie_ = 0;
};

} // namespace lumo::system
