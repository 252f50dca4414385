// The chain against its floor. The floor is the least a viewer can do per frame on this GL:
// upload the frame's UYVY bytes, convert them in one pass straight into the window, swap. It is
// measured with the upload in GL_ABGR_EXT (the order that puts U Y0 V Y1 into alpha, blue,
// green, red) and in GL_RGBA (the driver's plain order), the latter with the texel fetched at
// an integer position and sampled at the quad's texture coordinate, next to Lumo's presenter
// with every pass off (no anti-aliasing, no filter, bilinear scaling) on the same frames, in
// one run, at 720p and 1080p, in a window of the frame's size. These floors repeat each pair's
// chroma for both pixels. A last floor runs the presenter's own conversion shader (GL_RGBA
// upload, its chroma between the two pixels of a group) in the same single pass: what is left
// between it and the chain is the presenter's own work per frame.
//
// Then, for a window of another size than the frame, the two ways to draw a frame scaled
// bilinearly or by nearest neighbour: the conversion straight into the window (one converted
// pixel per window pixel, four blended for bilinear) against converting into a frame target
// and drawing that through the scaling's mode (the fixed-function draw), each with upload and
// swap. The presenter draws nearest neighbour straight into the window at every size, bilinear
// up to the frame's pixel count.
//
// A frame is timed from the upload to the end of the swap, with glFinish after the swap so
// that the GPU's work counts wherever the driver does it; for the presenter that is one step
// (upload, chain, console, swap, event poll). The frame's copy into the presenter's hand-over
// buffer, which the capture thread makes in the program, is made before the clock starts.
// Two figures per frame: the wall time, and the process's CPU time (llvmpipe's threads
// included), the steadier one on a busy machine. The programs take turns for kRounds rounds so
// that a change in the machine's load reaches all of them alike; each time is the median over
// all measured frames of all rounds, and each ratio the median over the rounds of the ratio of
// the two programs' medians in that round (neighbours in time, so that a load that comes and
// goes during the run moves both sides of a ratio).
//
// Run from build/bin (the presenter opens its shaders there) with DISPLAY set:
//   (cd build/bin && ../bench/chain_floor_bench)
// Pin it to two cores to see the small machine: taskset -c 0,1 ../bench/chain_floor_bench
#include "FloorConversion.h"
#include "capture/DeckLinkCapture.h"
#include "platform/decklink/DeckLinkDriver.h"
#include "platform/decklink/testsignal/TestSignal.h"
#include "platform/window/Window.h"
#include "video/GLFragmentProgram.h"
#include "video/GLPassRunner.h"
#include "video/GLPassTimer.h"
#include "video/GLPresenter.h"
#include "video/GLQuad.h"
#include "video/GLRenderTexture.h"
#include "video/ScalingManager.h"
#include "video/UyvyConversion.h"

#include <GL/glew.h>
// GLEW first.
#include <GLFW/glfw3.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace lumo;
using Clock = std::chrono::steady_clock;

constexpr int kWarmUpFrames = 30;
constexpr int kMeasuredFrames = 80;
constexpr int kRounds = 9;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

double cpuMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Wall and CPU milliseconds of each measured frame of one program, and their medians in each
// round.
struct Times {
    std::vector<double> wall;
    std::vector<double> cpu;
    std::vector<double> roundWall;
    std::vector<double> roundCpu;
    std::size_t roundStart = 0;

    void endRound() {
        const auto from = static_cast<std::ptrdiff_t>(roundStart);
        roundWall.push_back(median({wall.begin() + from, wall.end()}));
        roundCpu.push_back(median({cpu.begin() + from, cpu.end()}));
        roundStart = wall.size();
    }
};

// The median over the rounds of a's time over b's (wall or CPU).
double ratio(const Times& a, const Times& b, bool cpu) {
    const std::vector<double>& x = cpu ? a.roundCpu : a.roundWall;
    const std::vector<double>& y = cpu ? b.roundCpu : b.roundWall;
    std::vector<double> ratios;
    for (std::size_t i = 0; i < std::min(x.size(), y.size()); ++i) {
        ratios.push_back(y[i] > 0.0 ? x[i] / y[i] : 0.0);
    }
    return median(ratios);
}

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

