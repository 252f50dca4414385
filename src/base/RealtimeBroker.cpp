/*
 * Asks the RealtimeKit service on the system bus to make one thread realtime. askRealtimeBroker
 * opens a private connection, reads two limits from the broker, fits the priority and the
 * process's RLIMIT_RTTIME to them, and then sends the request. Failures come back as errno values
 * and the first one ends the sequence; granted is written only on success. The Bus object closes
 * the connection on whichever path the function returns.
 */
#include "base/RealtimeBroker.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <dbus/dbus.h>
#include <sys/resource.h>

namespace lumo {

namespace {

constexpr const char* kService = "org.freedesktop.RealtimeKit1";
constexpr const char* kPath = "/org/freedesktop/RealtimeKit1";
// Applies to each call. Up to three are made in a row, so a slow broker can hold the caller for
// nearly three seconds, besides the time to connect.
constexpr int kTimeoutMs = 1000;

// An errno value for a D-Bus error.
int errnoOf(const DBusError& error) {
    if (dbus_error_has_name(&error, DBUS_ERROR_SERVICE_UNKNOWN) ||
        dbus_error_has_name(&error, DBUS_ERROR_NAME_HAS_NO_OWNER) ||
        dbus_error_has_name(&error, DBUS_ERROR_NO_SERVER) ||
        dbus_error_has_name(&error, DBUS_ERROR_UNKNOWN_METHOD)) {
        // The same value askRealtimeBroker returns when the bus itself cannot be reached.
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
    return EIO;
}

// Owns a private connection to the system bus.
class Bus {
public:
    Bus() {
        dbus_error_init(&error_);
        // Private because libdbus does not allow a shared connection to be closed by one of its
        // users, as the destructor does here.
        connection_ = dbus_bus_get_private(DBUS_BUS_SYSTEM, &error_);
        if (connection_ != nullptr) {
            // libdbus would otherwise end the whole process when the bus connection is lost.
            dbus_connection_set_exit_on_disconnect(connection_, FALSE);
        }
        dbus_error_free(&error_);
    }
    ~Bus() {
        if (connection_ != nullptr) {
            // A private connection must be closed before its last reference is dropped.
            dbus_connection_close(connection_);
            dbus_connection_unref(connection_);
        }
    }
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    bool connected() const { return connection_ != nullptr; }

    // Sends the call and waits for the reply; 0 or an errno value. The reply, if any, is the
    // caller's to unref.
    int call(DBusMessage* message, DBusMessage** reply) {
        dbus_error_init(&error_);
        *reply =
            dbus_connection_send_with_reply_and_block(connection_, message, kTimeoutMs, &error_);
        // Releases the message whether or not the call succeeded; the caller must not use or unref
        // it afterwards.
        dbus_message_unref(message);
        // Worked out before the error is freed, because errnoOf reads its name.
        const int result = *reply != nullptr ? 0 : errnoOf(error_);
        dbus_error_free(&error_);
        return result;
    }

    // An integer property of the broker.
    int property(const char* name, std::int64_t& value) {
        DBusMessage* message =
            dbus_message_new_method_call(kService, kPath, "org.freedesktop.DBus.Properties", "Get");
        if (message == nullptr) {
            return ENOMEM;
        }
        // Get takes the interface name first, then the property name. libdbus wants the address of
        // each char pointer, not the pointer.
        const char* interface = kService;
        dbus_message_append_args(message, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &name,
                                 DBUS_TYPE_INVALID);
        DBusMessage* reply = nullptr;
        if (const int error = call(message, &reply); error != 0) {
            // No reply came, so there is nothing to unref.
            return error;
        }
        // Stays EIO unless the reply is a variant holding a 32-bit or 64-bit integer; value is
        // left alone in that case.
        int result = EIO;
        DBusMessageIter iter;
        DBusMessageIter variant;
        if (dbus_message_iter_init(reply, &iter) &&
            dbus_message_iter_get_arg_type(&iter) == DBUS_TYPE_VARIANT) {
            dbus_message_iter_recurse(&iter, &variant);
            switch (dbus_message_iter_get_arg_type(&variant)) {
            case DBUS_TYPE_INT32: {
                dbus_int32_t v = 0;
                dbus_message_iter_get_basic(&variant, &v);
                value = v;
                result = 0;
                break;
            }
            case DBUS_TYPE_INT64: {
                dbus_int64_t v = 0;
                dbus_message_iter_get_basic(&variant, &v);
                value = v;
                result = 0;
                break;
            }
            default:
                break;
            }
        }
        dbus_message_unref(reply);
        return result;
    }

private:
    DBusConnection* connection_ = nullptr;
    DBusError error_{};
};

} // namespace

int askRealtimeBroker(pid_t thread, int priority, int& granted) {
    Bus bus;
    if (!bus.connected()) {
        return ENOENT;
    }
    std::int64_t maxPriority = 0;
    std::int64_t maxRealtimeMicroseconds = 0;
    if (const int error = bus.property("MaxRealtimePriority", maxPriority); error != 0) {
        return error;
    }
    if (const int error = bus.property("RTTimeUSecMax", maxRealtimeMicroseconds); error != 0) {
        return error;
    }
    // Asks for no more than the broker allows: a priority of 30 with a maximum of 20 becomes 20.
    const auto wanted = static_cast<int>(std::min<std::int64_t>(priority, maxPriority));
    if (wanted < 1 || maxRealtimeMicroseconds < 1) {
        return EPERM;
    }
    rlimit limit{};
    if (::getrlimit(RLIMIT_RTTIME, &limit) != 0) {
        return errno;
    }
    const auto brokerLimit = static_cast<rlim_t>(maxRealtimeMicroseconds);
    // Lowered before the request, because RealtimeKit refuses a process whose limit is missing or
    // too high. With a broker limit of 200000, an unlimited process gets 200000 for both values,
    // while a hard limit of 100000 stays as it is. The change covers the whole process and remains
    // even if the request then fails.
    if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > brokerLimit) {
        limit.rlim_cur = brokerLimit;
        limit.rlim_max = brokerLimit;
        if (::setrlimit(RLIMIT_RTTIME, &limit) != 0) {
            return errno;
        }
    }
    DBusMessage* message =
        dbus_message_new_method_call(kService, kPath, kService, "MakeThreadRealtime");
    if (message == nullptr) {
        return ENOMEM;
    }
    // libdbus reads these through their addresses, so their widths must match the type codes
    // passed with them.
    const auto id = static_cast<dbus_uint64_t>(thread);
    const auto level = static_cast<dbus_uint32_t>(wanted);
    dbus_message_append_args(message, DBUS_TYPE_UINT64, &id, DBUS_TYPE_UINT32, &level,
                             DBUS_TYPE_INVALID);
    DBusMessage* reply = nullptr;
    if (const int error = bus.call(message, &reply); error != 0) {
        return error;
    }
    // The content is not read; a reply that is not an error is the success.
    dbus_message_unref(reply);
    granted = wanted;
    return 0;
}

} // namespace lumo
