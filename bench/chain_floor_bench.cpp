// The chain against its floor. The floor is the least a viewer can do per frame on this GL:
// upload the frame's UYVY bytes, convert them in one pass straight into the window, swap. It is
// measured with the upload in GL_ABGR_EXT (the order that puts U Y0 V Y1 into alpha, blue,
// green, red) and in GL_RGBA (the driver's plain order), next to Lumo's presenter with every
// pass off (no anti-aliasing, no filter, bilinear scaling) on the same frames, in one run, at
// 720p and 1080p, in a window of the frame's size.
//
// A frame is timed from the upload to the end of the swap, with glFinish after the swap so
// that the GPU's work counts wherever the driver does it; for the presenter that is one step
// (upload, chain, console, swap, event poll). The frame's copy into the presenter's hand-over
// buffer, which the capture thread makes in the program, is made before the clock starts.
// Two figures per frame: the wall time, and the process's CPU time (llvmpipe's threads
// included), the steadier one on a busy machine. The three programs take turns for kRounds
// rounds so that a change in the machine's load reaches all of them alike; each figure is the
// median over all measured frames of all rounds.
//
// Run from build/bin (the presenter opens its shaders there) with DISPLAY set:
//   (cd build/bin && ../bench/chain_floor_bench)
// Pin it to two cores to see the small machine: taskset -c 0,1 ../bench/chain_floor_bench
#include "FloorConversion.h"
#include "capture/DeckLinkCapture.h"
#include "platform/decklink/DeckLinkDriver.h"
#include "platform/decklink/TestSignal.h"
#include "platform/window/Window.h"
#include "video/GLPassTimer.h"
#include "video/GLPresenter.h"

#include <GL/glew.h>
// GLEW first.
#include <GLFW/glfw3.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace lumo;
using Clock = std::chrono::steady_clock;

constexpr int kWarmUpFrames = 30;
constexpr int kMeasuredFrames = 200;
constexpr int kRounds = 3;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

double cpuMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Wall and CPU milliseconds of each measured frame of one program.
struct Times {
    std::vector<double> wall;
    std::vector<double> cpu;
};

// Times one frame: `frame` from the upload to the finished GPU.
template <class Frame>
void timeFrame(Times& times, bool measured, Frame&& frame) {
    const auto start = Clock::now();
    const double cpuStart = cpuMilliseconds();
    frame();
    glFinish();
    if (measured) {
        times.wall.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        times.cpu.push_back(cpuMilliseconds() - cpuStart);
    }
}

// The test signal's frames, rendered once, delivered in turn.
std::vector<std::vector<std::uint8_t>> frames(const decklink::SignalFormat& format, int count) {
    const decklink::TestSignalRenderer renderer(format);
    std::vector<std::vector<std::uint8_t>> out(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        out[static_cast<std::size_t>(i)].resize(renderer.frameBytes());
        renderer.render(static_cast<std::uint64_t>(i), out[static_cast<std::size_t>(i)].data());
    }
    return out;
}

// One round of the floor with the given upload order.
void runFloor(const decklink::SignalFormat& format,
              const std::vector<std::vector<std::uint8_t>>& signal, bool abgrOrder, Times& times) {
    glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
    GLFWwindow* window =
        glfwCreateWindow(format.width, format.height, "chain floor", nullptr, nullptr);
    if (window == nullptr) {
        std::fprintf(stderr, "cannot open a window\n");
        std::exit(1);
    }
    glfwMakeContextCurrent(window);
    glewInit();
    glfwSwapInterval(0);
    glEnable(GL_TEXTURE_2D);
    glViewport(0, 0, format.width, format.height);
    const GLuint texture = bench::makeUyvyTexture(format.width, format.height);
    const GLuint program = bench::useFloorConversion(abgrOrder, format.height);
    for (int i = 0; i < kWarmUpFrames + kMeasuredFrames; ++i) {
        timeFrame(times, i >= kWarmUpFrames, [&] {
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, format.width / 2, format.height,
                            abgrOrder ? GL_ABGR_EXT : GL_RGBA, GL_UNSIGNED_BYTE,
                            signal[static_cast<std::size_t>(i) % signal.size()].data());
            bench::drawWholeViewport();
            glfwSwapBuffers(window);
            glfwPollEvents();
        });
    }
    glDeleteProgram(program);
    glDeleteTextures(1, &texture);
    glfwDestroyWindow(window);
}

