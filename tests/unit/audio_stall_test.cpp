// A consumer that stops for two seconds, in simulated time: the renderer and the real sound
// output (which opens no device here; the test mixes its periods on a fake clock), packets at
// the 59.94 Hz cadence throughout, on each of the renderer's three paths (stereo, expanded
// stereo, AC-3 decoded to 5.1). Nothing fails while no one consumes, and once the consumer is
// back the buffer rules bring the level into their window within one second.
#include "audio/AudioRenderer.h"
#include "audio/SurroundOutput.h"
#include "base/RTAssert.h"
#include "capture/DeckLinkCapture.h"
#include "fixtures/BitstreamFixtures.h"
#include "fixtures/CaptureFixtures.h"
#include "fixtures/CapturedOutput.h"
#include "fixtures/ScratchDir.h"
#include "platform/audio_out/SdlAudioOutput.h"
#include "platform/decklink/testsignal/TestSignalDevice.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace lumo {
namespace {

using audio_out::SdlAudioOutput;

constexpr std::int64_t kRate = 48000;
constexpr int kPeriod = 256;

struct StallOutcome {
    bool failed = false;              // a failed check was raised on the packet path
    std::string log;                  // the renderer's and the output's lines
    std::int64_t backInWindowMs = -1; // from the consumer's return to the last packet outside
    std::int64_t discardedBytes = 0;
};

enum class Path { stereo, expanded, surround };

const char* nameOf(Path path) {
    return path == Path::stereo ? "stereo" : path == Path::expanded ? "expanded" : "5.1";
}

// Runs `before` seconds with a consumer, `stall` seconds without, `after` seconds with one
// again. The 16-bit streams' level is read before each packet, as their rules read it, against
// 62.5 and 83.3 ms; the 5.1 stream's after each packet, once its fill has run, against its
// fill level and its drop limit plus the one block that may pass just below that limit.
StallOutcome simulate(Path path, double before, double stall, double after) {
    decklink::DeviceOptions options;
    options.manualDelivery = true;
    test::InstalledDriver driver(test::oneDevice(options));
    StallOutcome outcome;
    std::chrono::steady_clock::time_point now{};
    const auto at = [&now](std::int64_t frame) {
        now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1) +
              std::chrono::nanoseconds((frame * 1000000000 + kRate - 1) / kRate);
    };
    at(0);
    constexpr std::array<std::int32_t, 5> cadence = {801, 801, 801, 801, 800};
    const auto stallFrom = static_cast<std::int64_t>(before * kRate);
    const auto stallTo = stallFrom + static_cast<std::int64_t>(stall * kRate);
    const auto end = stallTo + static_cast<std::int64_t>(after * kRate);
    // The AC-3 fixture cut into the cadence's packets, or a steady PCM level.
    const std::vector<std::vector<std::uint8_t>> bitstream =
        path == Path::surround ? test::packetsOf(test::fixtureBytes("ac3_51.wav"), end,
                                                 {cadence.begin(), cadence.end()})
                               : std::vector<std::vector<std::uint8_t>>{};
    outcome.log = test::stdoutOf([&] {
        DeckLinkCapture capture(decklink::bmdModeHD720p5994, false);
        SdlAudioOutput output(SdlAudioOutput::Options{2, false, [&now] { return now; }});
        AudioRenderer renderer(&capture, output);
        if (path == Path::expanded) {
            renderer.toggleExpandStereo();
        } else if (path == Path::surround) {
            renderer.toggleDDDecoding();
        }
        const auto stream = path == Path::stereo     ? renderer.basicStream()
                            : path == Path::expanded ? renderer.expandedStream()
                                                     : renderer.surroundStream();
        const std::int64_t low = path == Path::stereo     ? 12000
                                 : path == Path::expanded ? 24000
                                                          : SurroundOutput::kFillLevelBytes;
        const std::int64_t high = path == Path::stereo     ? 16000
                                  : path == Path::expanded ? 32000
                                                           : SurroundOutput::kOverrunLimitBytes +
                                                                 SurroundOutput::kBlockBytes;
        const auto outside = [&](std::int64_t level) { return level < low || level > high; };

        std::vector<std::int16_t> samples(801 * 2);
        std::vector<float> mixed(kPeriod * 2);
        std::int64_t nextPacket = cadence[0];
        std::int64_t nextPeriod = 0;
        std::size_t packets = 0;
        std::int64_t lastOutside = stallTo;
        while (nextPacket < end) {
            if (nextPeriod <= nextPacket) {
                if (nextPeriod < stallFrom || nextPeriod >= stallTo) {
                    at(nextPeriod);
                    output.mix(mixed.data(), kPeriod);
                }
                nextPeriod += kPeriod;
                continue;
            }
            at(nextPacket);
            const bool resumed = nextPacket > stallTo;
            if (path != Path::surround && resumed && outside(output.bufferedBytes(stream))) {
                lastOutside = nextPacket;
            }
            const std::int32_t n = cadence[packets % cadence.size()];
            if (path == Path::surround) {
                std::memcpy(samples.data(), bitstream[packets].data(), bitstream[packets].size());
            } else {
                std::fill(samples.begin(), samples.end(), std::int16_t{1000});
            }
            try {
                renderer.onAudio(n, samples.data());
            } catch (const RTAssertException&) {
                outcome.failed = true;
                break;
            }
            if (path == Path::surround && resumed && outside(output.bufferedBytes(stream))) {
                lastOutside = nextPacket;
            }
            ++packets;
            nextPacket += cadence[packets % cadence.size()];
        }
        outcome.backInWindowMs = (lastOutside - stallTo) * 1000 / kRate;
        outcome.discardedBytes = static_cast<std::int64_t>(output.discardedBytes(stream));
    });
    return outcome;
}

TEST(AudioStall, TwoSecondsWithoutAConsumerEndNothingAndTheLevelIsBackWithinASecond) {
    for (Path path : {Path::stereo, Path::expanded, Path::surround}) {
        SCOPED_TRACE(nameOf(path));
        test::ScratchDir scratch; // a failed check writes error.log
        const StallOutcome o = simulate(path, 2.0, 2.0, 3.0);
        EXPECT_FALSE(o.failed) << "a failed check on the packet path";
        EXPECT_EQ(o.log.find("Failed to push"), std::string::npos) << o.log.substr(0, 2000);
        EXPECT_GE(o.backInWindowMs, 0);
        EXPECT_LT(o.backInWindowMs, 1000);
        if (path == Path::surround) {
            // Its own rule drops blocks above its limit, far below the output's bound.
            EXPECT_EQ(o.discardedBytes, 0);
        } else {
            // The 16-bit rules trim a quarter of each packet and push the rest.
            EXPECT_GT(o.discardedBytes, 0) << "the oldest sound made room for the newest";
        }
        std::printf("%s stream after a 2 s stall: level back in its window %lld ms after the "
                    "consumer returned\n",
                    nameOf(path), static_cast<long long>(o.backInWindowMs));
    }
}

} // namespace
} // namespace lumo
