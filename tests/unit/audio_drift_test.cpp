// Clock drift in simulated time: an output that consumes at exactly 48 kHz of its own clock,
// and a capture clock first 0.5% fast and then 0.5% slow against it, one simulated hour each,
// with the 59.94 Hz packet cadence (801, 801, 801, 801, 800 sample frames). The buffer rules
// must hold the level the renderer sees at each packet between its two thresholds, except for
// the packets at which a rule corrects, and then by no more than one packet's drift. Prints how
// many sample frames per hour went in as silence and how many were trimmed.
#include "audio/AudioRenderer.h"
#include "capture/DeckLinkCapture.h"
#include "fixtures/CaptureFixtures.h"
#include "platform/audio_out/AudioOutput.h"
#include "platform/decklink/testsignal/TestSignalDevice.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lumo {
namespace {

using audio_out::SampleType;
using audio_out::StreamHandle;

constexpr std::int64_t kRate = 48000;
constexpr std::int16_t kSignal = 1000; // every packet sample; silence is all zero

// Consumes every started stream at exactly kRate frames per second of simulated time. Keeps
// only levels and counts, not the sound.
class SimulatedOutput final : public audio_out::AudioOutput {
public:
    struct Stream {
        std::int64_t bytesPerFrame = 0;
        std::int64_t level = 0;
        bool hadData = false;
        std::int64_t dryFrames = 0;   // frames the device wanted after the first data but missed
        std::int64_t packetBytes = 0; // pushed bytes of packet sound
        std::int64_t silenceBytes = 0;
        std::int64_t silencePushes = 0;
    };

    bool initialize(int) override { return true; }
    StreamHandle createStream(int, int channels, SampleType type) override {
        const StreamHandle handle = static_cast<StreamHandle>(streams.size()) + 1;
        streams[handle].bytesPerFrame = channels * (type == SampleType::int16 ? 2 : 4);
        return handle;
    }
    bool play(StreamHandle, bool) override { return true; }
    std::int64_t bufferedBytes(StreamHandle stream) override { return streams.at(stream).level; }
    std::int64_t push(StreamHandle stream, const void* data, std::uint32_t length) override {
        Stream& s = streams.at(stream);
        std::int16_t first = 0;
        std::memcpy(&first, data, sizeof first);
        if (first == 0) {
            const auto* bytes = static_cast<const std::uint8_t*>(data);
            for (std::uint32_t i = 0; i < length; ++i) {
                if (bytes[i] != 0) {
                    ++nonSilentFills;
                    break;
                }
            }
            s.silenceBytes += length;
            ++s.silencePushes;
        } else {
            s.packetBytes += length;
        }
        s.level += length;
        s.hadData = true;
        return s.level;
    }
    int lastError() const override { return 0; }
    void setStreamVolume(int) override {}
    void release() override {}

    // Plays until the device clock reads `frame` sample frames.
    void playUntil(std::int64_t frame) {
        const std::int64_t frames = frame - clock;
        clock = frame;
        for (auto& [handle, s] : streams) {
            s.level -= frames * s.bytesPerFrame;
            if (s.level < 0) {
                if (s.hadData) {
                    s.dryFrames += (-s.level) / s.bytesPerFrame;
                }
                s.level = 0;
            }
        }
    }

    std::map<StreamHandle, Stream> streams;
    std::int64_t clock = 0;
    std::int64_t nonSilentFills = 0;
};

struct HourFigures {
    std::int64_t packets = 0;
    std::int64_t silenceFrames = 0;
    std::int64_t trimmedFrames = 0;
    std::int64_t fills = 0; // packets at which silence went in
    std::int64_t trims = 0; // packets that were trimmed
    std::int64_t lowestLevel = INT64_MAX;
    std::int64_t highestLevel = 0;
    std::int64_t worstExcursion = 0; // bytes beyond a threshold at a corrected packet
};

struct Outcome {
    std::array<HourFigures, 2> hours;
    std::int64_t dryFrames = 0;
    std::int64_t nonSilentFills = 0;
    std::int64_t levelsOutsideUncorrected = 0;
    std::int64_t overrunLines = 0;
    std::int64_t underrunLines = 0;
};

std::int64_t countOf(const std::string& text, const std::string& what) {
    std::int64_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + what.size())) {
        ++count;
    }
    return count;
}

