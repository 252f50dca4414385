// The actions through the program's own target, on a real presenter, audio renderer and
// console: each wired action changes what it names and confirms itself; and the key bindings
// made inside the presenter's construction, where the startup commands run before the
// presenter becomes the frame listener (an exit there ends the construction).
#include "audio/AudioRenderer.h"
#include "base/ExitPath.h"
#include "control/ActionText.h"
#include "control/KeyBindings.h"
#include "control/PresenterActions.h"
#include "fixtures/CapturedOutput.h"
#include "fixtures/PresenterFixture.h"
#include "platform/audio_out/SdlAudioOutput.h"
#include "platform/window/Window.h"
#include "text/Console.h"

#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>

namespace lumo {
namespace {

using test::stdoutOf;
using ::testing::HasSubstr;
using ::testing::Not;

// Actions given as text act on a live presenter, and its state and newest console message are
// checked after them. Two tests hand start a factory from bindings, so the key bindings are made
// and the startup commands run while the presenter is still being constructed; the third builds
// its own PresenterActions and feeds it through runAction. The exit path and the console are
// shared by the whole process, and the exit paths set here refer to locals of a test, so TearDown
// clears the path before the base class takes the rest down.
class KeyActionsTest : public test::PresenterTest {
protected:
    void TearDown() override {
        setExitPath({});
        PresenterTest::TearDown();
    }

    // Key bindings over the presenter's own actions, from the two texts.
    static GLPresenter::KeyHandlerFactory bindings(std::string keys, std::string startup,
                                                   std::function<void()> duringStartup = {}) {
        // Captures by value: the factory is called after bindings has returned, when its
        // parameters are gone. The two streams live only for this call, so KeyBindings must have
        // finished reading them when its constructor returns.
        return [=](GLPresenter& presenter) -> std::unique_ptr<KeyHandler> {
            std::istringstream keysIn(keys);
            std::istringstream startupIn(startup);
            auto made = std::make_unique<KeyBindings>(std::make_unique<PresenterActions>(presenter),
                                                      keysIn, startupIn);
            // Runs once the bindings are made but still inside the factory, so before the
            // presenter has received its handler.
            if (duringStartup) {
                duringStartup();
            }
            return made;
        };
    }

