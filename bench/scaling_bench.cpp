// Cost of the four scaling filters and of the four image-processing filter combinations for a
// 720p and a 1080p frame, drawn into a 1920 x 1080 window (magnified 1.5 times, or at 1:1), as
// ratios to bilinear scaling and to the plain copy of a frame (one fixed-function pass into a
// frame target, as the chain makes where no filter runs). Each iteration ends with glFinish,
// so the times are those of the GPU work (llvmpipe's threads where there is no GPU). Needs an
// X display (the test Xvfb will do) and the shaders in the working directory.
#include "video/GLPassRunner.h"
#include "video/GLRenderTexture.h"
#include "video/IPManager.h"
#include "video/ScalingManager.h"

#include <GL/glew.h>
// GLEW first.
#include <GLFW/glfw3.h>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace lumo;

constexpr int kWindowWidth = 1920;
constexpr int kWindowHeight = 1080;

struct Resolution {
    const char* name;
    int width;
    int height;
};
constexpr Resolution kResolutions[] = {{"720p", 1280, 720}, {"1080p", 1920, 1080}};

struct Combination {
    const char* name;
    int filters;
};
constexpr Combination kCombinations[] = {
    {"None", 0},
    {"Local Contrast", IPManager::FilterLocalContrast},
    {"Gamma", IPManager::FilterGamma},
    {"Local Contrast + Gamma", IPManager::FilterLocalContrast | IPManager::FilterGamma},
};

// The chain's pieces for one frame size, with frame targets A and B holding a noisy picture.
struct Chain {
    explicit Chain(const Resolution& resolution) {
        const std::string header = "#version 410 compatibility \n#define FRAME_WIDTH " +
                                   std::to_string(resolution.width) + " \n#define FRAME_HEIGHT " +
                                   std::to_string(resolution.height) + " \n";
        scaling =
            std::make_unique<ScalingManager>(passes, resolution.width, resolution.height, header);
        imageProcessing =
            std::make_unique<IPManager>(passes, resolution.width, resolution.height, header);
        std::vector<unsigned char> noise(static_cast<std::size_t>(resolution.width) *
                                         static_cast<std::size_t>(resolution.height) * 4);
        std::uint32_t seed = 1;
        for (unsigned char& byte : noise) {
            seed = seed * 1664525u + 1013904223u;
            byte = static_cast<unsigned char>(seed >> 24);
        }
        for (std::unique_ptr<GLRenderTexture>* target : {&a, &b}) {
            *target = std::make_unique<GLRenderTexture>(resolution.width, resolution.height,
                                                        GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE);
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, resolution.width, resolution.height, GL_RGBA,
                            GL_UNSIGNED_BYTE, noise.data());
        }
    }

    GLPassRunner passes{nullptr};
    std::unique_ptr<ScalingManager> scaling;
    std::unique_ptr<IPManager> imageProcessing;
    std::unique_ptr<GLRenderTexture> a;
    std::unique_ptr<GLRenderTexture> b;
};

// CPU time of the whole process, llvmpipe's rendering threads included: on a shared machine
// a steadier measure of the work than the time on the clock.
double processCpuMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) * 1e-6;
}

void intoWindow() {
    glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);
    glViewport(0, 0, kWindowWidth, kWindowHeight);
}

struct Times {
    double realMs = 0.0;
    double cpuMs = 0.0; // the process's, all threads
};

// Every benchmark's name, as registered, to its median times per iteration.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.aggregate_name == "median") {
                medians[run.run_name.function_name] = {run.GetAdjustedRealTime(),
                                                       run.counters.at("cpu_ms").value};
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, Times> medians;
};

template <class Work>
void registerCase(const std::string& name, Work work) {
    benchmark::RegisterBenchmark(name.c_str(),
                                 [work](benchmark::State& state) {
                                     const double cpuBefore = processCpuMilliseconds();
                                     for (auto _ : state) {
                                         work();
                                         glFinish();
                                     }
                                     state.counters["cpu_ms"] =
                                         benchmark::Counter(processCpuMilliseconds() - cpuBefore,
                                                            benchmark::Counter::kAvgIterations);
                                 })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(0.5)
        ->Repetitions(3)
        ->ReportAggregatesOnly(true);
}