// speedPermille: capture frames per 1000 output frames, per simulated hour.
Outcome simulate(bool expand, std::array<std::int64_t, 2> speedPermille) {
    decklink::DeviceOptions options;
    options.manualDelivery = true;
    test::InstalledDriver driver(test::oneDevice(options));
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();

    Outcome outcome;
    {
        DeckLinkCapture capture(decklink::bmdModeHD720p5994, false);
        SimulatedOutput output;
        AudioRenderer renderer(&capture, output);
        if (expand) {
            renderer.toggleExpandStereo();
        }
        const StreamHandle target = expand ? renderer.expandedStream() : renderer.basicStream();
        SimulatedOutput::Stream& s = output.streams.at(target);
        const std::int64_t wordsPerFrame = s.bytesPerFrame / 2;
        const std::int64_t low = wordsPerFrame * 6000;
        const std::int64_t high = expand ? 32000 : wordsPerFrame * 8000;
        // Between two packets the level moves by at most 801 * 0.005 frames plus a frame of
        // rounding.
        const std::int64_t oneFrameOfDrift = (801 * 5 / 1000 + 2) * s.bytesPerFrame;

        constexpr std::array<std::int32_t, 5> cadence = {801, 801, 801, 801, 800};
        std::vector<std::int16_t> samples(801 * 2, kSignal);
        std::int64_t captured = 0; // capture frames delivered
        std::int64_t phaseCaptured = 0;
        std::int64_t phaseStart = 0; // device frames at the start of the phase
        std::uint64_t packetIndex = 0;
        for (std::size_t hour = 0; hour < 2; ++hour) {
            HourFigures& figures = outcome.hours[hour];
            const std::int64_t phaseEnd = phaseStart + 3600 * kRate;
            for (;;) {
                const std::int32_t n = cadence[packetIndex % cadence.size()];
                // A packet arrives once its last frame has been captured.
                const std::int64_t arrival =
                    phaseStart + (captured + n - phaseCaptured) * 1000 / speedPermille[hour];
                if (arrival > phaseEnd) {
                    break;
                }
                output.playUntil(arrival);
                const std::int64_t level = s.level;
                const std::int64_t silenceBefore = s.silenceBytes;
                const std::int64_t packetBefore = s.packetBytes;
                std::fill(samples.begin(), samples.end(), kSignal);
                renderer.onAudio(n, samples.data());
                captured += n;
                ++packetIndex;

                const std::int64_t silence = (s.silenceBytes - silenceBefore) / s.bytesPerFrame;
                const std::int64_t trimmed = n - (s.packetBytes - packetBefore) / s.bytesPerFrame;
                ++figures.packets;
                figures.silenceFrames += silence;
                figures.trimmedFrames += trimmed;
                figures.fills += silence > 0 ? 1 : 0;
                figures.trims += trimmed > 0 ? 1 : 0;
                if (arrival < kRate) {
                    continue; // the first second starts from an empty stream
                }
                figures.lowestLevel = std::min(figures.lowestLevel, level);
                figures.highestLevel = std::max(figures.highestLevel, level);
                const bool corrected = silence > 0 || trimmed > 0;
                if (level < low || level > high) {
                    if (!corrected) {
                        ++outcome.levelsOutsideUncorrected;
                    }
                    figures.worstExcursion =
                        std::max(figures.worstExcursion, level < low ? low - level : level - high);
                }
            }
            phaseStart = phaseEnd;
            phaseCaptured = captured;
        }
        outcome.dryFrames = s.dryFrames;
        outcome.nonSilentFills = output.nonSilentFills;
        EXPECT_LE(outcome.hours[0].worstExcursion, oneFrameOfDrift);
        EXPECT_LE(outcome.hours[1].worstExcursion, oneFrameOfDrift);
        EXPECT_GE(outcome.hours[0].lowestLevel, low - oneFrameOfDrift);
        EXPECT_LE(outcome.hours[0].highestLevel, high + oneFrameOfDrift);
        EXPECT_GE(outcome.hours[1].lowestLevel, low - oneFrameOfDrift);
        EXPECT_LE(outcome.hours[1].highestLevel, high + oneFrameOfDrift);
    }
    std::fflush(stdout);
    const std::string log = ::testing::internal::GetCapturedStdout();
    outcome.overrunLines = countOf(log, "AUDIO BUFFER OVERRUN: ");
    outcome.underrunLines = countOf(log, "AUDIO BUFFER UNDERRUN: ");
    return outcome;
}

