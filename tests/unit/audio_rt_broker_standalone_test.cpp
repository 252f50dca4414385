// The desktop's real-time broker, reached over a bus of the test's own: a private dbus-daemon
// stands for the system bus and a stand-in for RealtimeKit answers on it as the real one does
// (its two properties and MakeThreadRealtime). A program of its own, because asking lowers the
// process's RLIMIT_RTTIME for good.
#include "base/RealtimeBroker.h"
#include "fixtures/PrivateBus.h"
#include "fixtures/ScopedEnv.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <dbus/dbus.h>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace lumo {
namespace {

// Answers as RealtimeKit on the bus, on a thread of its own, until destroyed.
class StandInBroker {
public:
    // Connecting, registering and claiming the name must all succeed, in that order. If one fails,
    // ready_ stays false and no thread is started, so a test checks ready() before it asks for
    // anything.
    StandInBroker(const std::string& address, std::int32_t maxPriority, std::int64_t maxRtTime,
                  bool refuse)
        : maxPriority_(maxPriority)
        , maxRtTime_(maxRtTime)
        , refuse_(refuse) {
        DBusError error;
        dbus_error_init(&error);
        // A private connection is not shared with other libdbus users in this process, and it is
        // the kind that its owner may close, as the destructor does.
        connection_ = dbus_connection_open_private(address.c_str(), &error);
        if (connection_ != nullptr && dbus_bus_register(connection_, &error) &&
            dbus_bus_request_name(connection_, "org.freedesktop.RealtimeKit1",
                                  DBUS_NAME_FLAG_DO_NOT_QUEUE,
                                  &error) == DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
            // Set before the thread starts and not touched by it, so ready() needs no lock.
            ready_ = true;
            thread_ = std::thread([this] { serve(); });
        }
        dbus_error_free(&error);
    }
    ~StandInBroker() {
        // The flag goes up before the join, or serve() would never return. The connection is
        // closed only after the join, because the serving thread uses it until then.
        stop_.store(true);
        if (thread_.joinable()) {
            thread_.join();
        }
        if (connection_ != nullptr) {
            dbus_connection_close(connection_);
            dbus_connection_unref(connection_);
        }
    }
    StandInBroker(const StandInBroker&) = delete;
    StandInBroker& operator=(const StandInBroker&) = delete;

    bool ready() const { return ready_; }
    // Returns a copy made under the lock, so the caller can look through it while the serving
    // thread may still append.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void serve() {
        while (!stop_.load()) {
            // Waits at most 20 ms for traffic, which bounds how long an idle thread takes to
            // notice stop_. One read can bring in several messages, hence the inner loop that
            // empties the queue.
            dbus_connection_read_write(connection_, 20);
            while (DBusMessage* message = dbus_connection_pop_message(connection_)) {
                answer(message);
                dbus_message_unref(message);
            }
        }
    }
    // Runs on the serving thread. Messages that are not method calls, such as the bus's own
    // signals, leave reply null and get no answer.
    void answer(DBusMessage* message) {
        DBusMessage* reply = nullptr;
        if (dbus_message_is_method_call(message, "org.freedesktop.DBus.Properties", "Get")) {
            const char* interface = nullptr;
            const char* name = nullptr;
            dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING,
                                  &name, DBUS_TYPE_INVALID);
            reply = dbus_message_new_method_return(message);
            DBusMessageIter iter;
            DBusMessageIter variant;
            dbus_message_iter_init_append(reply, &iter);
            // The variant's signature must match the value appended: "x" for the 64-bit time, "i"
            // for the 32-bit priority. Any property name other than RTTimeUSecMax is answered with
            // the maximum priority.
            if (std::string(name) == "RTTimeUSecMax") {
                dbus_message_iter_open_container(&iter, DBUS_TYPE_VARIANT, "x", &variant);
                dbus_message_iter_append_basic(&variant, DBUS_TYPE_INT64, &maxRtTime_);
            } else {
                dbus_message_iter_open_container(&iter, DBUS_TYPE_VARIANT, "i", &variant);
                dbus_message_iter_append_basic(&variant, DBUS_TYPE_INT32, &maxPriority_);
            }
            dbus_message_iter_close_container(&iter, &variant);
        } else if (dbus_message_is_method_call(message, "org.freedesktop.RealtimeKit1",
                                               "MakeThreadRealtime")) {
            dbus_uint64_t thread = 0;
            dbus_uint32_t priority = 0;
            dbus_message_get_args(message, nullptr, DBUS_TYPE_UINT64, &thread, DBUS_TYPE_UINT32,
                                  &priority, DBUS_TYPE_INVALID);
            {
                // Recorded before the reply goes out, so a caller that has its answer finds the
                // request in requests(). Refused requests are recorded too.
                std::lock_guard lock(mutex_);
                requests_.emplace_back(thread, priority);
            }
            reply = refuse_ ? dbus_message_new_error(message, DBUS_ERROR_ACCESS_DENIED,
                                                     "Operation not permitted")
                            : dbus_message_new_method_return(message);
        } else if (dbus_message_get_type(message) == DBUS_MESSAGE_TYPE_METHOD_CALL) {
            // An error reply lets the caller fail at once instead of waiting for its timeout.
            reply = dbus_message_new_error(message, DBUS_ERROR_UNKNOWN_METHOD, "unknown");
        }
        if (reply != nullptr) {
            // Sending only queues the reply; the flush writes it out before the thread goes back
            // to waiting.
            dbus_connection_send(connection_, reply, nullptr);
            dbus_connection_flush(connection_);
            dbus_message_unref(reply);
        }
    }

    DBusConnection* connection_ = nullptr;
    const dbus_int32_t maxPriority_;
    const dbus_int64_t maxRtTime_;
    const bool refuse_;
    bool ready_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> requests_; // under mutex_
};

