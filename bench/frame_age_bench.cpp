// Frame age: from the capture callback that delivers a frame to the end of the buffer swap that
// shows it, at 720p and 1080p on the running test signal, next to the time the picture chain
// itself takes in the same run and the GPU time of each of its passes; and the cost of a step
// that finds no new frame. Needs an X display (the test Xvfb will do); VSync stays off.
//
// Goal: p99 frame age at most 1.2 x the chain's p99 time + 1 ms.
#include "DisplayBenchmarkMain.h"
#include "capture/DeckLinkCapture.h"
#include "platform/decklink/DeckLinkDriver.h"
#include "video/GLPresenter.h"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <vector>

namespace {

using namespace lumo;
using Clock = std::chrono::steady_clock;

// Stamps each frame's arrival on the capture thread, then hands it to the presenter.
class StampingListener : public FrameListener {
public:
    StampingListener(GLPresenter& presenter, std::size_t capacity)
        : presenter(presenter)
        , arrivals(capacity) {}
    void onFrame(const decklink::FramePlanes& frame) override {
        const std::uint64_t number = ++count; // the presenter numbers frames the same way
        if (number < arrivals.size()) {
            arrivals[number].store(Clock::now().time_since_epoch().count(),
                                   std::memory_order_relaxed);
        }
        presenter.onFrame(frame);
    }
    GLPresenter& presenter;
    std::uint64_t count = 0; // capture thread only
    std::vector<std::atomic<Clock::rep>> arrivals;
};

double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    return values[index];
}

void frameAge(benchmark::State& state, decklink::BMDDisplayMode mode, int width, int height) {
    decklink::DriverConfig config;
    config.devices.emplace_back();
    decklink::installDriverForTests(config);
    std::vector<double> ages;
    std::vector<double> chain;
    double gpuConvert = 0.0;
    double gpuPresent = 0.0;
    for (auto _ : state) {
        DeckLinkCapture capture(mode, true);
        GLPresenter presenter(&capture, width, height, 60);
        StampingListener stamps(presenter, 4096);
        capture.frameListener() = &stamps;
        capture.start();
        const auto end = Clock::now() + std::chrono::seconds(5);
        std::uint64_t shown = 0;
        while (Clock::now() < end) {
            const auto before = Clock::now();
            presenter.step();
            const auto after = Clock::now();
            if (presenter.framesShown() != shown) {
                shown = presenter.framesShown();
                if (shown < stamps.arrivals.size() && shown > 30) { // after warming up
                    const Clock::rep arrival = stamps.arrivals[shown].load();
                    ages.push_back(static_cast<double>(after.time_since_epoch().count() - arrival) /
                                   1e6);
                    chain.push_back(
                        std::chrono::duration<double, std::milli>(after - before).count());
                }
            }
        }
        if (const GLPassTimer* timer = presenter.passTimer()) {
            // With every pass off the conversion draws straight into the window, one pass.
            gpuConvert = timer->averageMilliseconds("convert").value_or(
                timer->averageMilliseconds("convert to window").value_or(0.0));
            gpuPresent = timer->averageMilliseconds("bilinear").value_or(0.0);
        }
        capture.frameListener() = nullptr;
        capture.stop();
    }
    decklink::removeDriverForTests();
    const double chainP99 = percentile(chain, 0.99);
    state.counters["age_p50_ms"] = percentile(ages, 0.5);
    state.counters["age_p99_ms"] = percentile(ages, 0.99);
    state.counters["chain_p50_ms"] = percentile(chain, 0.5);
    state.counters["chain_p99_ms"] = chainP99;
    state.counters["goal_ms"] = 1.2 * chainP99 + 1.0;
    state.counters["frames"] = static_cast<double>(ages.size());
    state.counters["gpu_convert_ms"] = gpuConvert; // mean of the last frames, per pass
    state.counters["gpu_present_ms"] = gpuPresent;
}

void BM_FrameAge720p(benchmark::State& state) {
    frameAge(state, decklink::bmdModeHD720p60, 1280, 720);
}
void BM_FrameAge1080p(benchmark::State& state) {
    frameAge(state, decklink::bmdModeHD1080p6000, 1920, 1080);
}

// A step with no new frame: the event poll and the cursor test.
void BM_StepWithoutFrame(benchmark::State& state) {
    decklink::DriverConfig config;
    decklink::DeviceOptions options;
    options.manualDelivery = true;
    config.devices.push_back(options);
    decklink::installDriverForTests(config);
    {
        DeckLinkCapture capture(decklink::bmdModeHD720p60, true);
        GLPresenter presenter(&capture, 1280, 720, 60);
        for (auto _ : state) {
            presenter.step();
        }
    }
    decklink::removeDriverForTests();
}

BENCHMARK(BM_FrameAge720p)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameAge1080p)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StepWithoutFrame)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    // The presenter opens its shaders relative to the working directory: run beside them.
    return lumo::bench::displayBenchmarkMain(
        argc, argv, "frame_age_bench",
        {"shaders/uyvy_to_rgb_smooth.glsl", "textures/smaa_area.raw"});
}
