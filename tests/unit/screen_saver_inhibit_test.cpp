// The desktop's idle inhibit through org.freedesktop.ScreenSaver, against a stand-in service on
// a private session bus: held from construction to the one release, and where it cannot be
// had, one warning line and nothing held, within a bounded wait.
#include "fixtures/CapturedOutput.h"
#include "fixtures/PrivateBus.h"
#include "fixtures/ScopedEnv.h"
#include "fixtures/ScratchDir.h"
#include "fixtures/StandInScreenSaver.h"
#include "platform/system/IdleInhibit.h"

#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace lumo {
namespace {

namespace fs = std::filesystem;
using system::ScreenSaverInhibit;
using test::StandInScreenSaver;
using ::testing::EndsWith;
using ::testing::MatchesRegex;

constexpr const char* kApplication = "Lumo";
constexpr const char* kReason = "Showing live video";

// A unix socket that takes connections into its backlog and never reads from them: a bus that
// hangs.
class SilentSocket {
public:
    explicit SilentSocket(const fs::path& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.string().copy(address.sun_path, sizeof address.sun_path - 1);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 8) != 0) {
            throw std::runtime_error("cannot listen on " + path.string());
        }
    }
    ~SilentSocket() { ::close(fd_); }
    SilentSocket(const SilentSocket&) = delete;
    SilentSocket& operator=(const SilentSocket&) = delete;

private:
    int fd_ = -1;
};

// Every path out of the inhibit's life: the exit path's release (called twice, as the guard
// and the destructor both may), and the destructor alone (unwinding).
TEST(ScreenSaverInhibit, IsHeldUntilReleasedAndReleasedOnce) {
    test::PrivateBus bus;
    if (bus.address().empty()) {
        GTEST_SKIP() << "no dbus-daemon to run a private bus (package dbus-daemon)";
    }
    for (const int explicitReleases : {0, 1, 2}) {
        SCOPED_TRACE(std::to_string(explicitReleases) + " release() before the destructor");
        StandInScreenSaver service(bus.address());
        ASSERT_TRUE(service.ready());
        const std::string output = test::stdoutOf([&] {
            ScreenSaverInhibit inhibit(kApplication, kReason, bus.address());
            EXPECT_TRUE(inhibit.held());
            const auto calls = service.calls();
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].method, "Inhibit");
            EXPECT_EQ(calls[0].application, kApplication);
            EXPECT_EQ(calls[0].reason, kReason);
            EXPECT_EQ(service.held(), 1u);
            for (int i = 0; i < explicitReleases; ++i) {
                inhibit.release();
                EXPECT_FALSE(inhibit.held());
            }
        });
        EXPECT_EQ(output, "");
        const auto calls = service.calls();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[1].method, "UnInhibit");
        EXPECT_EQ(calls[1].cookie, calls[0].cookie);
        EXPECT_EQ(calls[1].sender, calls[0].sender);
        EXPECT_EQ(service.held(), 0u);
        EXPECT_TRUE(StandInScreenSaver::waitUntil([&] {
            return service.vanished(calls[0].sender);
        })) << "the connection stays open after the release";
    }
}

// A service that takes the inhibit and then hangs: the release costs the bounded wait and one
// line, and the closed connection ends the inhibit all the same.
TEST(ScreenSaverInhibit, AReleaseWithoutAnAnswerIsOneWarningLine) {
    test::PrivateBus bus;
    if (bus.address().empty()) {
        GTEST_SKIP() << "no dbus-daemon to run a private bus (package dbus-daemon)";
    }
    StandInScreenSaver service(bus.address(), StandInScreenSaver::Answer::cookieThenSilence);
    ASSERT_TRUE(service.ready());
    std::optional<ScreenSaverInhibit> inhibit;
    EXPECT_EQ(test::stdoutOf([&] { inhibit.emplace(kApplication, kReason, bus.address()); }), "");
    ASSERT_TRUE(inhibit->held());
    EXPECT_EQ(test::stdoutOf([&] { inhibit->release(); }),
              "Warning: Could not withdraw the screen-saver inhibit on the session bus "
              "(org.freedesktop.DBus.Error.NoReply); it ends with Lumo's connection to the bus.\n");
    EXPECT_FALSE(inhibit->held());
    EXPECT_EQ(test::stdoutOf([&] { inhibit.reset(); }), "");
    const auto calls = service.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].method, "UnInhibit");
    EXPECT_TRUE(StandInScreenSaver::waitUntil([&] { return service.vanished(calls[0].sender); }));
    EXPECT_EQ(service.held(), 0u);
}

