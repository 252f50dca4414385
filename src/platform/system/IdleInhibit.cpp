/*
 * Works out the session bus's address, then asks the screen-saver service there to stay off and
 * later takes the request back. The constructor makes one blocking call and keeps the connection
 * and the returned cookie only when every step succeeded. A non-null bus_ is therefore the one
 * mark of a held inhibit, and release() and the destructor act on it alone. Each failed step logs
 * a warning and leaves the object empty but usable.
 */
#include "platform/system/IdleInhibit.h"

#include "base/BusConnection.h"
#include "base/RTAssert.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace lumo::system {

namespace {

constexpr const char* kService = "org.freedesktop.ScreenSaver";
constexpr const char* kPath = "/org/freedesktop/ScreenSaver";
constexpr const char* kInterface = "org.freedesktop.ScreenSaver";

// How every line that says the inhibit is not held ends.
constexpr const char* kXOnly = "; the screen saver is held off through the X server only.";

// A warning line in the log. Not among the lines a failed start repeats on standard error:
// the inhibit is never the reason a start fails.
void warn(const std::string& text) {
    logText("Warning: " + text + "\n");
}

// path as the value of a D-Bus address ("unix:path=" + value).
std::string escapedAddressValue(const std::string& path) {
    // Escaping keeps a comma in the path from ending the value early: "/run/a,b/bus" becomes
    // "/run/a%2cb/bus". libdbus allocates the result, so it is copied and then freed with
    // dbus_free; null means out of memory.
    char* escaped = dbus_address_escape_value(path.c_str());
    if (escaped == nullptr) {
        return {};
    }
    std::string value = escaped;
    dbus_free(escaped);
    return value;
}

} // namespace

std::string sessionBusAddress() {
    // A variable that is set but empty counts as unset.
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        address != nullptr && *address != '\0') {
        return address;
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') {
        return {};
    }
    // The user's bus socket, as the session's service manager places it: a socket of this
    // user's own.
    const std::string path = std::string(runtime) + "/bus";
    struct stat status {};
    // stat follows symbolic links, so type and owner are those of the link's target.
    if (::stat(path.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode) ||
        status.st_uid != ::geteuid()) {
        return {};
    }
    const std::string value = escapedAddressValue(path);
    // An empty value must not become a bare "unix:path=", which would pass the constructor's check
    // for an empty address.
    return value.empty() ? std::string() : "unix:path=" + value;
}

ScreenSaverInhibit::ScreenSaverInhibit(const std::string& application, const std::string& reason,
                                       const std::string& address) noexcept {
    if (address.empty()) {
        warn(std::string("No session bus (DBUS_SESSION_BUS_ADDRESS is not set)") + kXOnly);
        return;
    }
    // Held locally until the cookie is read, so every early return below closes the connection and
    // leaves held() false.
    auto bus = std::make_unique<BusConnection>(address);
    if (!bus->connected()) {
        warn("Could not connect to the session bus (" + bus->lastError() + ")" + kXOnly);
        return;
    }
    DBusMessage* message = dbus_message_new_method_call(kService, kPath, kInterface, "Inhibit");
    if (message == nullptr) {
        warn(std::string("Could not ask the session bus's screen saver to stay off (out of "
                         "memory)") +
             kXOnly);
        return;
    }
    // libdbus takes the address of a char pointer for each string, hence the named variables.
    const char* applicationName = application.c_str();
    const char* reasonText = reason.c_str();
    dbus_message_append_args(message, DBUS_TYPE_STRING, &applicationName, DBUS_TYPE_STRING,
                             &reasonText, DBUS_TYPE_INVALID);
    DBusMessage* reply = nullptr;
    if (const int error = bus->call(message, &reply); error != 0) {
        warn((error == ENOENT ? "No screen-saver service on the session bus ("
                              : "The session bus's screen-saver service did not inhibit (") +
             bus->lastError() + ")" + kXOnly);
        return;
    }
    dbus_uint32_t cookie = 0;
    // Fails when the reply's first argument is not a 32-bit unsigned integer.
    const bool answered =
        dbus_message_get_args(reply, nullptr, DBUS_TYPE_UINT32, &cookie, DBUS_TYPE_INVALID);
    dbus_message_unref(reply);
    if (!answered) {
        // Whatever the service holds ends with the connection, closed here.
        warn(std::string("The session bus's screen-saver service answered without a "
                         "cookie") +
             kXOnly);
        return;
    }
    cookie_ = cookie;
    bus_ = std::move(bus);
}

ScreenSaverInhibit::~ScreenSaverInhibit() {
    release();
}

void ScreenSaverInhibit::release() noexcept {
    // Covers both a repeated call and an inhibit that was never obtained.
    if (bus_ == nullptr) {
        return;
    }
    DBusMessage* message = dbus_message_new_method_call(kService, kPath, kInterface, "UnInhibit");
    if (message != nullptr) {
        const dbus_uint32_t cookie = cookie_;
        dbus_message_append_args(message, DBUS_TYPE_UINT32, &cookie, DBUS_TYPE_INVALID);
        DBusMessage* reply = nullptr;
        if (bus_->call(message, &reply) == 0) {
            dbus_message_unref(reply);
        } else {
            warn("Could not withdraw the screen-saver inhibit on the session bus (" +
                 bus_->lastError() + "); it ends with Lumo's connection to the bus.");
        }
    }
    // Runs even when UnInhibit failed or its message could not be allocated, and makes later calls
    // return at the top.
    bus_.reset(); // closes the connection
}

} // namespace lumo::system