// Per resolution, each case's median time per frame and its ratios to bilinear scaling and to
// the plain copy, by the clock and by the process's CPU time.
void printRatios(const std::map<std::string, Times>& medians) {
    std::fprintf(stderr,
                 "\nMedian per frame into a %d x %d window, as ratios to bilinear scaling "
                 "and to the plain copy of the frame\n",
                 kWindowWidth, kWindowHeight);
    for (const Resolution& resolution : kResolutions) {
        const std::string suffix = std::string("/") + resolution.name;
        const auto at = [&](const std::string& name) {
            const auto found = medians.find(name + suffix);
            return found == medians.end() ? Times{} : found->second;
        };
        const Times bilinear = at("scale/Bilinear");
        const Times copy = at("copy");
        if (bilinear.realMs <= 0.0 || copy.realMs <= 0.0 || bilinear.cpuMs <= 0.0 ||
            copy.cpuMs <= 0.0) {
            continue;
        }
        std::fprintf(stderr,
                     "%-5s frame %4d x %4d                   real ms  /bilin   /copy   cpu ms  "
                     "/bilin   /copy\n",
                     resolution.name, resolution.width, resolution.height);
        const auto line = [&](const std::string& label, Times t) {
            std::fprintf(stderr, "  %-40s %7.2f %7.2f %7.2f  %7.2f %7.2f %7.2f\n", label.c_str(),
                         t.realMs, t.realMs / bilinear.realMs, t.realMs / copy.realMs, t.cpuMs,
                         t.cpuMs / bilinear.cpuMs, t.cpuMs / copy.cpuMs);
        };
        line("plain copy", copy);
        for (const char* mode : ScalingManager::kModeNames) {
            line(std::string("scaling: ") + mode, at(std::string("scale/") + mode));
        }
        for (const Combination& combination : kCombinations) {
            line(std::string("image processing: ") + combination.name,
                 at(std::string("image processing/") + combination.name));
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    if (std::getenv("DISPLAY") == nullptr) {
        std::fprintf(stderr, "scaling_bench needs an X display\n");
        return 1;
    }
    if (!std::filesystem::exists("shaders/scale_lanczos_static.glsl")) {
        std::fprintf(stderr, "run scaling_bench in build/bin (it needs shaders/)\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (glfwInit() != GLFW_TRUE) {
        std::fprintf(stderr, "scaling_bench cannot reach the display\n");
        return 1;
    }
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    GLFWwindow* window =
        glfwCreateWindow(kWindowWidth, kWindowHeight, "scaling bench", nullptr, nullptr);
    if (window == nullptr) {
        std::fprintf(stderr, "scaling_bench cannot open its window\n");
        glfwTerminate();
        return 1;
    }
    glfwMakeContextCurrent(window);
    glewInit();
    // The state the presenter sets up, which the fixed-function copies rely on.
    glDisable(GL_LIGHTING);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_CULL_FACE);
    glDisable(GL_SCISSOR_TEST);
    glEnable(GL_TEXTURE_2D);

    {
        std::vector<std::unique_ptr<Chain>> chains;
        for (const Resolution& resolution : kResolutions) {
            Chain& chain = *chains.emplace_back(std::make_unique<Chain>(resolution));
            const std::string suffix = std::string("/") + resolution.name;
            registerCase("copy" + suffix, [&chain] {
                chain.passes.run("copy", *chain.b, nullptr, {chain.a->texture()});
            });
            for (int mode = 0; mode < ScalingManager::kModeCount; ++mode) {
                registerCase(std::string("scale/") +
                                 ScalingManager::kModeNames[static_cast<std::size_t>(mode)] +
                                 suffix,
                             [&chain, mode] {
                                 chain.scaling->setMode(mode);
                                 intoWindow();
                                 chain.scaling->apply(*chain.a);
                             });
            }
            for (const Combination& combination : kCombinations) {
                registerCase(std::string("image processing/") + combination.name + suffix,
                             [&chain, combination] {
                                 IPManager& ip = *chain.imageProcessing;
                                 for (const int bit :
                                      {IPManager::FilterLocalContrast, IPManager::FilterGamma}) {
                                     if ((ip.filters() & bit) != (combination.filters & bit)) {
                                         ip.toggleFilter(bit);
                                     }
                                 }
                                 ip.apply(*chain.b, *chain.a);
                             });
            }
        }
        RatioReporter reporter;
        reporter.SetOutputStream(&std::cerr);
        reporter.SetErrorStream(&std::cerr);
        benchmark::RunSpecifiedBenchmarks(&reporter);
        printRatios(reporter.medians);
    } // the chains go while the context lives
    benchmark::Shutdown();
    glfwDestroyWindow(window);
    glfwTerminate();
    return 0;
}
