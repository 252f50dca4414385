// Lumo's entry point: prepares the process for real-time display, reads the command line,
// builds the capture source and the presenter, starts capturing and runs the frame loop. The
// program ends inside the loop, through the exit path.
//
// Exit codes: 0 through the exit path; 1 when start-up or the run is abandoned because of a
// failed check (its report is in error.log and on standard error) or another error (its text
// on standard error). The saved system settings are put back in every case, also when the
// program is asked to stop with SIGINT, SIGTERM or SIGHUP (which end it through the exit path).
#include "app/CommandLine.h"
#include "app/SystemStateGuard.h"
#include "audio/AudioRenderer.h"
#include "base/ExitPath.h"
#include "base/RTAssert.h"
#include "capture/DeckLinkCapture.h"
#include "control/PresenterActions.h"
#include "platform/audio_out/SdlAudioOutput.h"
#include "platform/display/DisplayModes.h"
#include "platform/system/System.h"
#include "text/StatisticsProbe.h"
#include "video/GLPresenter.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace {

constexpr int kExitFailure = 1;

// Set by SIGINT, SIGTERM or SIGHUP; the frame loop then ends the program through the exit
// path, so that an interrupted run leaves the desktop as it found it.
std::atomic<bool> gStopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void requestStop(int) {
    gStopRequested.store(true, std::memory_order_relaxed);
}

void installStopHandlers() {
    struct sigaction action {};
    action.sa_handler = requestStop;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(signal, &action, nullptr);
    }
}

// Puts back a display mode the run changed, also when the run is left by unwinding.
struct DisplayModeRestorer {
    ~DisplayModeRestorer() { lumo::display::restoreDisplayMode(); }
};

[[noreturn]] void runLumo(int argc, char** argv) {
    using namespace lumo;

    system::raiseProcessPriorityForStartup();
    RT_ASSERT("Lumo", system::initializeComMultithreaded(),
              "CoInitializeEx(NULL, COINIT_MULTITHREADED) == S_OK",
              "Failed to initialize COM in MT mode.");

    system::SystemControl control;
    const bool previousKeepAwake = control.setKeepAwake(true);
    const unsigned savedTimeout = control.screenSaverTimeout();
    control.setScreenSaverTimeout(0);
    SystemStateGuard guard(control, savedTimeout, previousKeepAwake);
    DisplayModeRestorer displayModeRestorer;

    const StartupSettings settings = parseCommandLine(argc, argv);

    setExitPath([&guard] {
        guard.restore();
        display::restoreDisplayMode();
        std::fflush(stdout);
        std::exit(0);
    });

    DeckLinkCapture capture(settings.captureMode, settings.audioDisabled);
    // The output outlives the renderer that pushes into it; the presenter, destroyed first on
    // unwinding, stops the capture before the renderer goes.
    audio_out::SdlAudioOutput output;
    AudioRenderer audio(&capture, output);
    // The key bindings are made inside the presenter's construction, where the startup
    // commands run (an exit among them ends the program there, before the capture starts).
    GLPresenter presenter(&capture, settings.frameWidth, settings.frameHeight, settings.frameRate,
                          makeKeyBindings);
    StatisticsProbe probe;
    capture.start();
    for (;;) {
        presenter.step();
        probe.poll([&presenter] {
            const GLPassTimer* timer = presenter.passTimer();
            return timer != nullptr ? timer->summary() : std::string();
        });
        if (gStopRequested.load(std::memory_order_relaxed)) {
            presenter.shutdown();
            exitPath();
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    // Everything the program prints lands in lumo.log, line by line, so that the log is
    // current while the program runs.
    if (std::freopen("lumo.log", "w+", stdout) != nullptr) {
        std::setvbuf(stdout, nullptr, _IOLBF, 0);
    }
    installStopHandlers();
    try {
        runLumo(argc, argv);
    } catch (const lumo::RTAssertException&) {
        // The report has been written; unwinding has put the settings back.
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
    }
    lumo::setExitPath({});
    std::fflush(stdout);
    return kExitFailure;
}
