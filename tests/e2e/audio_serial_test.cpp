// The real program's sound on the test signal, through SDL's disk driver, on two processor cores
// that two CPU-bound programs of normal priority keep busy: the tones come out on their sides,
// the buffered amount stays between the two thresholds, and after the fill that starts the
// stream no silence is inserted and nothing is trimmed. The sound output's trace gives the time
// of every packet, so the run also reports how regularly the packets came.
//
// The CI suite makes one short run in the default window. LUMO_SOUND_SOAK_RUNS and
// LUMO_SOUND_SOAK_SECONDS make it longer (scripts/sound-soak: five runs of 30 s),
// LUMO_SOUND_SOAK_BUFFER_MS runs it in another window (-audio-buffer-ms) and
// LUMO_SOUND_SOAK_BUSY sets how many CPU-bound programs share the two cores (default 2).
#include "audio/SoundBufferWindow.h"
#include "base/stuff.h"
#include "fixtures/BusyCores.h"
#include "fixtures/LumoProcess.h"
#include "platform/decklink/testsignal/TestSignal.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <optional>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace lumo {
namespace {

using lumo::test::CpuHogs;
using lumo::test::LumoProcess;
using lumo::test::LumoRun;
using lumo::test::ScopedAffinity;

// Mean power of one frequency over 10 ms blocks (Goertzel), as the squared amplitude of a
// sine: short blocks keep the measure whole across the odd phase jump of a correction.
double power(const std::vector<float>& samples, double hz, double rate) {
    constexpr std::size_t kBlock = 480; // whole cycles of both tones
    const double coefficient = 2.0 * std::cos(2.0 * M_PI * hz / rate);
    double sum = 0;
    std::size_t blocks = 0;
    for (std::size_t start = 0; start + kBlock <= samples.size(); start += kBlock, ++blocks) {
        double s1 = 0, s2 = 0;
        for (std::size_t i = start; i < start + kBlock; ++i) {
            const double s0 = samples[i] + coefficient * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        sum += (s1 * s1 + s2 * s2 - coefficient * s1 * s2) / (kBlock * kBlock / 4.0);
    }
    return blocks == 0 ? 0.0 : sum / static_cast<double>(blocks);
}

int settingOf(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && std::atoi(value) > 0 ? std::atoi(value) : fallback;
}

// The window the run asks for: none (the default) or the value of LUMO_SOUND_SOAK_BUFFER_MS.
std::optional<SoundBufferWindow> windowSetting() {
    const char* value = std::getenv("LUMO_SOUND_SOAK_BUFFER_MS");
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return SoundBufferWindow::fromMilliseconds(std::atof(value));
}

// One event of the sound output's trace.
struct TraceEvent {
    long long microseconds = 0;
    std::string kind; // sound, silence or period
    unsigned stream = 0;
    unsigned amount = 0; // bytes pushed, or frames of a period
    long long level = 0;
};

std::vector<TraceEvent> readTrace(const std::string& text) {
    std::vector<TraceEvent> events;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        TraceEvent e;
        if (fields >> e.microseconds >> e.kind >> e.stream >> e.amount >> e.level) {
            events.push_back(e);
        }
    }
    return events;
}

struct RunFigures {
    int packets = 0;
    int fillSteps = 0;   // silence steps of the fill that starts the stream
    int inserts = 0;     // silence steps after it
    int trims = 0;       // packets pushed shorter than they came
    double gapP50Ms = 0; // gaps between the pushes of consecutive packets
    double gapP99Ms = 0;
    double gapMaxMs = 0;
    int gapsOver20Ms = 0;
};

// Bytes of one sample frame of the renderer's streams, by their index in the output.
unsigned frameBytesOf(unsigned stream) {
    return stream == 1 ? 4 : stream == 2 ? 8 : 24;
}

RunFigures figuresOf(const std::vector<TraceEvent>& trace) {
    RunFigures f;
    std::vector<long long> times;
    for (const TraceEvent& e : trace) {
        if (e.kind == "silence") {
            ++(times.empty() ? f.fillSteps : f.inserts);
        } else if (e.kind == "sound") {
            // The test signal's packets hold 800 or 801 sample frames.
            if (e.amount < 800 * frameBytesOf(e.stream)) {
                ++f.trims;
            }
            times.push_back(e.microseconds);
        }
    }
    f.packets = static_cast<int>(times.size());
    std::vector<double> gaps;
    for (std::size_t i = 1; i < times.size(); ++i) {
        gaps.push_back(static_cast<double>(times[i] - times[i - 1]) / 1000.0);
    }
    if (!gaps.empty()) {
        std::sort(gaps.begin(), gaps.end());
        f.gapP50Ms = gaps[gaps.size() / 2];
        f.gapP99Ms = gaps[std::min(gaps.size() - 1, gaps.size() * 99 / 100)];
        f.gapMaxMs = gaps.back();
        f.gapsOver20Ms =
            static_cast<int>(gaps.end() - std::upper_bound(gaps.begin(), gaps.end(), 20.0));
    }
    return f;
}

TEST(AudioEndToEnd, OnTwoBusyCoresTheTonesPlayAndNothingIsCorrectedAfterTheFill) {
    if (std::getenv("DISPLAY") == nullptr) {
        GTEST_SKIP() << "needs an X display (scripts/test starts one)";
    }
    const int runs = settingOf("LUMO_SOUND_SOAK_RUNS", 1);
    const int seconds = settingOf("LUMO_SOUND_SOAK_SECONDS", 12);
    const int busy = settingOf("LUMO_SOUND_SOAK_BUSY", 2);
    const std::optional<SoundBufferWindow> window = windowSetting();
    if (std::getenv("LUMO_SOUND_SOAK_BUFFER_MS") != nullptr) {
        ASSERT_TRUE(window.has_value()) << "LUMO_SOUND_SOAK_BUFFER_MS is out of range";
    }
    const SoundBufferWindow held = window.value_or(SoundBufferWindow());
    const cpu_set_t cores = lumo::test::firstTwoCores();

    int refusedRuns = 0;
    for (int r = 1; r <= runs; ++r) {
        SCOPED_TRACE("run " + std::to_string(r));
        LumoRun run;
        run.env["SDL_AUDIODRIVER"] = "disk";
        run.env["SDL_DISKAUDIOFILE"] = "sound.raw";
        run.env["LUMO_PROBE_FILE"] = "probe.txt";
        run.env["LUMO_SOUND_TRACE"] = "trace.txt";
        if (window) {
            run.args.push_back(formatString("-audio-buffer-ms=%.3f", held.fillMs()));
        }
        std::optional<LumoProcess> lumo;
        std::optional<CpuHogs> hogs;
        bool pinned = false;
        {
            ScopedAffinity affinity(cores);
            pinned = affinity.pinned();
            if (pinned) {
                hogs.emplace(busy, cores);
            } else {
                std::printf("cores 0 and 1 could not be chosen: the run uses every core\n");
            }
            lumo.emplace(run);
        }
        ASSERT_NE(lumo->waitForWindow(), 0u) << lumo->standardError();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        lumo->requestClose();
        ASSERT_EQ(lumo->waitForExit(), std::optional<int>(0)) << lumo->standardError();

        const std::string log = lumo->log();
        const RunFigures f = figuresOf(readTrace(lumo->file("trace.txt")));
        std::printf("run %d of %d s, window %s, on %s: %d packets; start-up fill %d steps; after "
                    "it %d silence inserts and %d trims; packet gaps p50 %.2f ms, p99 %.2f ms, "
                    "max %.2f ms, %d over 20 ms\n",
                    r, seconds, held.text().c_str(),
                    pinned ? formatString("cores 0,1 with %d CPU-bound programs", busy).c_str()
                           : "all cores",
                    f.packets, f.fillSteps, f.inserts, f.trims, f.gapP50Ms, f.gapP99Ms, f.gapMaxMs,
                    f.gapsOver20Ms);
        std::fflush(stdout);
        EXPECT_GT(f.packets, seconds * 50) << "the packets reached the output";
        EXPECT_GT(f.fillSteps, 0) << "the empty stream is filled first";
        // The log says the same: one line per silence step, one per trim.
        const auto count = [&log](const char* text) {
            int n = 0;
            for (std::size_t at = log.find(text); at != std::string::npos;
                 at = log.find(text, at + 1)) {
                ++n;
            }
            return n;
        };
        EXPECT_EQ(count("AUDIO BUFFER UNDERRUN: "), f.fillSteps + f.inserts);
        EXPECT_EQ(count("AUDIO BUFFER OVERRUN: "), f.trims);

        // The device writes 32-bit float, six channels (front left, front right, centre, LFE,
        // rear left, rear right). Take a second from the middle of the run.
        const std::string raw = lumo->file("sound.raw");
        constexpr int kChannels = 6;
        const std::size_t frames = raw.size() / (sizeof(float) * kChannels);
        ASSERT_GT(frames, 3u * 48000u);
        std::vector<float> left, right;
        const std::size_t first = frames / 2 - 24000;
        for (std::size_t i = first; i < first + 48000; ++i) {
            float frame[kChannels];
            std::memcpy(frame, raw.data() + i * sizeof frame, sizeof frame);
            left.push_back(frame[0]);
            right.push_back(frame[1]);
        }
        const double leftTone = power(left, decklink::kLeftToneHz, 48000);
        const double rightTone = power(right, decklink::kRightToneHz, 48000);
        EXPECT_GT(leftTone, 100 * power(left, decklink::kRightToneHz, 48000));
        EXPECT_GT(rightTone, 100 * power(right, decklink::kLeftToneHz, 48000));
        // -12 dBFS tones at 75 % volume: amplitude 0.25 * 0.75.
        EXPECT_NEAR(std::sqrt(leftTone), 0.25 * 0.75, 0.05);
        EXPECT_NEAR(std::sqrt(rightTone), 0.25 * 0.75, 0.05);

        // What follows needs the threads that carry sound to keep their time beside the
        // busy cores, which takes real-time scheduling.
        if (log.find("The sound threads run without real-time priority") != std::string::npos) {
            ++refusedRuns;
            continue;
        }
        EXPECT_EQ(f.inserts, 0);
        EXPECT_EQ(f.trims, 0);
        // The packets come a frame period apart (59.94 Hz): the 99th percentile of the gaps
        // within 5 % of it.
        EXPECT_LE(f.gapP99Ms, 1.05 * 1001.0 / 60.0);

        // The buffered time after the first second, as the statistics text shows it.
        std::istringstream lines(lumo->file("probe.txt"));
        std::string line;
        int records = 0;
        while (std::getline(lines, line)) {
            long milliseconds = 0;
            if (std::sscanf(line.c_str(), "%ld", &milliseconds) != 1 || milliseconds < 1000) {
                continue;
            }
            const std::size_t at = line.find("Audio buffer time:");
            if (at == std::string::npos) {
                continue;
            }
            unsigned bufferedMs = 0;
            ASSERT_EQ(std::sscanf(line.c_str() + at, "Audio buffer time: %u ms", &bufferedMs), 1);
            // The window's ends (62.5 and 83.3 ms by default), as whole milliseconds of the
            // text.
            EXPECT_GE(bufferedMs, static_cast<unsigned>(held.fillMs())) << line;
            EXPECT_LE(bufferedMs, static_cast<unsigned>(held.trimMs())) << line;
            ++records;
        }
        EXPECT_GT(records, seconds * 5);
    }
    if (refusedRuns > 0) {
        GTEST_SKIP() << "real-time scheduling is refused on this machine (see lumo.log), so the "
                        "sound's timing on busy cores is not held; the tones and the log were "
                        "checked";
    }
}

} // namespace
} // namespace lumo