// One round of Lumo's presenter, every pass at its start-up default (off). gpuPasses receives
// the GPU time of each of its passes (the pass timer's summary).
void runChain(const decklink::SignalFormat& format,
              const std::vector<std::vector<std::uint8_t>>& signal, Times& times,
              std::string& gpuPasses) {
    decklink::DriverConfig config;
    decklink::DeviceOptions options;
    options.manualDelivery = true;
    config.devices.push_back(options);
    decklink::installDriverForTests(config);
    {
        DeckLinkCapture capture(format.mode, true);
        GLPresenter presenter(&capture, format.width, format.height, 60);
        for (int i = 0; i < kWarmUpFrames + kMeasuredFrames; ++i) {
            presenter.onFrame(signal[static_cast<std::size_t>(i) % signal.size()].data());
            timeFrame(times, i >= kWarmUpFrames, [&] { presenter.step(); });
        }
        gpuPasses = presenter.passTimer() != nullptr ? presenter.passTimer()->summary() : "";
    }
    decklink::removeDriverForTests();
}

} // namespace

int main() {
    if (std::getenv("DISPLAY") == nullptr) {
        std::fprintf(stderr, "chain_floor_bench needs an X display\n");
        return 1;
    }
    if (!std::filesystem::exists("shaders/uyvy_to_rgb_smooth.glsl")) {
        std::fprintf(stderr, "run chain_floor_bench in build/bin (it needs shaders/)\n");
        return 1;
    }
    if (std::freopen("/dev/null", "w", stdout) == nullptr) { // the presenter's log lines
        return 1;
    }
    std::fprintf(stderr, "median ms per frame, wall / CPU\n");
    std::fprintf(stderr, "%-6s %14s %14s %14s %12s %12s\n", "frame", "floor RGBA", "floor ABGR",
                 "chain", "chain/RGBA", "chain/ABGR");
    for (decklink::BMDDisplayMode mode :
         {decklink::bmdModeHD720p60, decklink::bmdModeHD1080p6000}) {
        const decklink::SignalFormat& format = *decklink::findSignalFormat(mode);
        const std::vector<std::vector<std::uint8_t>> signal = frames(format, 8);
        Times rgba;
        Times abgr;
        Times chain;
        std::string gpuPasses;
        for (int round = 0; round < kRounds; ++round) {
            if (!window::initialize()) {
                std::fprintf(stderr, "GLFW cannot start\n");
                return 1;
            }
            runFloor(format, signal, false, rgba);
            runFloor(format, signal, true, abgr);
            window::terminate();
            runChain(format, signal, chain, gpuPasses);
        }
        const double wall[3] = {median(rgba.wall), median(abgr.wall), median(chain.wall)};
        const double cpu[3] = {median(rgba.cpu), median(abgr.cpu), median(chain.cpu)};
        std::fprintf(
            stderr, "%4dp  %6.2f / %5.2f %6.2f / %5.2f %6.2f / %5.2f %5.2fx/%5.2fx %5.2fx/%5.2fx\n",
            format.height, wall[0], cpu[0], wall[1], cpu[1], wall[2], cpu[2], wall[2] / wall[0],
            cpu[2] / cpu[0], wall[2] / wall[1], cpu[2] / cpu[1]);
        std::fprintf(stderr, "       chain's GPU time per pass (last round): %s\n",
                     gpuPasses.c_str());
    }
    return 0;
}
