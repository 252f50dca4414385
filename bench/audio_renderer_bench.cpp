// CPU time of the renderer's packet path for one 801-frame packet (the long packet of the
// 59.94 Hz cadence), on the plain stereo path and on the four-channel expansion, with the gain
// off and on, as a share of the real time the packet covers (801 / 48000 s = 16.69 ms). The
// output keeps a level between the thresholds, so that neither silence nor trimming comes in,
// and copies each push into a buffer of its own as a push-stream ring does.
//
// Goal: under 1% of the packet's real time on every path.
#include "audio/AudioRenderer.h"
#include "capture/DeckLinkCapture.h"
#include "platform/audio_out/AudioOutput.h"
#include "platform/decklink/DeckLinkDriver.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace lumo;
using audio_out::SampleType;
using audio_out::StreamHandle;

constexpr std::int32_t kPacketFrames = 801;
constexpr double kPacketNanoseconds = kPacketFrames * 1e9 / 48000;

// Holds every stream at a level between its thresholds and copies what is pushed.
class SteadyOutput final : public audio_out::AudioOutput {
public:
    bool initialize(int) override { return true; }
    StreamHandle createStream(int, int channels, SampleType) override {
        ++streams_;
        levels_[streams_] = channels == 2 ? 14000 : 28000;
        return streams_;
    }
    bool play(StreamHandle, bool) override { return true; }
    std::int64_t bufferedBytes(StreamHandle stream) override { return levels_[stream]; }
    std::int64_t push(StreamHandle stream, const void* data, std::uint32_t length) override {
        std::memcpy(ring_.data(), data, std::min<std::size_t>(length, ring_.size()));
        benchmark::DoNotOptimize(ring_.data());
        return levels_[stream];
    }
    int lastError() const override { return 0; }
    void setStreamVolume(int) override {}
    void release() override {}

private:
    StreamHandle streams_ = 0;
    std::int64_t levels_[4] = {};
    std::vector<std::uint8_t> ring_ = std::vector<std::uint8_t>(kPacketFrames * 8);
};

// state.range(0): 1 for the expansion; state.range(1): the gain factor.
void BM_OnAudio(benchmark::State& state) {
    decklink::DeviceOptions options;
    options.manualDelivery = true;
    decklink::DriverConfig config;
    config.devices.push_back(options);
    decklink::installDriverForTests(config);
    {
        DeckLinkCapture capture(decklink::bmdModeHD720p5994, false);
        SteadyOutput output;
        AudioRenderer renderer(&capture, output);
        if (state.range(0) == 1) {
            renderer.toggleExpandStereo();
        }
        renderer.boostAudioLevels(static_cast<int>(state.range(1)) - 1);
        // A quiet tone, so that a gain of 2 does not saturate every sample.
        std::vector<std::int16_t> tone(kPacketFrames * 2);
        for (std::size_t i = 0; i < tone.size(); ++i) {
            tone[i] = static_cast<std::int16_t>((i * 37) % 2000 - 1000);
        }
        // The gain works in place, so every iteration starts from a fresh copy of the tone, as
        // every packet of the capture comes in a buffer of its own; the copy (3.2 KB) is timed
        // with the packet.
        std::vector<std::int16_t> samples(tone.size());
        for (auto _ : state) {
            std::copy(tone.begin(), tone.end(), samples.begin());
            renderer.onAudio(kPacketFrames, samples.data());
            benchmark::ClobberMemory();
        }
        // The packet the last iteration pushed was the tone under the gain, not saturated.
        const std::int16_t peak = *std::max_element(samples.begin(), samples.end());
        if (peak != 999 * state.range(1)) {
            state.SkipWithError("the gain did not work on fresh input");
        }
    }
    decklink::removeDriverForTests();
}

BENCHMARK(BM_OnAudio)
    ->ArgNames({"expand", "gain"})
    ->Args({0, 1})
    ->Args({0, 2})
    ->Args({1, 1})
    ->Args({1, 2})
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Keeps the median CPU time per iteration of each run for the shares.
class ShareReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.aggregate_name == "median") {
                medians[run.run_name.str()] = run.GetAdjustedCPUTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> medians; // nanoseconds
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // The table goes to standard error; the log lines on standard output would cut into it.
    ShareReporter reporter;
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    if (std::freopen("/dev/null", "w", stdout) == nullptr) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const auto& [name, nanoseconds] : reporter.medians) {
        std::fprintf(stderr,
                     "%s: median CPU time %.0f ns per packet = %.4f%% of the packet's %.2f ms "
                     "(goal < 1%%)\n",
                     name.c_str(), nanoseconds, 100.0 * nanoseconds / kPacketNanoseconds,
                     kPacketNanoseconds / 1e6);
    }
    benchmark::Shutdown();
    return 0;
}