    // Looks for the whole text among all messages, not only the newest.
    bool consoleHas(const std::string& text) const {
        for (const ConsoleMessage& message : Console::instance().allMessages()) {
            if (message.text == text) {
                return true;
            }
        }
        return false;
    }
};

// Thrown by a test's exit path in place of ending the process; a type of its own, so that no other
// exception can satisfy the expectation.
struct ExitReached {};

TEST_F(KeyActionsTest, StartupCommandsRunWithTheChainBeforeTheFrameListener) {
    // Tells two cases apart: empty means the hook never ran, a held null means it ran and found no
    // listener. A plain pointer would be null in both.
    std::optional<const FrameListener*> listenerDuringStartup;
    start(decklink::bmdModeHD720p60, 1280, 720, 60,
          bindings("toggleVSync = V\n", "toggleVSync\ntoggleRGBRange\n",
                   [&] { listenerDuringStartup = capture_->frameListener().load(); }));
    // A skip inside start returns only from start, so the test has to leave by itself before it
    // touches the presenter.
    if (IsSkipped()) {
        return;
    }
    EXPECT_EQ(listenerDuringStartup, std::optional<const FrameListener*>(nullptr));
    EXPECT_EQ(capture_->frameListener().load(), presenter_.get());
    // The key text only binds toggleVSync to V. Had it run the action too, two toggles would have
    // cancelled out and vsync would be off.
    EXPECT_TRUE(presenter_->vsync());
    EXPECT_TRUE(presenter_->fullRangeRGB()); // the conversion program existed
    EXPECT_EQ(presenter_->lastMessage(), "Full range RGB mode");
}

// An exit among the startup commands shuts the presenter down and takes the exit path inside
// the construction: nothing after it runs, and the capture never gets a frame listener.
TEST_F(KeyActionsTest, ExitInStartupEndsTheConstruction) {
    // Checked ahead of start: a skip in there would return normally, and EXPECT_THROW would then
    // report the missing exception as a failure.
    if (std::getenv("DISPLAY") == nullptr) {
        GTEST_SKIP() << "needs an X display (scripts/test starts one)";
    }
    int exits = 0;
    // Counting alone would let control return to the startup commands; the throw unwinds the
    // construction, so nothing after the exit runs, as when a process really ends.
    setExitPath([&] {
        ++exits;
        throw ExitReached{};
    });
    std::string output;
    EXPECT_THROW(output = stdoutOf([&] {
                     start(decklink::bmdModeHD720p60, 1280, 720, 60,
                           bindings("", "toggleVSync\nexit\ntoggleRGBRange\n"));
                 }),
                 ExitReached);
    EXPECT_EQ(exits, 1);
    // The exception left before the new presenter could be stored, while capture_ was already in
    // place and can still be asked for its listener.
    EXPECT_EQ(presenter_, nullptr);
    EXPECT_EQ(capture_->frameListener().load(), nullptr);
    EXPECT_TRUE(consoleHas("Enabled VSYNC"));
    // Still the newest line, so the toggleRGBRange after the exit did not run, and the exit itself
    // put nothing on the console.
    EXPECT_EQ(Console::instance().allMessages().back().text, "Enabled VSYNC");
}

// Each wired action, in turn, on the real components.
TEST_F(KeyActionsTest, ActionsChangeTheRealComponents) {
    start720p();
    if (IsSkipped()) {
        return;
    }
    audio_out::SdlAudioOutput::Options options;
    // With no device opened, the test does not depend on sound hardware.
    options.openDevice = false;
    audio_out::SdlAudioOutput output(options);
    // The renderer is built on capture_ and output. Locals are destroyed in reverse order and
    // before TearDown, so both outlive it.
    AudioRenderer audio(capture_.get(), output);
    PresenterActions actions(*presenter_);
    const window::ScreenArea screen = window::primaryScreen().value();

    struct Step {
        std::string text;
        std::function<bool()> holds;
        std::string message; // the console's newest line afterwards
    };
    // The rows build on each other and cannot be reordered freely. A height of 480.7 is cut to
    // 480, and 480 * 16 / 9 gives 853; leaving full screen has to bring that 853 back. The second
    // toggleOneToNScaling switches scaling off whatever its number. The first adjustVolume also
    // lifts the mute left by toggleSound. 1e999 is too large for a double, yet it ends at full
    // volume and is not refused. For setDisplayHz only the message is checked.
    const std::vector<Step> steps = {
        {"toggleVSync", [&] { return presenter_->vsync(); }, "Enabled VSYNC"},
        {"toggleRGBRange", [&] { return presenter_->fullRangeRGB(); }, "Full range RGB mode"},
        {"switchAspect", [&] { return presenter_->aspect() == 4.0 / 3.0; }, "Set 4:3 aspect ratio"},
        {"switchAspect", [&] { return presenter_->aspect() == 16.0 / 9.0; },
         "Set 16:9 aspect ratio"},
        {"resizeTo(480.7)",
         [&] { return presenter_->windowWidth() == 853 && presenter_->windowHeight() == 480; },
         "Resized to 853x480"},
        {"toggleFullscreen",
         [&] {
             return presenter_->fullscreen() && presenter_->windowWidth() == screen.width &&
                    presenter_->windowHeight() == screen.height;
         },
         "Fullscreen Mode"},
        {"toggleFullscreen",
         [&] { return !presenter_->fullscreen() && presenter_->windowWidth() == 853; },
         "Windowed Mode"},
        {"toggleOneToNScaling(1.5)", [&] { return presenter_->oneToN() == 1.5; },
         "Enabled 1:1.5 scaling"},
        {"toggleOneToNScaling(3)", [&] { return presenter_->oneToN() < 0.0; },
         "Disabled 1:N scaling"},
        {"setDisplayHz", [] { return true; }, "Set 60Hz mode"},
        {"toggleSound", [&] { return audio.isMuted(); }, "Sound disabled"},
        {"toggleExpandStereo", [&] { return audio.expandingStereo(); },
         "Stereo -> Surround sound expansion: enabled"},
        {"toggleDTSDecoding", [&] { return audio.decodingDTS(); }, "DTS decoding enabled"},
        {"toggleDDDecoding", [&] { return audio.decodingDD(); }, "DD decoding enabled"},
        {"adjustVolume(-0.25)", [&] { return audio.currentVolume() == 0.5f && !audio.isMuted(); },
         "Volume: 50%"},
        {"adjustVolume(1e999)", [&] { return audio.currentVolume() == 1.0f; }, "Volume: 100%"},
        {"boostAudioLevels(3)", [&] { return audio.currentBoostFactor() == 4; },
         "Boosting audio levels by factor: 4 -- may cause clipping"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.text);
        runAction(step.text, actions);
        EXPECT_TRUE(step.holds());
        EXPECT_EQ(presenter_->lastMessage(), step.message);
    }

    // Compared with its earlier value, since the flag belongs to the shared console and may start
    // either way.
    const bool statistics = Console::instance().showStatistics;
    runAction("toggleStatistics", actions);
    EXPECT_NE(Console::instance().showStatistics, statistics);

    // A volume change that is not finite is refused before it reaches the renderer.
    const std::size_t messages = Console::instance().allMessages().size();
    for (const char* text : {"adjustVolume(nan)", "adjustVolume(-inf)"}) {
        EXPECT_THAT(stdoutOf([&] { runAction(text, actions); }),
                    ::testing::MatchesRegex("Warning: Ignored volume change: -?(nan|inf) is not a "
                                            "usable number \\(it is not finite\\)\\.\n"));
    }
    // Still the full volume that adjustVolume(1e999) left, and the warnings added no console line.
    EXPECT_EQ(audio.currentVolume(), 1.0f);
    EXPECT_EQ(Console::instance().allMessages().size(), messages);

    int exits = 0;
    // Unlike the path in the startup test this one returns, so runAction comes back and the
    // stopped presenter can be inspected.
    setExitPath([&] { ++exits; });
    // Comes last because it shuts the presenter down. The log also fixes the order: capture has
    // finished before OpenGL is taken apart, so no frame arrives in the middle of that.
    const std::string log = stdoutOf([&] { EXPECT_TRUE(runAction("exit", actions)); });
    EXPECT_EQ(exits, 1);
    EXPECT_FALSE(presenter_->running());
    EXPECT_EQ(log, "Starting capture threads shutdown...\nCapture shutdown finished, OpenGL "
                   "shutdown...\nOpenGL shutdown finished...\n");
}

} // namespace
} // namespace lumo