TEST(AudioClockDrift, AnHourFastThenAnHourSlowStaysBetweenTheThresholds) {
    // 0.5% of an hour of sound at 48 kHz.
    constexpr std::int64_t kDriftFramesPerHour = 3600 * kRate * 5 / 1000;
    // What the stream's own level may absorb of it: about one packet above the upper threshold.
    constexpr std::int64_t kLevelSlackFrames = 6000;
    for (bool expand : {false, true}) {
        SCOPED_TRACE(expand ? "expanded" : "stereo");
        const Outcome o = simulate(expand, {1005, 995});
        const HourFigures& fast = o.hours[0];
        const HourFigures& slow = o.hours[1];

        EXPECT_EQ(o.levelsOutsideUncorrected, 0);
        EXPECT_EQ(o.dryFrames, 0) << "the device ran dry";
        EXPECT_EQ(o.nonSilentFills, 0);

        // Fast: the surplus is trimmed; silence only fills the empty stream at the start
        // (up to the lower threshold: 6000 bytes per word, 3000 frames either way).
        EXPECT_EQ(fast.silenceFrames, 3000);
        EXPECT_NEAR(fast.trimmedFrames, kDriftFramesPerHour, kLevelSlackFrames);
        EXPECT_GT(fast.trims, 0);
        // Each trim takes the last quarter of one packet: 200 or 201 frames.
        EXPECT_GE(fast.trimmedFrames, fast.trims * 200);
        EXPECT_LE(fast.trimmedFrames, fast.trims * 201);
        // Slow: the deficit is filled with silence in steps of 500 frames; nothing is trimmed.
        EXPECT_EQ(slow.trimmedFrames, 0);
        EXPECT_NEAR(slow.silenceFrames, kDriftFramesPerHour, kLevelSlackFrames);
        EXPECT_EQ(slow.silenceFrames, slow.fills * 500);

        // The stereo path logs every correction; the expanded path trims silently.
        if (expand) {
            EXPECT_EQ(o.overrunLines, 0);
        } else {
            EXPECT_EQ(o.overrunLines, fast.trims + slow.trims);
        }
        EXPECT_EQ(o.underrunLines, (fast.silenceFrames + slow.silenceFrames) / 500);

        for (std::size_t h = 0; h < 2; ++h) {
            const HourFigures& f = o.hours[h];
            std::printf("%s stream, capture clock 0.5%% %s: %lld packets; silence inserted: "
                        "%lld frames/h (%lld fills); trimmed: %lld frames/h (%lld trims); level "
                        "seen at packets after the first second: %lld..%lld bytes, at most %lld "
                        "bytes beyond a threshold\n",
                        expand ? "expanded" : "stereo", h == 0 ? "fast" : "slow",
                        static_cast<long long>(f.packets), static_cast<long long>(f.silenceFrames),
                        static_cast<long long>(f.fills), static_cast<long long>(f.trimmedFrames),
                        static_cast<long long>(f.trims), static_cast<long long>(f.lowestLevel),
                        static_cast<long long>(f.highestLevel),
                        static_cast<long long>(f.worstExcursion));
        }
    }
}

} // namespace
} // namespace lumo
