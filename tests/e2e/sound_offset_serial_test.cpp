// The sound's delay behind the picture, from the real program on its test signal: the sound
// trace's onsets (when each burst reaches the device) against the frame trace's swaps of the
// flash frames, through the analysis glass_to_glass --sound-offset and trace_report --sound use
// (bench/TraceReport.h), here with the swap standing in for the flash's first sight. The
// analysis itself is checked first on a trace made by hand.
#include "TraceReport.h"
#include "fixtures/LumoProcess.h"
#include "platform/decklink/SignalFormat.h"
#include "platform/decklink/testsignal/TestSignal.h"

#include <chrono>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace lumo {
namespace {

using lumo::test::LumoProcess;
using lumo::test::LumoRun;
using namespace std::chrono_literals;

// Two bursts on the stereo stream (4 bytes a frame): the first lies 800 bytes into a push made
// with 12,000 bytes queued before it (62.5 ms), the second starts a push made with 13,440
// queued (70 ms). A third onset finds no flash near it, a fourth no push that holds it.
TEST(SoundOffsetReport, EachOnsetIsPairedWithTheNearestFlashAndThePushThatHoldsIt) {
    std::istringstream trace("# steady-clock 5000000\n"
                             "1000 silence 1 12000 12000 12000\n"
                             "2000 sound 1 3204 15204 15204\n"
                             "70000 onset 1 5333 0 14004\n"
                             "100000 period 0 256 0 0\n"
                             "1000000 sound 1 3204 16644 500000\n"
                             "1066000 onset 1 5333 0 496796\n"
                             "3000000 onset 1 5333 0 496796\n"
                             "4000000 onset 1 5333 0 900000\n");
    // The flashes, in no order: seen 5 ms after the first push and 4 ms after the second.
    const std::vector<long long> flashes = {5000000 + 1004000, 5000000 + 7000, 5000000 + 2500000};
    const tracereport::SoundOffsets o = tracereport::soundBehindPicture(trace, flashes, 0.0);
    EXPECT_EQ(o.onsets, 4);
    EXPECT_EQ(o.unmatched, 2);
    ASSERT_EQ(o.behind.values.size(), 2u);
    // Onset + latency - flash: 70 + 5.333 - 7, 1066 + 5.333 - 1004.
    EXPECT_NEAR(o.behind.values[0], 68.333, 1e-6);
    EXPECT_NEAR(o.behind.values[1], 67.333, 1e-6);
    EXPECT_NEAR(o.expected.values[0], 62.5, 1e-6);
    EXPECT_NEAR(o.expected.values[1], 70.0, 1e-6);
    EXPECT_NEAR(o.difference.values[1], 67.333 - 70.0, 1e-6);
    // Reached the device + latency - push - level: 73.333 - 62.5, 71.333 - 70.
    EXPECT_NEAR(o.levelError.values[0], 75.333 - 64.5, 1e-6);
    EXPECT_NEAR(o.levelError.values[1], 1.333, 1e-6);
}

// One onset for every burst, each at the start of a pushed packet and a second after the one
// before; and the delay they give agrees with the level the renderer read (which counts what
// the device holds) within 3 ms, the picture's own way to the swap included.
TEST(SoundOffsetEndToEnd, EveryBurstReachesTheDeviceWhenTheRenderersLevelSays) {
    if (std::getenv("DISPLAY") == nullptr) {
        GTEST_SKIP() << "needs an X display (scripts/test starts one)";
    }
    LumoRun run;
    run.env["SDL_AUDIODRIVER"] = "disk";
    run.env["SDL_DISKAUDIOFILE"] = "/dev/null";
    run.env["LUMO_SOUND_TRACE"] = "sound.txt";
    run.env["LUMO_TRACE"] = "frames.txt";
    LumoProcess lumo(run);
    ASSERT_NE(lumo.waitForWindow(), 0u) << lumo.standardError();
    std::this_thread::sleep_for(7s);
    lumo.requestClose();
    ASSERT_EQ(lumo.waitForExit(), std::optional<int>(0)) << lumo.log();

    // The swap of each flash frame (the device's frame number is the signal's frame index).
    const decklink::SignalFormat& format = *decklink::findSignalFormat(decklink::bmdModeHD720p5994);
    std::map<long long, long long> deviceFrameOf; // frame number -> device frame
    std::vector<long long> flashSwaps;
    {
        std::istringstream frames(lumo.file("frames.txt"));
        std::string line;
        std::vector<std::pair<long long, long long>> swaps; // frame number, time
        while (std::getline(frames, line)) {
            std::istringstream fields(line);
            double t = 0; // microseconds, with a decimal
            long long a = 0, b = 0;
            std::string kind;
            if (!(fields >> t >> kind >> a)) {
                continue;
            }
            if (kind == "deliver" && fields >> b) {
                deviceFrameOf[b] = a;
            } else if (kind == "swap") {
                swaps.emplace_back(a, static_cast<long long>(t));
            }
        }
        std::map<long long, bool> seen;
        for (const auto& [number, t] : swaps) {
            const auto device = deviceFrameOf.find(number);
            if (device != deviceFrameOf.end() && !seen[number] &&
                decklink::isFlashFrame(format, static_cast<std::uint64_t>(device->second))) {
                seen[number] = true;
                flashSwaps.push_back(t);
            }
        }
    }
    ASSERT_GE(flashSwaps.size(), 4u) << "a flash a second";

    const std::string soundTrace = lumo.file("sound.txt");
    std::vector<long long> onsetTimes;
    {
        std::istringstream lines(soundTrace);
        std::string line;
        std::map<unsigned long long, bool> pushStarts;
        std::vector<unsigned long long> onsetPositions;
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            long long t = 0, level = 0;
            std::string kind;
            unsigned stream = 0;
            unsigned long long amount = 0, position = 0;
            if (!(fields >> t >> kind >> stream >> amount >> level >> position)) {
                continue;
            }
            if (kind == "sound") {
                pushStarts[position - amount] = true;
            } else if (kind == "onset") {
                EXPECT_EQ(stream, 1u) << "the stereo stream";
                onsetTimes.push_back(t);
                onsetPositions.push_back(position);
            }
        }
        for (unsigned long long position : onsetPositions) {
            // The burst replaces the tones for a whole packet; its first loud sample lies
            // within the first quarter cycle of 3 kHz (4 sample frames).
            auto start = pushStarts.upper_bound(position);
            ASSERT_NE(start, pushStarts.begin());
            --start;
            EXPECT_LE(position - start->first, 4u * 4u) << position;
        }
    }
    ASSERT_GE(onsetTimes.size(), 5u);
    for (std::size_t i = 1; i < onsetTimes.size(); ++i) {
        // A second apart, give or take a device period (5.3 ms) and a frame's rounding.
        EXPECT_NEAR(static_cast<double>(onsetTimes[i] - onsetTimes[i - 1]), 1e6, 25000.0) << i;
    }

    std::istringstream trace(soundTrace);
    const tracereport::SoundOffsets o = tracereport::soundBehindPicture(trace, flashSwaps);
    ASSERT_GE(o.behind.values.size(), 3u);
    // The default window: the level is 62.5 ms and a little more.
    EXPECT_GE(o.expected.p50(), 62.5);
    EXPECT_LE(o.expected.p50(), 83.4);
    // The level predicts when the sound plays (the sound's side alone) within 3 ms,
    EXPECT_NEAR(o.levelError.p50(), 0.0, 3.0);
    EXPECT_NEAR(o.levelError.p99(), 0.0, 3.0);
    // and the picture, shown at the swap, is not later than the sound.
    EXPECT_GT(o.behind.p50(), 0.0) << "sound behind picture " << o.behind.p50() << " ms, the level "
                                   << o.expected.p50() << " ms";
}

} // namespace
} // namespace lumo
