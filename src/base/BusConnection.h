// A private connection to a D-Bus message bus, for the few calls Lumo makes to the desktop's
// services (the real-time broker on the system bus, the screen saver on the session bus). Every
// step that waits for the bus waits at most kBusCallTimeoutMs, so that a bus or a service that
// hangs costs that much and never stalls start-up or the exit.
//
// One owner, one thread at a time. The connection is never dispatched: only the replies of its
// own calls are read, and nothing subscribes to signals, so nothing piles up on it however long
// it is held.
#pragma once

#include <dbus/dbus.h>
#include <string>

namespace lumo {

// The longest a step waits for the bus's or a service's answer.
inline constexpr int kBusCallTimeoutMs = 1000;

class BusConnection {
public:
    // A bus libdbus knows by type (the system bus: DBUS_SYSTEM_BUS_ADDRESS or the system's own
    // socket), connected and registered as libdbus does it.
    explicit BusConnection(DBusBusType type) noexcept;
    // The bus at a D-Bus address ("unix:path=..."): connected, authenticated and registered
    // (the bus's Hello) within kBusCallTimeoutMs.
    explicit BusConnection(const std::string& address) noexcept;
    // Closes the connection; the bus then forgets this client, and services that watch their
    // clients' names drop what it held.
    ~BusConnection();
    BusConnection(const BusConnection&) = delete;
    BusConnection& operator=(const BusConnection&) = delete;

    bool connected() const { return connection_ != nullptr; }

    // Sends the call (consumed, also on failure) and waits for the reply, at most
    // kBusCallTimeoutMs. 0, or an errno value: ENOENT when no one answers to the name or the
    // method (or there is no bus), EPERM when refused, ETIMEDOUT when no answer came in time,
    // EIO for another error. The reply, if any, is the caller's to unref.
    int call(DBusMessage* message, DBusMessage** reply) noexcept;

    // The D-Bus name of the last failure (connecting or a call), such as
    // "org.freedesktop.DBus.Error.ServiceUnknown"; empty before any.
    const std::string& lastError() const { return lastError_; }

private:
    void remember(const DBusError& error) noexcept;

    DBusConnection* connection_ = nullptr;
    std::string lastError_;
};

} // namespace lumo
