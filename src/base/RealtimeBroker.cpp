/*
 * Negotiates real-time scheduling over one system-bus connection, in an order that matters: two
 * property reads give the broker's limits, the process's RLIMIT_RTTIME is brought within them, and
 * only then is the thread's request sent. Each step that fails returns its errno value at once, so
 * a later step can rely on the results of the earlier ones. The property helper serves both reads
 * and widens either integer width to 64 bits.
 */
#include "base/RealtimeBroker.h"

#include "base/BusConnection.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <dbus/dbus.h>
#include <sys/resource.h>

namespace lumo {

namespace {

constexpr const char* kService = "org.freedesktop.RealtimeKit1";
constexpr const char* kPath = "/org/freedesktop/RealtimeKit1";
// An integer property of the broker.
int property(BusConnection& bus, const char* name, std::int64_t& value) {
    DBusMessage* message =
        dbus_message_new_method_call(kService, kPath, "org.freedesktop.DBus.Properties", "Get");
    if (message == nullptr) {
        return ENOMEM;
    }
    const char* interface = kService;
    dbus_message_append_args(message, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &name,
                             DBUS_TYPE_INVALID);
    DBusMessage* reply = nullptr;
    if (const int error = bus.call(message, &reply); error != 0) {
        return error;
    }
    // Stays EIO unless the reply is a variant holding an INT32 or INT64, so a malformed answer is
    // an error and value keeps what the caller put there.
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

} // namespace

int askRealtimeBroker(pid_t thread, int priority, int& granted) {
    BusConnection bus(DBUS_BUS_SYSTEM);
    if (!bus.connected()) {
        return ENOENT;
    }
    std::int64_t maxPriority = 0;
    std::int64_t maxRealtimeMicroseconds = 0;
    if (const int error = property(bus, "MaxRealtimePriority", maxPriority); error != 0) {
        return error;
    }
    if (const int error = property(bus, "RTTimeUSecMax", maxRealtimeMicroseconds); error != 0) {
        return error;
    }
    // The minimum is taken in 64 bits before narrowing: a request of 12 against a maximum of 20
    // stays 12, against 5 it becomes 5. A result below 1 is no SCHED_FIFO priority and ends here,
    // before the process limit is touched.
    const auto wanted = static_cast<int>(std::min<std::int64_t>(priority, maxPriority));
    if (wanted < 1 || maxRealtimeMicroseconds < 1) {
        return EPERM;
    }
    rlimit limit{};
    if (::getrlimit(RLIMIT_RTTIME, &limit) != 0) {
        return errno;
    }
    const auto brokerLimit = static_cast<rlim_t>(maxRealtimeMicroseconds);
    // Compares the hard limit, in microseconds. With a broker maximum of 200000, an unlimited
    // process gets 200000 for both limits, while a hard limit of 100000 is left alone. The change
    // covers the whole process and stays in place even if the request below is refused.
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
    const auto id = static_cast<dbus_uint64_t>(thread);
    const auto level = static_cast<dbus_uint32_t>(wanted);
    dbus_message_append_args(message, DBUS_TYPE_UINT64, &id, DBUS_TYPE_UINT32, &level,
                             DBUS_TYPE_INVALID);
    DBusMessage* reply = nullptr;
    if (const int error = bus.call(message, &reply); error != 0) {
        return error;
    }
    dbus_message_unref(reply);
    // Written only on success; on every error path the caller's variable is unchanged.
    granted = wanted;
    return 0;
}

} // namespace lumo
