// The chain against its floor. The floor is the least a viewer can do per frame on this GL:
// upload the frame's UYVY bytes, convert them in one pass straight into the window, swap. It is
// measured with the upload in GL_ABGR_EXT (the order that puts U Y0 V Y1 into alpha, blue,
// green, red) and in GL_RGBA (the driver's plain order), next to Lumo's presenter with every
// pass off (no anti-aliasing, no filter, bilinear scaling) on the same frames, in one run, at
// 720p and 1080p, in a window of the frame's size. Each figure is the median wall time of one
// frame from the upload to the end of the swap, with glFinish after the swap so that the GPU's
// work counts wherever the driver does it.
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
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace lumo;
using Clock = std::chrono::steady_clock;

constexpr int kWarmUpFrames = 30;
constexpr int kMeasuredFrames = 300;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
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

// Median milliseconds per frame of the floor with the given upload order.
double floorMilliseconds(const decklink::SignalFormat& format,
                         const std::vector<std::vector<std::uint8_t>>& signal, bool abgrOrder) {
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

    std::vector<double> times;
    for (int i = 0; i < kWarmUpFrames + kMeasuredFrames; ++i) {
        const auto start = Clock::now();
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, format.width / 2, format.height,
                        abgrOrder ? GL_ABGR_EXT : GL_RGBA, GL_UNSIGNED_BYTE,
                        signal[static_cast<std::size_t>(i) % signal.size()].data());
        bench::drawWholeViewport();
        glfwSwapBuffers(window);
        glFinish();
        glfwPollEvents();
        if (i >= kWarmUpFrames) {
            times.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
    }
    glDeleteProgram(program);
    glDeleteTextures(1, &texture);
    glfwDestroyWindow(window);
    return median(times);
}

// Median milliseconds per frame of Lumo's presenter, every pass at its start-up default (off).
// gpuPasses receives the GPU time of each of its passes (the pass timer's summary).
double chainMilliseconds(const decklink::SignalFormat& format,
                         const std::vector<std::vector<std::uint8_t>>& signal,
                         std::string& gpuPasses) {
    decklink::DriverConfig config;
    decklink::DeviceOptions options;
    options.manualDelivery = true;
    config.devices.push_back(options);
    decklink::installDriverForTests(config);
    std::vector<double> times;
    {
        DeckLinkCapture capture(format.mode, true);
        GLPresenter presenter(&capture, format.width, format.height, 60);
        for (int i = 0; i < kWarmUpFrames + kMeasuredFrames; ++i) {
            const auto start = Clock::now();
            presenter.onFrame(signal[static_cast<std::size_t>(i) % signal.size()].data());
            presenter.step();
            glFinish();
            if (i >= kWarmUpFrames) {
                times.push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            }
        }
        gpuPasses = presenter.passTimer() != nullptr ? presenter.passTimer()->summary() : "";
    }
    decklink::removeDriverForTests();
    return median(times);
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
    std::fprintf(stderr, "%-7s %12s %12s %12s %10s %10s\n", "frame", "floor RGBA", "floor ABGR",
                 "chain", "chain/RGBA", "chain/ABGR");
    for (decklink::BMDDisplayMode mode :
         {decklink::bmdModeHD720p60, decklink::bmdModeHD1080p6000}) {
        const decklink::SignalFormat& format = *decklink::findSignalFormat(mode);
        const std::vector<std::vector<std::uint8_t>> signal = frames(format, 8);
        if (!window::initialize()) {
            std::fprintf(stderr, "GLFW cannot start\n");
            return 1;
        }
        const double rgba = floorMilliseconds(format, signal, false);
        const double abgr = floorMilliseconds(format, signal, true);
        window::terminate();
        std::string gpuPasses;
        const double chain = chainMilliseconds(format, signal, gpuPasses);
        std::fprintf(stderr, "%4dp   %9.2f ms %9.2f ms %9.2f ms %9.2fx %9.2fx\n", format.height,
                     rgba, abgr, chain, chain / rgba, chain / abgr);
        std::fprintf(stderr, "        chain's GPU time per pass: %s\n", gpuPasses.c_str());
    }
    return 0;
}