// Where the inhibit cannot be had: one warning line, nothing held, nothing left on the bus, and
// a release that does and says nothing. A bus or a service that never answers costs the
// bounded wait (the test would hang otherwise).
TEST(ScreenSaverInhibit, WithoutOneItIsOneWarningLine) {
    test::ScratchDir scratch;
    test::PrivateBus bus;
    if (bus.address().empty()) {
        GTEST_SKIP() << "no dbus-daemon to run a private bus (package dbus-daemon)";
    }
    const SilentSocket hung(scratch.path() / "hung");
    struct Case {
        const char* name;
        std::string address;
        std::optional<StandInScreenSaver::Answer> service; // none: no service on the bus
        const char* line;                                  // the warning, as a regex
    };
    const std::string xOnly = "; the screen saver is held off through the X server only\\.\n";
    const Case cases[] = {
        {"no session bus", "", std::nullopt,
         "Warning: No session bus \\(DBUS_SESSION_BUS_ADDRESS is not set\\)"},
        {"nothing listens", "unix:path=" + (scratch.path() / "none").string(), std::nullopt,
         "Warning: Could not connect to the session bus \\(org\\.freedesktop\\.DBus\\.Error\\."
         "[A-Za-z]+\\)"},
        {"a bus that never answers", "unix:path=" + (scratch.path() / "hung").string(),
         std::nullopt,
         "Warning: Could not connect to the session bus \\(org\\.freedesktop\\.DBus\\.Error\\."
         "Timeout\\)"},
        {"no service", bus.address(), std::nullopt,
         "Warning: No screen-saver service on the session bus \\(org\\.freedesktop\\.DBus\\."
         "Error\\.ServiceUnknown\\)"},
        {"a refusal", bus.address(), StandInScreenSaver::Answer::refusal,
         "Warning: The session bus's screen-saver service did not inhibit \\(org\\.freedesktop\\."
         "DBus\\.Error\\.AccessDenied\\)"},
        {"a service that never answers", bus.address(), StandInScreenSaver::Answer::silence,
         "Warning: The session bus's screen-saver service did not inhibit \\(org\\.freedesktop\\."
         "DBus\\.Error\\.NoReply\\)"},
        {"an answer without a cookie", bus.address(), StandInScreenSaver::Answer::noCookie,
         "Warning: The session bus's screen-saver service answered without a cookie"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<StandInScreenSaver> service;
        if (c.service) {
            service.emplace(bus.address(), *c.service);
            ASSERT_TRUE(service->ready());
        }
        std::optional<ScreenSaverInhibit> inhibit;
        const std::string output =
            test::stdoutOf([&] { inhibit.emplace(kApplication, kReason, c.address); });
        EXPECT_FALSE(inhibit->held());
        EXPECT_EQ(test::stdoutOf([&] { inhibit->release(); }), "");
        EXPECT_EQ(test::stdoutOf([&] { inhibit.reset(); }), "");
        EXPECT_THAT(output, MatchesRegex(std::string(c.line) + xOnly));
        if (service) {
            const auto calls = service->calls();
            ASSERT_EQ(calls.size(), 1u) << "one Inhibit asked, no UnInhibit without a cookie";
            // The connection is closed: whatever the service made of the call is dropped.
            EXPECT_TRUE(
                StandInScreenSaver::waitUntil([&] { return service->vanished(calls[0].sender); }));
            EXPECT_EQ(service->held(), 0u);
        }
    }
}

// The bus found without DBUS_SESSION_BUS_ADDRESS: the user's socket in XDG_RUNTIME_DIR, a
// directory whose name a D-Bus address must escape included; anything else there is no bus.
TEST(SessionBusAddress, IsTheVariableElseTheUsersSocket) {
    test::ScratchDir scratch;
    const fs::path runtime = scratch.path() / "run time,1";
    fs::create_directory(runtime);
    {
        test::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", "unix:path=/somewhere/bus");
        test::ScopedEnv runtimeDir("XDG_RUNTIME_DIR", runtime.c_str());
        EXPECT_EQ(system::sessionBusAddress(), "unix:path=/somewhere/bus");
    }
    test::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", "");
    test::ScopedEnv runtimeDir("XDG_RUNTIME_DIR", runtime.c_str());
    EXPECT_EQ(system::sessionBusAddress(), "") << "no socket in the runtime directory";
    test::writeBytes(runtime / "bus", "");
    EXPECT_EQ(system::sessionBusAddress(), "") << "a plain file is no bus";
    fs::remove(runtime / "bus");
    {
        test::ScopedEnv noRuntimeDir("XDG_RUNTIME_DIR", "");
        EXPECT_EQ(system::sessionBusAddress(), "");
    }

    // The scratch directory's own name needs no escaping.
    test::PrivateBus bus("unix:path=" + scratch.path().string() + "/run%20time%2c1/bus");
    if (bus.address().empty()) {
        GTEST_SKIP() << "no dbus-daemon to run a private bus (package dbus-daemon)";
    }
    const std::string found = system::sessionBusAddress();
    EXPECT_THAT(found, EndsWith("/run%20time%2c1/bus"));
    StandInScreenSaver service(bus.address());
    ASSERT_TRUE(service.ready());
    ScreenSaverInhibit inhibit(kApplication, kReason, found);
    EXPECT_TRUE(inhibit.held());
    EXPECT_EQ(service.held(), 1u);
}

} // namespace
} // namespace lumo
