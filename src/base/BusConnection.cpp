/*
 * Opens a private D-Bus connection and makes blocking method calls on it, turning libdbus errors
 * into errno values. Both constructors report failure by leaving connection_ null and the error's
 * name in lastError_. The address constructor has to connect, authenticate and register in that
 * order, and sends its Hello through call, the same path later calls take. The object owns its
 * connection, and each path that gives it up closes it before dropping the reference.
 */
#include "base/BusConnection.h"

#include <cerrno>
#include <chrono>

namespace lumo {

namespace {

// An errno value for a D-Bus error.
int errnoOf(const DBusError& error) {
    if (dbus_error_has_name(&error, DBUS_ERROR_SERVICE_UNKNOWN) ||
        dbus_error_has_name(&error, DBUS_ERROR_NAME_HAS_NO_OWNER) ||
        dbus_error_has_name(&error, DBUS_ERROR_NO_SERVER) ||
        dbus_error_has_name(&error, DBUS_ERROR_UNKNOWN_METHOD) ||
        dbus_error_has_name(&error, DBUS_ERROR_UNKNOWN_OBJECT) ||
        dbus_error_has_name(&error, DBUS_ERROR_UNKNOWN_INTERFACE)) {
        return ENOENT;
    }
    if (dbus_error_has_name(&error, DBUS_ERROR_ACCESS_DENIED) ||
        dbus_error_has_name(&error, DBUS_ERROR_AUTH_FAILED)) {
        return EPERM;
    }
    if (dbus_error_has_name(&error, DBUS_ERROR_TIMEOUT) ||
        dbus_error_has_name(&error, DBUS_ERROR_NO_REPLY)) {
        return ETIMEDOUT;
    }
    // Errors outside the three groups end here, a lost connection or lack of memory among them.
    return EIO;
}

} // namespace

BusConnection::BusConnection(DBusBusType type) noexcept {
    DBusError error;
    dbus_error_init(&error);
    // Private, so that this class may close it: libdbus forbids closing a shared connection, which
    // other code in the process could be using.
    connection_ = dbus_bus_get_private(type, &error);
    if (connection_ != nullptr) {
        // libdbus turns this on for bus connections it registers itself; left on, losing the bus
        // would end the whole process.
        dbus_connection_set_exit_on_disconnect(connection_, FALSE);
    } else {
        remember(error);
    }
    dbus_error_free(&error);
}

BusConnection::BusConnection(const std::string& address) noexcept {
    DBusError error;
    dbus_error_init(&error);
    connection_ = dbus_connection_open_private(address.c_str(), &error);
    if (connection_ == nullptr) {
        remember(error);
        dbus_error_free(&error);
        return;
    }
    dbus_connection_set_exit_on_disconnect(connection_, FALSE);
    // The authentication first, in steps bounded by what is left of the wait: libdbus's first
    // send would wait for it without a bound.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusCallTimeoutMs);
    while (!dbus_connection_get_is_authenticated(connection_)) {
        // Computed anew on each turn, so that all the reads share one wait: after 300 ms the next
        // read may take at most 700 ms. Less than a millisecond left truncates to 0 and counts as
        // expired.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (!dbus_connection_get_is_connected(connection_) || left <= 0) {
            // A connection still open has run out of time; one that closed during the handshake is
            // taken as refused.
            lastError_ = dbus_connection_get_is_connected(connection_) ? DBUS_ERROR_TIMEOUT
                                                                       : DBUS_ERROR_AUTH_FAILED;
            dbus_connection_close(connection_);
            dbus_connection_unref(connection_);
            connection_ = nullptr;
            dbus_error_free(&error);
            return;
        }
        dbus_connection_read_write(connection_, static_cast<int>(left));
    }
    // Then the registration dbus_bus_register makes, with the same bound on the bus's answer.
    DBusMessage* hello = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS,
                                                      DBUS_INTERFACE_DBUS, "Hello");
    DBusMessage* reply = nullptr;
    // call consumes hello and records its own failure, so only a message that could not be made
    // needs an error name here. On failure reply is null and there is nothing to release.
    if (hello == nullptr || call(hello, &reply) != 0) {
        if (hello == nullptr) {
            lastError_ = DBUS_ERROR_NO_MEMORY;
        }
        dbus_connection_close(connection_);
        dbus_connection_unref(connection_);
        connection_ = nullptr;
    } else {
        dbus_message_unref(reply);
    }
    dbus_error_free(&error);
}

BusConnection::~BusConnection() {
    if (connection_ != nullptr) {
        dbus_connection_close(connection_);
        dbus_connection_unref(connection_);
    }
}

int BusConnection::call(DBusMessage* message, DBusMessage** reply) noexcept {
    *reply = nullptr;
    // The message is released here too, since the caller has given it up whatever the result.
    // lastError_ stays as it was, so it still names why connecting failed.
    if (connection_ == nullptr) {
        dbus_message_unref(message);
        return ENOENT;
    }
    DBusError error;
    dbus_error_init(&error);
    *reply =
        dbus_connection_send_with_reply_and_block(connection_, message, kBusCallTimeoutMs, &error);
    dbus_message_unref(message);
    int result = 0;
    // An error reply from the service also arrives as null with error set, so this one test covers
    // refusals, timeouts and send failures.
    if (*reply == nullptr) {
        result = errnoOf(error);
        remember(error);
    }
    dbus_error_free(&error);
    return result;
}

void BusConnection::remember(const DBusError& error) noexcept {
    // Copies the name, so it has to run before the caller frees the error.
    lastError_ =
        dbus_error_is_set(&error) && error.name != nullptr ? error.name : DBUS_ERROR_FAILED;
}

} // namespace lumo
