// The screen-saver timeout through the real X layer, read back with `xset q`.
#include "app/SystemStateGuard.h"
#include "fixtures/CommandOutput.h"
#include "platform/system/System.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/file.h>
#include <unistd.h>

// Last: Xlib defines macros (None, Status, Bool) that would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace lumo {
namespace {

struct ScreenSaverSettings {
    int timeout;
    int cycle;
    bool preferBlanking;
    bool allowExposures;
};

// The word after label in text (spaces skipped), or nothing.
std::optional<std::string> wordAfter(const std::string& text, const std::string& label) {
    const size_t at = text.find(label);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream rest(text.substr(at + label.size()));
    std::string word;
    if (!(rest >> word)) {
        return std::nullopt;
    }
    return word;
}

std::optional<int> numberAfter(const std::string& text, const std::string& label) {
    const auto word = wordAfter(text, label);
    if (!word || word->empty() || word->find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    return std::stoi(*word);
}

std::optional<bool> yesNoAfter(const std::string& text, const std::string& label) {
    const auto word = wordAfter(text, label);
    if (word == "yes" || word == "no") {
        return word == "yes";
    }
    return std::nullopt;
}

// The "Screen Saver:" section of `xset q`, however the columns are spaced:
//   prefer blanking:  yes    allow exposures:  yes
//   timeout:  600    cycle:  600
std::optional<ScreenSaverSettings> querySettings() {
    const std::string out = test::commandOutput("xset q 2>/dev/null");
    const size_t section = out.find("Screen Saver:");
    if (section == std::string::npos) {
        return std::nullopt;
    }
    const std::string text = out.substr(section);
    const auto timeout = numberAfter(text, "timeout:");
    const auto cycle = numberAfter(text, "cycle:");
    const auto blanking = yesNoAfter(text, "prefer blanking:");
    const auto exposures = yesNoAfter(text, "allow exposures:");
    if (!timeout || !cycle || !blanking || !exposures) {
        return std::nullopt;
    }
    return ScreenSaverSettings{*timeout, *cycle, *blanking, *exposures};
}

bool xset(const std::string& arguments) {
    return std::system(("xset " + arguments + " >/dev/null 2>&1").c_str()) == 0;
}

class ScreenSaverTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) {
            GTEST_SKIP() << "DISPLAY is not set; these tests need an X display";
        }
        // The screen-saver settings belong to the whole server, and the test runner may start
        // these cases as parallel processes in the same working directory: one at a time.
        lockFd_ = ::open("screen_saver_test.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(lockFd_, 0) << "could not open the lock file";
        ASSERT_EQ(::flock(lockFd_, LOCK_EX), 0);
        original_ = querySettings();
        ASSERT_TRUE(original_) << "could not read `xset q`";
        // Known, non-default values, so that a change to any of them shows.
        ASSERT_TRUE(xset("s 600 123") && xset("s noblank"));
        const auto known = querySettings();
        ASSERT_TRUE(known);
        ASSERT_EQ(known->timeout, 600);
        ASSERT_EQ(known->cycle, 123);
        ASSERT_FALSE(known->preferBlanking);
    }

    void TearDown() override {
        if (original_) {
            xset("s reset");
            xset("s " + std::to_string(original_->timeout) + " " +
                 std::to_string(original_->cycle));
            xset(original_->preferBlanking ? "s blank" : "s noblank");
            xset(original_->allowExposures ? "s expose" : "s noexpose");
        }
        if (lockFd_ >= 0) {
            ::close(lockFd_); // releases the lock
        }
    }

    // Only the timeout differs from what SetUp left.
    static void expectTimeout(int timeout) {
        const auto now = querySettings();
        ASSERT_TRUE(now);
        EXPECT_EQ(now->timeout, timeout);
        EXPECT_EQ(now->cycle, 123);
        EXPECT_FALSE(now->preferBlanking);
        EXPECT_EQ(now->allowExposures, true);
    }

    std::optional<ScreenSaverSettings> original_;
    int lockFd_ = -1;
};

TEST_F(ScreenSaverTest, ExplicitRestorePutsTheTimeoutBack) {
    system::SystemControl control;
    ASSERT_TRUE(control.hasDisplay());
    const unsigned saved = control.screenSaverTimeout();
    EXPECT_EQ(saved, 600u);
    const bool previous = control.setKeepAwake(true);
    EXPECT_FALSE(previous);

    control.setScreenSaverTimeout(0);
    expectTimeout(0);

    SystemStateGuard guard(control, saved, previous);
    guard.restore();
    expectTimeout(600);
    // The suspension was lifted too: asking again finds it off.
    EXPECT_FALSE(control.setKeepAwake(false));
}

TEST_F(ScreenSaverTest, UnwindingPutsTheTimeoutBack) {
    system::SystemControl control;
    ASSERT_TRUE(control.hasDisplay());
    try {
        const bool previous = control.setKeepAwake(true);
        const unsigned saved = control.screenSaverTimeout();
        control.setScreenSaverTimeout(0);
        SystemStateGuard guard(control, saved, previous);
        expectTimeout(0);
        throw std::runtime_error("start-up failed");
    } catch (const std::runtime_error&) {
    }
    expectTimeout(600);
    EXPECT_FALSE(control.setKeepAwake(false));
}

// The server's own view of the screen saver, through a connection of the test's own.
class ScreenSaverState {
public:
    ScreenSaverState()
        : display_(XOpenDisplay(nullptr))
        , info_(XScreenSaverAllocInfo()) {}
    ~ScreenSaverState() {
        XFree(info_);
        if (display_ != nullptr) {
            XCloseDisplay(display_);
        }
    }
    ScreenSaverState(const ScreenSaverState&) = delete;
    ScreenSaverState& operator=(const ScreenSaverState&) = delete;

    bool active() {
        XScreenSaverQueryInfo(display_, DefaultRootWindow(display_), info_);
        return info_->state == ScreenSaverOn;
    }

private:
    Display* display_;
    XScreenSaverInfo* info_;
};

// With a timeout of one second, an idle server starts its screen saver unless it is kept
// awake. A suspension requested twice is still lifted by one request to let it sleep.
TEST_F(ScreenSaverTest, KeepAwakeHoldsOffTheScreenSaver) {
    system::SystemControl control;
    ASSERT_TRUE(control.hasDisplay());
    ScreenSaverState server;
    ASSERT_TRUE(xset("s 1") && xset("s reset"));
    ASSERT_FALSE(server.active());

    EXPECT_FALSE(control.setKeepAwake(true));
    EXPECT_TRUE(control.setKeepAwake(true));
    ::usleep(2500 * 1000); // well past the timeout
    EXPECT_FALSE(server.active()) << "the screen saver started while kept awake";

    EXPECT_TRUE(control.setKeepAwake(false));
    bool activated = false;
    for (int i = 0; i < 100 && !activated; ++i) { // up to 10 s
        ::usleep(100 * 1000);
        activated = server.active();
    }
    EXPECT_TRUE(activated) << "the screen saver never started after the display was let sleep";
    xset("s reset");
}

TEST_F(ScreenSaverTest, TimeoutBeyondTheProtocolRangeIsCapped) {
    system::SystemControl control;
    ASSERT_TRUE(control.hasDisplay());
    control.setScreenSaverTimeout(100000);
    expectTimeout(32767);
}

} // namespace
} // namespace lumo
