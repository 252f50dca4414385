// The cost of each anti-aliasing mode at 720p and 1080p, as a ratio to a plain full-frame copy
// (what mode 0 cost before it handed its input on instead) measured in the same run, and the main
// thread's cost of a screenshot: the read-back of frame target A (the PNG is written in the
// background). Each apply is timed from a finished GPU to a finished GPU (glFinish on both sides),
// so the figures hold the GPU's work; on llvmpipe that work runs on the CPU. The modes take turns
// in every round, so that a change in the machine's load reaches all of them alike. The GPU time of
// each pass (timer queries, the mean of the last frames) is shown beside them. The PXAA
// predicate fill is also timed at 720p in windows of 1 x 1, 64 x 36 and 1280 x 720 pixels: it
// runs over the frame, not the window, so its cost must not follow the window. Needs an X display
// (the test Xvfb will do) and runs in build/bin, beside the shaders and tables.
#include "DisplayBenchmarkMain.h"
#include "capture/DeckLinkCapture.h"
#include "platform/decklink/DeckLinkDriver.h"
#include "platform/decklink/testsignal/TestSignal.h"
#include "video/AAManager.h"
#include "video/GLPresenter.h"
#include "video/GLRenderTexture.h"

#include <algorithm>
#include <array>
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

double median(std::vector<double> values) {
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A presenter showing one frame of the test signal, delivered by hand.
struct ShownFrame {
    ShownFrame(decklink::BMDDisplayMode mode, int width, int height) {
        decklink::DriverConfig config;
        decklink::DeviceOptions options;
        options.manualDelivery = true;
        config.devices.push_back(options);
        decklink::installDriverForTests(config);
        capture = std::make_unique<DeckLinkCapture>(mode, true);
        presenter = std::make_unique<GLPresenter>(capture.get(), width, height, 60);
        const decklink::TestSignalRenderer renderer(*decklink::findSignalFormat(mode));
        std::vector<std::uint8_t> frame(renderer.frameBytes());
        renderer.render(77, frame.data());
        presenter->onFrame(frame.data());
        presenter->step();
    }
    ~ShownFrame() {
        presenter.reset();
        capture.reset();
        decklink::removeDriverForTests();
    }
    std::unique_ptr<DeckLinkCapture> capture;
    std::unique_ptr<GLPresenter> presenter;
};

// The plain full-frame copy of frame target A into B: the baseline of the ratios.
void copy(GLPresenter& presenter) {
    presenter.passes().run("copy", *presenter.targetB(), nullptr, {presenter.targetA()->texture()});
}

void modes(benchmark::State& state, decklink::BMDDisplayMode mode, int width, int height) {
    ShownFrame shown(mode, width, height);
    GLPresenter& presenter = *shown.presenter;
    AAManager& aa = presenter.antiAliasing();
    std::array<std::vector<double>, AAManager::kModeCount> times;
    for (auto _ : state) {
        for (int m = 0; m < AAManager::kModeCount; ++m) {
            aa.mode = m;
            presenter.passes().beginFrame();
            glFinish();
            const Clock::time_point start = Clock::now();
            if (m == 0) {
                copy(presenter);
            } else {
                aa.apply(*presenter.targetA(), *presenter.targetB());
            }
            glFinish();
            times[static_cast<std::size_t>(m)].push_back(millisecondsSince(start));
        }
    }
    presenter.passes().beginFrame(); // collects the last frame's GPU times
    if (const GLPassTimer* timer = presenter.passTimer()) {
        for (const char* pass : {"fxaa", "pxaa init", "pxaa fill", "pxaa apply", "tpxaa extend",
                                 "smaa edges", "smaa weights", "smaa blend"}) {
            state.counters[std::string("gpu ") + pass] =
                timer->averageMilliseconds(pass).value_or(0.0);
        }
    }
    // Slot 0 holds the copy: mode 0 itself runs no pass.
    const double copied = median(times[0]);
    state.counters["copy_ms"] = copied;
    for (int m = 1; m < AAManager::kModeCount; ++m) {
        const std::string name = AAManager::modeName(m);
        const double ms = median(times[static_cast<std::size_t>(m)]);
        state.counters[name + "_ms"] = ms;
        state.counters[name + "_x"] = copied > 0.0 ? ms / copied : 0.0;
    }
}

// The main thread's share of a screenshot: reading frame target A back into a new buffer, next
// to the plain copy of the same frame.
void readBack(benchmark::State& state, decklink::BMDDisplayMode mode, int width, int height) {
    ShownFrame shown(mode, width, height);
    GLPresenter& presenter = *shown.presenter;
    std::vector<double> reads;
    std::vector<double> copies;
    for (auto _ : state) {
        glFinish();
        Clock::time_point start = Clock::now();
        copy(presenter);
        glFinish();
        copies.push_back(millisecondsSince(start));
        start = Clock::now();
        std::vector<std::uint8_t> pixels = presenter.targetA()->readRgbPixels();
        reads.push_back(millisecondsSince(start));
        benchmark::DoNotOptimize(pixels.data());
    }
    state.counters["readback_ms"] = median(reads);
    state.counters["readback_x_copy"] = median(reads) / std::max(median(copies), 1e-9);
}

// The PXAA predicate fill at 720p in a window of state.range(0) x state.range(1) pixels:
// "gpu pxaa fill" is the fill pass's GPU time, pxaa_ms the wall time of the whole PXAA apply
// (split, fill and apply, from a finished GPU to a finished GPU).
void BM_PredicateFill720p(benchmark::State& state) {
    ShownFrame shown(decklink::bmdModeHD720p60, 1280, 720);
    GLPresenter& presenter = *shown.presenter;
    presenter.window().setClientSize(static_cast<int>(state.range(0)),
                                     static_cast<int>(state.range(1)));
    presenter.present(); // the window's buffer takes the new size with the swap
    AAManager& aa = presenter.antiAliasing();
    aa.mode = 2;
    std::vector<double> times;
    for (auto _ : state) {
        presenter.passes().beginFrame();
        glFinish();
        const Clock::time_point start = Clock::now();
        aa.apply(*presenter.targetA(), *presenter.targetB());
        glFinish();
        times.push_back(millisecondsSince(start));
    }
    presenter.passes().beginFrame();
    if (const GLPassTimer* timer = presenter.passTimer()) {
        state.counters["gpu pxaa fill"] = timer->averageMilliseconds("pxaa fill").value_or(0.0);
    }
    state.counters["pxaa_ms"] = median(times);
    state.counters["window_w"] = static_cast<double>(presenter.windowWidth());
    state.counters["window_h"] = static_cast<double>(presenter.windowHeight());
}

void BM_Modes720p(benchmark::State& state) {
    modes(state, decklink::bmdModeHD720p60, 1280, 720);
}
void BM_Modes1080p(benchmark::State& state) {
    modes(state, decklink::bmdModeHD1080p6000, 1920, 1080);
}
void BM_ScreenshotReadBack720p(benchmark::State& state) {
    readBack(state, decklink::bmdModeHD720p60, 1280, 720);
}
void BM_ScreenshotReadBack1080p(benchmark::State& state) {
    readBack(state, decklink::bmdModeHD1080p6000, 1920, 1080);
}

BENCHMARK(BM_Modes720p)->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PredicateFill720p)
    ->Args({1, 1})
    ->Args({64, 36})
    ->Args({1280, 720})
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Modes1080p)->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScreenshotReadBack720p)->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScreenshotReadBack1080p)->Iterations(30)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    return lumo::bench::displayBenchmarkMain(
        argc, argv, "anti_aliasing_bench",
        {"shaders/smaa_weight_pass.glsl", "textures/smaa_area.raw", "textures/smaa_search.raw"});
}
