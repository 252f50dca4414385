// CPU time of the sound output's mixer for 10 ms of output (480 frames at 48 kHz) with the three
// streams the renderer uses all playing: stereo and four-channel 16-bit, 5.1 float. Measured on
// a 5.1 and on a stereo layout (where the fold-down is at work) and printed as a share of the
// 10 ms it covers; the goal is under 1%. The pushes that keep the streams fed are not timed.
#include "platform/audio_out/SdlAudioOutput.h"

#include <benchmark/benchmark.h>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace lumo::audio_out;

constexpr int kRate = 48000;
constexpr int kFrames = 480; // 10 ms

template <typename T>
std::vector<T> tone(int channels, float scale) {
    std::vector<T> samples(static_cast<std::size_t>(kFrames) * channels);
    for (int f = 0; f < kFrames; ++f) {
        for (int c = 0; c < channels; ++c) {
            samples[f * channels + c] =
                static_cast<T>(scale * 0.25f * std::sin(0.01f * static_cast<float>(f * (c + 1))));
        }
    }
    return samples;
}

void BM_Mix10ms(benchmark::State& state) {
    const int speakers = static_cast<int>(state.range(0));
    SdlAudioOutput output(SdlAudioOutput::Options{speakers, false});
    if (!output.initialize(kRate)) {
        state.SkipWithError("initialize failed");
        return;
    }
    const StreamHandle stereo = output.createStream(kRate, 2, SampleType::int16);
    const StreamHandle quad = output.createStream(kRate, 4, SampleType::int16);
    const StreamHandle surround = output.createStream(kRate, 6, SampleType::float32);
    for (StreamHandle s : {stereo, quad, surround}) {
        output.play(s, true);
    }
    output.setStreamVolume(7500);
    const auto stereoData = tone<std::int16_t>(2, 32767.0f);
    const auto quadData = tone<std::int16_t>(4, 32767.0f);
    const auto surroundData = tone<float>(6, 1.0f);
    std::vector<float> out(static_cast<std::size_t>(kFrames) * speakers);
    for (auto _ : state) {
        state.PauseTiming();
        output.push(stereo, stereoData.data(), kFrames * 4);
        output.push(quad, quadData.data(), kFrames * 8);
        output.push(surround, surroundData.data(), kFrames * 24);
        state.ResumeTiming();
        output.mix(out.data(), kFrames);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    if (output.bufferedBytes(stereo) != 0) {
        state.SkipWithError("the mixer did not consume what was pushed");
    }
}

BENCHMARK(BM_Mix10ms)
    ->Arg(6)
    ->Arg(2)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Keeps the median CPU time per iteration of each run for the share of real time.
class ShareReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.aggregate_name == "median") {
                medians[run.run_name.args] = run.GetAdjustedCPUTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> medians; // microseconds, by speaker count
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    ShareReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const auto& [speakers, micros] : reporter.medians) {
        std::printf("mixer, 3 streams into %s speakers: %.2f us CPU per 10 ms of output = %.3f%% "
                    "(goal < 1%%)\n",
                    speakers.c_str(), micros, micros / 10000.0 * 100.0);
    }
    benchmark::Shutdown();
    return 0;
}