std::string shaderHeader(int width, int height) {
    return "#version 410 compatibility \n#define FRAME_WIDTH " + std::to_string(width) +
           " \n#define FRAME_HEIGHT " + std::to_string(height) + " \n";
}

enum class Floor { rgba, rgbaSampled, abgr, lumoShader };

// A GLFW window of the size given, current, VSync off, with the state the presenter's passes
// rely on. Ends the process when there is none.
GLFWwindow* openWindow(int width, int height) {
    glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
    GLFWwindow* window = glfwCreateWindow(width, height, "chain floor", nullptr, nullptr);
    if (window == nullptr) {
        std::fprintf(stderr, "cannot open a window\n");
        std::exit(1);
    }
    glfwMakeContextCurrent(window);
    glewInit();
    glfwSwapInterval(0);
    glDisable(GL_LIGHTING);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_CULL_FACE);
    glEnable(GL_TEXTURE_2D);
    glViewport(0, 0, width, height);
    return window;
}

// One round of the floor with the given upload order (or the presenter's shader).
void runFloor(const decklink::SignalFormat& format,
              const std::vector<std::vector<std::uint8_t>>& signal, Floor floor, Times& times) {
    const bool abgrOrder = floor == Floor::abgr;
    GLFWwindow* window = openWindow(format.width, format.height);
    const GLuint texture = bench::makeUyvyTexture(format.width, format.height);
    GLuint program = 0;
    std::optional<GLFragmentProgram> lumoShader;
    if (floor == Floor::lumoShader) {
        lumoShader.emplace("shaders/uyvy_to_rgb_smooth.glsl",
                           shaderHeader(format.width, format.height));
        glUseProgramObjectARB(lumoShader->programObject());
    } else {
        program = bench::useFloorConversion(
            abgrOrder,
            floor == Floor::rgbaSampled ? bench::FloorFetch::sampled : bench::FloorFetch::fetched,
            format.height);
    }
    for (int i = 0; i < kWarmUpFrames + kMeasuredFrames; ++i) {
        timeFrame(times, i >= kWarmUpFrames, [&] {
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, format.width / 2, format.height,
                            abgrOrder ? GL_ABGR_EXT : GL_RGBA, GL_UNSIGNED_BYTE,
                            signal[static_cast<std::size_t>(i) % signal.size()].data());
            drawFullScreenQuad();
            glfwSwapBuffers(window);
            glfwPollEvents();
        });
    }
    glUseProgramObjectARB(0);
    if (program != 0) {
        glDeleteProgram(program);
    }
    lumoShader.reset();
    glDeleteTextures(1, &texture);
    glfwDestroyWindow(window);
    times.endRound();
}