// libdbus reads the bus addresses once and keeps them until it is shut down, so each bus of a
// test starts from a fresh library (no connection is open between the tests).
TEST(RealtimeBroker, GrantsWithinItsMaximumOnceTheRealtimeLimitIsWithinItsOwn) {
    dbus_shutdown();
    test::PrivateBus bus;
    if (bus.address().empty()) {
        GTEST_SKIP() << "no dbus-daemon to run a private bus (package dbus-daemon)";
    }
    test::ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str());
    struct Case {
        const char* name;
        std::int32_t maxPriority;
        bool refuse;
        int result;
        int granted;
    };
    // Each case asks for priority 12. A maximum of 20 leaves it at 12, a maximum of 9 lowers it to
    // 9, and a refusal gives EPERM with granted still at its initial -1.
    const Case cases[] = {
        {"below the broker's maximum", 20, false, 0, 12},
        {"capped at the broker's maximum", 9, false, 0, 9},
        {"refused", 20, true, EPERM, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own broker, destroyed at the end of the pass, since only one
        // connection at a time can own the name.
        StandInBroker broker(bus.address(), c.maxPriority, 200000, c.refuse);
        ASSERT_TRUE(broker.ready());
        int granted = -1;
        EXPECT_EQ(askRealtimeBroker(::gettid(), 12, granted), c.result);
        EXPECT_EQ(granted, c.granted);
        const auto requests = broker.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].first, static_cast<std::uint64_t>(::gettid()));
        // A refused request still carried a priority: granted is -1 there, but the broker must
        // have been asked for 12.
        EXPECT_EQ(requests[0].second, static_cast<std::uint32_t>(c.granted < 0 ? 12 : c.granted));
        rlimit limit{};
        ASSERT_EQ(::getrlimit(RLIMIT_RTTIME, &limit), 0);
        EXPECT_LE(limit.rlim_max, 200000u) << "the broker grants only within its own limit";
        EXPECT_LE(limit.rlim_cur, limit.rlim_max);
    }
}

// An unreachable bus and a bus where nobody owns the broker's name must both give ENOENT, and
// neither may write to granted, which is checked once after both calls.
TEST(RealtimeBroker, WithoutABrokerOrABusTheAnswerIsThatThereIsNone) {
    int granted = -1;
    dbus_shutdown();
    {
        test::ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus");
        EXPECT_EQ(askRealtimeBroker(::gettid(), 12, granted), ENOENT);
    }
    // Without this second shutdown libdbus would keep the nonexistent address, and the next call
    // would return the same ENOENT without ever reaching the private bus.
    dbus_shutdown();
    test::PrivateBus bus;
    if (bus.address().empty()) {
        GTEST_SKIP() << "no dbus-daemon to run a private bus (package dbus-daemon)";
    }
    test::ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str());
    EXPECT_EQ(askRealtimeBroker(::gettid(), 12, granted), ENOENT) << "a bus without a broker";
    EXPECT_EQ(granted, -1);
}

} // namespace
} // namespace lumo
