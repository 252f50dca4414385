// The real program's sound on the test signal, through SDL's disk driver: the tones come out
// on their sides, and the buffered amount stays between the two thresholds.
#include "fixtures/LumoProcess.h"
#include "platform/decklink/TestSignal.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

namespace lumo {
namespace {

using lumo::test::LumoProcess;
using lumo::test::LumoRun;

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

TEST(AudioEndToEnd, PlaysTheTonesWithTheBufferHeldBetweenTheThresholds) {
    if (std::getenv("DISPLAY") == nullptr) {
        GTEST_SKIP() << "needs an X display (scripts/test starts one)";
    }
    LumoRun run;
    run.env["SDL_AUDIODRIVER"] = "disk";
    run.env["SDL_DISKAUDIOFILE"] = "sound.raw";
    run.env["LUMO_PROBE_FILE"] = "probe.txt";
    LumoProcess lumo(run);
    ASSERT_NE(lumo.waitForWindow(), 0u) << lumo.standardError();
    std::this_thread::sleep_for(std::chrono::seconds(20));
    lumo.requestClose();
    ASSERT_EQ(lumo.waitForExit(), std::optional<int>(0)) << lumo.standardError();

    // The first packets fill the empty stream up to the threshold and the level settles
    // within the first second; after that nothing is corrected.
    const std::string log = lumo.log();
    std::istringstream logLines(log);
    std::string logLine;
    int firstSecond = -1;
    int stampSecond = -1;
    int corrections = 0;
    while (std::getline(logLines, logLine)) {
        int hours = 0, minutes = 0, seconds = 0;
        if (std::sscanf(logLine.c_str(), "---------- %*d-%*d-%*d_%d-%d-%d", &hours, &minutes,
                        &seconds) == 3) {
            stampSecond = hours * 3600 + minutes * 60 + seconds;
            if (firstSecond < 0) {
                firstSecond = stampSecond;
            }
        } else if (logLine.find("UNDERRUN") != std::string::npos ||
                   logLine.find("OVERRUN") != std::string::npos) {
            ++corrections;
            EXPECT_LE(stampSecond - firstSecond, 1) << logLine;
        }
    }
    EXPECT_GT(corrections, 0); // the initial fill

    // The buffered time after the first second.
    std::istringstream lines(lumo.file("probe.txt"));
    std::string line;
    int samples = 0;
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
        // 62.5 and 83.3 ms, as whole milliseconds of the text.
        EXPECT_GE(bufferedMs, 62u) << line;
        EXPECT_LE(bufferedMs, 83u) << line;
        ++samples;
    }
    EXPECT_GT(samples, 20);

    // The device writes 32-bit float, six channels (front left, front right, centre, LFE,
    // rear left, rear right). Take a second from the middle of the run.
    const std::string raw = lumo.file("sound.raw");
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
}

} // namespace
} // namespace lumo