// One round of the bilinear (or nearest) scaling of a frame into a window of windowWidth x
// windowHeight: straight from the UYVY texture (direct) or through a converted frame target.
void runScaled(const decklink::SignalFormat& format,
               const std::vector<std::vector<std::uint8_t>>& signal, int windowWidth,
               int windowHeight, bool nearest, bool direct, Times& times) {
    GLFWwindow* window = openWindow(windowWidth, windowHeight);
    {
        GLPassRunner passes(nullptr);
        const std::string header = shaderHeader(format.width, format.height);
        UyvyConversion conversion(passes, format.width, format.height, header);
        ScalingManager scaling(passes, format.width, format.height, header);
        GLRenderTexture target(format.width, format.height, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE);
        scaling.setMode(nearest ? 1 : 0);
        glViewport(0, 0, windowWidth, windowHeight);
        for (int i = 0; i < kWarmUpFrames + kMeasuredFrames; ++i) {
            timeFrame(times, i >= kWarmUpFrames, [&] {
                conversion.upload(signal[static_cast<std::size_t>(i) % signal.size()].data());
                if (direct) {
                    conversion.drawIntoWindow(nearest, {0, 0, windowWidth, windowHeight});
                } else {
                    conversion.convertInto(target);
                    scaling.apply(target);
                }
                glfwSwapBuffers(window);
                glfwPollEvents();
            });
        }
    }
    glfwDestroyWindow(window);
    times.endRound();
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
    times.endRound();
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
    std::fprintf(stderr, "%-6s %14s %14s %14s %14s %14s %12s %12s %12s\n", "frame", "floor RGBA",
                 "floor sampled", "floor ABGR", "floor Lumo", "chain", "chain/RGBA",
                 "chain/sampled", "chain/ABGR");
    for (decklink::BMDDisplayMode mode :
         {decklink::bmdModeHD720p60, decklink::bmdModeHD1080p6000}) {
        const decklink::SignalFormat& format = *decklink::findSignalFormat(mode);
        const std::vector<std::vector<std::uint8_t>> signal = frames(format, 8);
        Times rgba;
        Times sampled;
        Times abgr;
        Times lumo;
        Times chain;
        std::string gpuPasses;
        for (int round = 0; round < kRounds; ++round) {
            if (!window::initialize()) {
                std::fprintf(stderr, "GLFW cannot start\n");
                return 1;
            }
            runFloor(format, signal, Floor::rgba, rgba);
            runFloor(format, signal, Floor::rgbaSampled, sampled);
            runFloor(format, signal, Floor::abgr, abgr);
            runFloor(format, signal, Floor::lumoShader, lumo);
            window::terminate();
            runChain(format, signal, chain, gpuPasses);
        }
        std::fprintf(stderr,
                     "%4dp  %6.2f / %5.2f %6.2f / %5.2f %6.2f / %5.2f %6.2f / %5.2f %6.2f / %5.2f "
                     "%5.2fx/%5.2fx %5.2fx/%5.2fx %5.2fx/%5.2fx\n",
                     format.height, median(rgba.wall), median(rgba.cpu), median(sampled.wall),
                     median(sampled.cpu), median(abgr.wall), median(abgr.cpu), median(lumo.wall),
                     median(lumo.cpu), median(chain.wall), median(chain.cpu),
                     ratio(chain, rgba, false), ratio(chain, rgba, true),
                     ratio(chain, sampled, false), ratio(chain, sampled, true),
                     ratio(chain, abgr, false), ratio(chain, abgr, true));
        std::fprintf(stderr, "       chain's GPU time per pass (last round): %s\n",
                     gpuPasses.c_str());
    }

    std::fprintf(stderr, "\nscaling, median ms per frame, wall / CPU\n");
    std::fprintf(stderr, "%-18s %-8s %14s %14s %14s\n", "frame -> window", "filter", "direct",
                 "via target", "direct/target");
    struct Scaled {
        decklink::BMDDisplayMode mode;
        int windowWidth;
        int windowHeight;
    };
    for (const Scaled& scaled : {Scaled{decklink::bmdModeHD1080p6000, 1280, 720},
                                 Scaled{decklink::bmdModeHD720p60, 1920, 1080}}) {
        const decklink::SignalFormat& format = *decklink::findSignalFormat(scaled.mode);
        const std::vector<std::vector<std::uint8_t>> signal = frames(format, 8);
        if (!window::initialize()) {
            std::fprintf(stderr, "GLFW cannot start\n");
            return 1;
        }
        for (const bool nearest : {false, true}) {
            Times direct;
            Times viaTarget;
            for (int round = 0; round < kRounds; ++round) {
                runScaled(format, signal, scaled.windowWidth, scaled.windowHeight, nearest, true,
                          direct);
                runScaled(format, signal, scaled.windowWidth, scaled.windowHeight, nearest, false,
                          viaTarget);
            }
            std::fprintf(stderr,
                         "%4dp -> %4dx%-4d  %-8s %6.2f / %5.2f %6.2f / %5.2f %6.2fx/%5.2fx\n",
                         format.height, scaled.windowWidth, scaled.windowHeight,
                         nearest ? "nearest" : "bilinear", median(direct.wall), median(direct.cpu),
                         median(viaTarget.wall), median(viaTarget.cpu),
                         ratio(direct, viaTarget, false), ratio(direct, viaTarget, true));
        }
        window::terminate();
    }
    return 0;
}
