// Lumo's entry point: prepares the process for real-time display, reads the command line,
// builds the capture source and the presenter, starts capturing and runs the frame loop. The
// program ends inside the loop, through the exit path.
//
// Exit codes: 0 through the exit path, which a close request, SIGINT, SIGTERM, SIGHUP or
// SIGQUIT (during start-up too, after the step in progress), an X protocol error and a lost X
// connection all take; 0 for -h and --help. 1 when start-up or the run is abandoned because of
// a failed check (its report is in error.log and on standard error) or another error (its text
// on standard error). The saved system settings are put back in every case.
#include "app/CommandLine.h"
#include "app/FrameLoop.h"
#include "app/SystemStateGuard.h"
#include "audio/AudioRenderer.h"
#include "base/ExitPath.h"
#include "base/FrameTrace.h"
#include "base/MainThreadWake.h"
#include "base/RTAssert.h"
#include "base/StopRequest.h"
#include "capture/DeckLinkCapture.h"
#include "control/PresenterActions.h"
#include "platform/audio_out/AlsaErrorOutput.h"
#include "platform/audio_out/SdlAudioOutput.h"
#include "platform/display/DisplayModes.h"
#include "platform/system/DisplaySettingsRecord.h"
#include "platform/system/IdleInhibit.h"
#include "platform/system/System.h"
#include "platform/system/XErrorHandlers.h"
#include "text/StatisticsProbe.h"
#include "video/GLPresenter.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <unistd.h>

namespace {

using namespace lumo;

constexpr int kExitFailure = 1;

// SIGINT, SIGTERM, SIGHUP and SIGQUIT, and an X protocol error, ask the process to stop;
// start-up and the frame loop then end the program through the exit path, so that an
// interrupted run leaves the desktop as it found it.
void requestStop(int) {
    requestProcessStop();
    wake::wakeMainThread(); // a frame loop asleep looks at the request at once
}

void installSignalHandlers() {
    struct sigaction action {};
    action.sa_handler = requestStop;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        sigaction(signal, &action, nullptr);
    }
    // A write to a pipe or socket whose reader has gone (the X server's socket, a log piped
    // into a program that ended) fails with EPIPE instead of killing the process; for X, Xlib
    // then reports the lost connection.
    std::signal(SIGPIPE, SIG_IGN);
}

// Descriptors 0 to 2 open: a program started with one of them closed would otherwise give it
// to the first file or connection it opens, and log lines would go into that.
void keepStandardDescriptorsOpen() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (null >= 0 && null != fd) {
                ::dup2(null, fd);
                ::close(null);
            }
        }
    }
}

// Standard output into lumo.log in the working directory, created or truncated. When it cannot
// be opened (a read-only directory, lumo.log a directory) standard output stays where it was
// and one warning line on standard error says so. Line-buffered either way, so that the log
// is current while the program runs.
bool redirectStandardOutputToLog() {
    const int fd = ::open("lumo.log", O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const bool opened = fd >= 0;
    if (opened) {
        std::fflush(stdout);
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
    } else {
        writeStandardError(std::string("Warning: Could not open lumo.log in the working "
                                       "directory (") +
                           std::strerror(errno) + "); the log goes to standard output.\n");
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    return opened;
}

// What the handlers of a lost X connection reach: each pointer is set while its object lives.
// Main thread only.
struct RunState {
    DeckLinkCapture* capture = nullptr;
    SystemStateGuard* guard = nullptr;
    bool logIsFile = false; // standard output went into lumo.log
    bool running = false;   // start-up is over: the frame loop runs
};
RunState gRun;

// Sets a pointer of gRun for the lifetime of the object it names.
template <typename T>
class Published {
public:
    Published(T*& slot, T* value)
        : slot_(slot) {
        slot_ = value;
    }
    ~Published() { slot_ = nullptr; }
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;

private:
    T*& slot_;
};

// A line the user needs to see whether or not the log is a file: in the log, and on standard
// error when the log is not already there.
void tellUser(const std::string& text) {
    warning(text);
    if (gRun.logIsFile) {
        writeStandardError("Warning: " + text + "\n");
    }
}

void onXProtocolError(const std::string& description) {
    // The first error says what happened; the ones that follow from it would only repeat it.
    static bool reported = false;
    if (!reported) {
        reported = true;
        warning("X protocol error: " + description + "; Lumo ends.");
    }
    requestProcessStop();
}

// Xlib calls this when a connection to the display broke; it must not return. The window and
// its GL context went with the connection, so the exit path's GL shutdown is left to the end of
// the process; the capture stops and the desktop settings are put back through a connection
// of their own while the server lives.
void endAfterLostConnection(const std::string& displayName) {
    static int entries = 0;
    if (++entries == 1) {
        if (gRun.capture != nullptr) {
            try {
                gRun.capture->stop();
            } catch (const RTAssertException&) {
                // Reported; the process ends all the same.
            }
        }
        system::SystemControl fresh(displayName.empty() ? nullptr : displayName.c_str());
        if (fresh.hasDisplay()) {
            warning("Lost the connection to the X display (the window was closed by force); "
                    "the desktop settings are put back and Lumo ends.");
            if (gRun.guard != nullptr) {
                gRun.guard->restoreThrough(fresh);
            }
            display::restoreDisplayMode();
        } else {
            if (gRun.guard != nullptr) {
                gRun.guard->restoreWithoutDisplay(); // the desktop's inhibit, on its bus
            }
            tellUser("The X display has gone; there is nothing left to restore.");
        }
    }
    // Entered again: an X call above met a dead connection too; what could be put back is.
    trace::stop();
    std::fflush(stdout);
    std::_Exit(0);
}

// The display's shared settings record, or null (with a warning line) when it cannot be used:
// the instance then keeps the settings it found on its own.
std::unique_ptr<system::DisplaySettingsRecord>
openSettingsRecord(const system::SystemControl& control) {
    if (!control.hasDisplay()) {
        return nullptr;
    }
    std::string problem;
    std::unique_ptr<system::DisplaySettingsRecord> record = system::DisplaySettingsRecord::open(
        system::DisplaySettingsRecord::defaultDirectory(),
        system::DisplaySettingsRecord::fileNameFor(control.displayName()), problem);
    if (record == nullptr) {
        warning("The desktop settings record is not used: " + problem +
                ". Another Lumo on this display could take this one's screen-saver setting for "
                "the user's.");
    }
    return record;
}

// Puts back a display mode the run changed, also when the run is left by unwinding.
struct DisplayModeRestorer {
    ~DisplayModeRestorer() { display::restoreDisplayMode(); }
};

// Steps the presenter until a stop is requested (or a step ends the program); in the waiting
// mode it sleeps between steps until there is something to do.
[[noreturn]] void runFrameLoop(GLPresenter& presenter, StatisticsProbe& probe, FrameLoopMode mode) {
    for (;;) {
        presenter.step();
        probe.poll([&presenter] {
            const GLPassTimer* timer = presenter.passTimer();
            return timer != nullptr ? timer->summary() : std::string();
        });
        // Wake-ups so far are consumed before anything is looked at, so that one that comes
        // after the look (a stop request, a frame) ends the sleep below.
        wake::clear();
        if (processStopRequested()) {
            presenter.shutdown();
            exitPath();
        }
        if (mode == FrameLoopMode::Wait) {
            presenter.waitForWork(probe.nextRecord());
        }
    }
}

[[noreturn]] void runLumo(int argc, char** argv) {
    setExitPath([] {
        if (gRun.guard != nullptr) {
            gRun.guard->restore();
        }
        display::restoreDisplayMode();
        trace::stop();
        std::fflush(stdout);
        std::exit(0);
    });
    // A stop request during start-up ends the program right after the step in progress.
    GLPresenter* presenterBuilt = nullptr;
    const auto endIfStopRequested = [&presenterBuilt] {
        if (processStopRequested()) {
            if (presenterBuilt != nullptr) {
                presenterBuilt->shutdown();
            }
            exitPath();
        }
    };

    system::raiseProcessPriorityForStartup();
    RT_ASSERT("Lumo", system::initializeComMultithreaded(),
              "CoInitializeEx(NULL, COINIT_MULTITHREADED) == S_OK",
              "Failed to initialize COM in MT mode.");
    endIfStopRequested();

    system::SystemControl control;
    const bool previousKeepAwake = control.setKeepAwake(true);
    const std::unique_ptr<system::DisplaySettingsRecord> record = openSettingsRecord(control);
    unsigned savedTimeout = 0;
    if (record != nullptr) {
        const std::optional<unsigned> usersTimeout =
            record->join(control, [] { return processStopRequested(); });
        if (!usersTimeout) {
            exitPath(); // stopped while waiting for another instance; nothing was changed
        }
        savedTimeout = *usersTimeout;
    } else {
        savedTimeout = control.screenSaverTimeout();
        control.setScreenSaverTimeout(0);
    }
    // The desktop's own idle handling, which the X server's settings do not reach.
    system::ScreenSaverInhibit idleInhibit("Lumo", "Showing live video");
    SystemStateGuard guard(control, savedTimeout, previousKeepAwake, record.get(), &idleInhibit);
    const Published publishedGuard(gRun.guard, &guard);
    DisplayModeRestorer displayModeRestorer;
    endIfStopRequested();

    StartupSettings settings = parseCommandLine(argc, argv);

    DeckLinkCapture capture(settings.captureMode, settings.audioDisabled, settings.autoMode);
    if (capture.mode() != settings.captureMode) {
        settings = withMode(settings, *findCaptureMode(capture.mode())); // -mode=auto's choice
    }
    const Published publishedCapture(gRun.capture, &capture);
    endIfStopRequested();
    // The output outlives the renderer that pushes into it; the presenter, destroyed first on
    // unwinding, stops the capture before the renderer goes.
    audio_out::SdlAudioOutput output;
    AudioRenderer audio(&capture, output);
    if (settings.soundBuffer) {
        audio.setBufferWindow(*settings.soundBuffer);
    }
    endIfStopRequested();
    // The key bindings are made inside the presenter's construction, where the startup
    // commands run (an exit among them ends the program there, before the capture starts).
    GLPresenter presenter(&capture, settings.frameWidth, settings.frameHeight, settings.frameRate,
                          makeKeyBindings);
    presenterBuilt = &presenter;
    endIfStopRequested();
    StatisticsProbe probe;
    const FrameLoopMode loopMode = frameLoopModeFromEnvironment();
    if (loopMode == FrameLoopMode::Wait && wake::makeDescriptor() < 0) {
        logText("The frame loop spins: it has nothing to wake it.\n");
    }
    capture.start();
    gRun.running = true;
    keepWarningLines(false);
    runFrameLoop(presenter, probe, loopMode);
}

// After a failed start-up's report: the warning lines written before it (an unknown entry in
// LUMO_DEVICES, a font refused), so that the cause is seen where the failure is. They are on
// standard output already when the log is not a file.
void repeatStartupWarnings() {
    if (gRun.running || !gRun.logIsFile) {
        return;
    }
    for (const std::string& line : keptWarningLines()) {
        writeStandardError(line);
    }
}

} // namespace

int main(int argc, char** argv) {
    keepStandardDescriptorsOpen();
    audio_out::silencePipeWireErrorOutput(); // first: no other thread reads the environment yet
    if (helpRequested(argc, argv)) {
        std::fputs(usageText().c_str(), stdout);
        return 0;
    }
    if (listDevicesRequested(argc, argv)) {
        std::fputs(captureDevicesText().c_str(), stdout);
        return 0;
    }
    // Everything the program prints lands in lumo.log, line by line.
    gRun.logIsFile = redirectStandardOutputToLog();
    installSignalHandlers();
    system::installXErrorHandlers(&onXProtocolError, &endAfterLostConnection);
    audio_out::silenceAlsaErrorOutput();
    keepWarningLines(true);
    trace::startFromEnvironment(); // stopped by the exit path and below
    try {
        runLumo(argc, argv);
    } catch (const RTAssertException&) {
        // The report has been written; unwinding has put the settings back.
        repeatStartupWarnings();
    } catch (const std::exception& error) {
        writeStandardError(std::string(error.what()) + "\n");
        repeatStartupWarnings();
    }
    setExitPath({});
    trace::stop();
    std::fflush(stdout);
    return kExitFailure;
}
