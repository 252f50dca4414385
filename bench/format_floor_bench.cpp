// The chain against its floor for every layout a frame may arrive in (UYVY, YUYV, NV12, P010,
// planar 4:2:2 and 4:2:0). The floor of a layout is the least a viewer can do per frame on this
// GL: upload its planes as they are (one texture per plane, the driver's plain order), convert
// them in one pass straight into the window with a minimal shader (BT.709 limited range, each
// pair's chroma repeated for both pixels, texels sampled at the quad's texture coordinate, which
// llvmpipe does fastest), swap. Beside it: the same single pass with the presenter's own
// conversion program for the layout ("floor Lumo": its chroma between the two pixels of a pair,
// its colour code in uniforms), and Lumo's presenter with every pass off (no anti-aliasing, no
// filter, bilinear scaling) on the same frames, handed over plane by plane as the capture
// source hands them, in a window of the frame's size, at 1080p and 2160p.
//
// A frame is timed from the upload to the end of the swap, with glFinish after it; for the
// presenter that is one step (upload, chain, console, swap, event poll), its copy into the
// hand-over buffer made before the clock starts, as the capture thread makes it in the program.
// Wall and CPU time (llvmpipe's threads included) per frame; the programs take turns for
// kRounds rounds, each time the median over all measured frames, each ratio the median over the
// rounds of the ratio of the two programs' medians in that round.
//
// Run from build/bin (the presenter opens its shaders there) with DISPLAY set:
//   (cd build/bin && ../bench/format_floor_bench [--rounds N] [--formats uyvy,nv12,...])
// and on two cores: taskset -c 0,1 ../bench/format_floor_bench
#include "capture/DeckLinkCapture.h"
#include "platform/decklink/DeckLinkDriver.h"
#include "platform/decklink/PixelLayout.h"
#include "platform/decklink/testsignal/TestSignal.h"
#include "platform/window/Window.h"
#include "video/GLFragmentProgram.h"
#include "video/GLPassRunner.h"
#include "video/GLPresenter.h"
#include "video/GLQuad.h"
#include "video/UyvyConversion.h"

#include <GL/glew.h>
// GLEW first.
#include <GLFW/glfw3.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace lumo;
using namespace lumo::decklink;
using Clock = std::chrono::steady_clock;

constexpr int kWarmUpFrames = 20;
constexpr int kMeasuredFrames = 60;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

double cpuMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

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

double ratio(const Times& a, const Times& b, bool cpu) {
    const std::vector<double>& x = cpu ? a.roundCpu : a.roundWall;
    const std::vector<double>& y = cpu ? b.roundCpu : b.roundWall;
    std::vector<double> ratios;
    for (std::size_t i = 0; i < std::min(x.size(), y.size()); ++i) {
        ratios.push_back(y[i] > 0.0 ? x[i] / y[i] : 0.0);
    }
    return median(ratios);
}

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

struct Format {
    const char* name;
    BMDPixelFormat code;
};
constexpr Format kFormats[] = {{"uyvy", bmdFormat8BitYUV}, {"yuyv", bmdFormat8BitYUYV},
                               {"nv12", bmdFormatNV12},    {"p010", bmdFormatP010},
                               {"i422", bmdFormatI422},    {"i420", bmdFormatI420}};

// The test signal's UYVY frames repacked into `format`, tight (chroma of 4:2:0 from the even
// rows).
std::vector<std::vector<std::uint8_t>> frames(const SignalFormat& signal, BMDPixelFormat format,
                                              int count) {
    const TestSignalRenderer renderer(signal);
    const int w = signal.width;
    const int h = signal.height;
    std::vector<std::uint8_t> uyvy(renderer.frameBytes());
    std::vector<std::vector<std::uint8_t>> out(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        renderer.render(static_cast<std::uint64_t>(i), uyvy.data());
        std::vector<std::uint8_t>& frame = out[static_cast<std::size_t>(i)];
        frame.assign(tightFrameBytes(format, w, h), 0);
        const auto put = [&](int plane, std::size_t at, int code) {
            std::uint8_t* p = frame.data() + planeOffset(format, w, h, plane);
            if (format == bmdFormatP010) {
                const auto value = static_cast<std::uint16_t>(code << 8);
                std::memcpy(p + 2 * at, &value, 2);
            } else {
                p[at] = static_cast<std::uint8_t>(code);
            }
        };
        for (int r = 0; r < h; ++r) {
            for (int g = 0; g < w / 2; ++g) {
                const std::uint8_t* s = &uyvy[(static_cast<std::size_t>(r) * w + 2 * g) * 2];
                const std::size_t pair = static_cast<std::size_t>(r) * (w / 2) + g;
                if (format == bmdFormat8BitYUV) {
                    std::memcpy(&frame[pair * 4], s, 4);
                } else if (format == bmdFormat8BitYUYV) {
                    const std::uint8_t yuyv[4] = {s[1], s[0], s[3], s[2]};
                    std::memcpy(&frame[pair * 4], yuyv, 4);
                } else {
                    put(0, static_cast<std::size_t>(r) * w + 2 * g, s[1]);
                    put(0, static_cast<std::size_t>(r) * w + 2 * g + 1, s[3]);
                    const bool halfRows = format != bmdFormatI422;
                    if (halfRows && r % 2 != 0) {
                        continue;
                    }
                    const std::size_t chromaPair =
                        static_cast<std::size_t>(halfRows ? r / 2 : r) * (w / 2) + g;
                    if (format == bmdFormatNV12 || format == bmdFormatP010) {
                        put(1, chromaPair * 2, s[0]);
                        put(1, chromaPair * 2 + 1, s[2]);
                    } else {
                        put(1, chromaPair, s[0]);
                        put(2, chromaPair, s[2]);
                    }
                }
            }
        }
    }
    return out;
}

std::string shaderHeader(int width, int height) {
    return "#version 410 compatibility \n#define FRAME_WIDTH " + std::to_string(width) +
           " \n#define FRAME_HEIGHT " + std::to_string(height) + " \n";
}

// The floor's shader for a layout: sampled texels, the pair's chroma for both pixels.
std::string floorShader(BMDPixelFormat format) {
    std::string fetch;
    if (format == bmdFormat8BitYUV || format == bmdFormat8BitYUYV) {
        fetch = format == bmdFormat8BitYUV
                    ? "vec4 t = texture2D(plane0, at); float y = odd ? t.a : t.g; vec2 c = t.rb;\n"
                    : "vec4 t = texture2D(plane0, at); float y = odd ? t.b : t.r; vec2 c = t.ga;\n";
    } else if (format == bmdFormatNV12 || format == bmdFormatP010) {
        fetch = "float y = texture2D(plane0, at).r; vec2 c = texture2D(plane1, at).rg;\n";
    } else {
        fetch = "float y = texture2D(plane0, at).r;\n"
                "vec2 c = vec2(texture2D(plane1, at).r, texture2D(plane2, at).r);\n";
    }
    return "#version 410 compatibility\n"
           "uniform sampler2D plane0;\nuniform sampler2D plane1;\nuniform sampler2D plane2;\n"
           "void main() {\n"
           "    vec2 at = vec2(gl_TexCoord[0].x, 1.0 - gl_TexCoord[0].y);\n"
           "    bool odd = (int(gl_FragCoord.x) & 1) == 1;\n"
           "    " +
           fetch +
           "    y = (y - 16.0 / 255.0) * (255.0 / 219.0);\n"
           "    c = (c - 128.0 / 255.0) * (255.0 / 224.0);\n"
           "    gl_FragColor = vec4(clamp(vec3(y + 1.5748 * c.y,\n"
           "                                   y - 0.187324 * c.x - 0.468124 * c.y,\n"
           "                                   y + 1.8556 * c.x), 0.0, 1.0), 1.0);\n"
           "}\n";
}

GLuint compileFloor(BMDPixelFormat format) {
    const std::string source = floorShader(format);
    const GLuint shader = glCreateShader(GL_FRAGMENT_SHADER);
    const char* text = source.c_str();
    glShaderSource(shader, 1, &text, nullptr);
    glCompileShader(shader);
    GLint ok = 0;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (ok == 0) {
        char log[4096];
        glGetShaderInfoLog(shader, sizeof log, nullptr, log);
        std::fprintf(stderr, "floor shader: %s\n", log);
        std::exit(1);
    }
    const GLuint program = glCreateProgram();
    glAttachShader(program, shader);
    glLinkProgram(program);
    glUseProgram(program);
    for (int p = 0; p < 3; ++p) {
        const std::string name = "plane" + std::to_string(p);
        glUniform1i(glGetUniformLocation(program, name.c_str()), p);
    }
    glDeleteShader(shader);
    return program;
}

GLFWwindow* openWindow(int width, int height) {
    glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
    GLFWwindow* window = glfwCreateWindow(width, height, "format floor", nullptr, nullptr);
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

// One round of the floor (lumoProgram false) or of the presenter's conversion in one pass.
// Both upload through the conversion's textures, made as the layout needs them.
void runFloor(const SignalFormat& signal, BMDPixelFormat format,
              const std::vector<std::vector<std::uint8_t>>& pictures, bool lumoProgram,
              Times& times) {
    GLFWwindow* window = openWindow(signal.width, signal.height);
    {
        GLPassRunner passes(nullptr);
        UyvyConversion conversion(passes, signal.width, signal.height,
                                  shaderHeader(signal.width, signal.height));
        conversion.setLayout({format, {}});
        const GLuint floor = lumoProgram ? 0 : compileFloor(format);
        glUseProgram(0);
        for (int i = 0; i < kWarmUpFrames + kMeasuredFrames; ++i) {
            timeFrame(times, i >= kWarmUpFrames, [&] {
                conversion.upload(pictures[static_cast<std::size_t>(i) % pictures.size()].data());
                if (lumoProgram) {
                    conversion.drawIntoWindow(false, {0, 0, signal.width, signal.height});
                } else {
                    for (int p = 0; p < 3; ++p) {
                        glActiveTextureARB(GL_TEXTURE0 + static_cast<GLenum>(p));
                        glBindTexture(GL_TEXTURE_2D, conversion.planeTexture(p));
                    }
                    glActiveTextureARB(GL_TEXTURE0);
                    glUseProgram(floor);
                    drawFullScreenQuad();
                    glUseProgram(0);
                }
                glfwSwapBuffers(window);
                glfwPollEvents();
            });
        }
        if (floor != 0) {
            glDeleteProgram(floor);
        }
    }
    glfwDestroyWindow(window);
    times.endRound();
}

void runChain(const SignalFormat& signal, BMDPixelFormat format,
              const std::vector<std::vector<std::uint8_t>>& pictures, Times& times) {
    DriverConfig config;
    DeviceOptions options;
    options.manualDelivery = true;
    config.devices.push_back(options);
    installDriverForTests(config);
    {
        DeckLinkCapture capture(signal.mode, true);
        GLPresenter presenter(&capture, signal.width, signal.height, 60);
        for (int i = 0; i < kWarmUpFrames + kMeasuredFrames; ++i) {
            const std::vector<std::uint8_t>& picture =
                pictures[static_cast<std::size_t>(i) % pictures.size()];
            FramePlanes planes;
            planes.format = format;
            for (int p = 0; p < planeCount(format); ++p) {
                planes.planes[p] =
                    picture.data() + planeOffset(format, signal.width, signal.height, p);
                planes.rowBytes[p] = static_cast<long>(planeRowBytes(format, signal.width, p));
            }
            presenter.onFrame(planes);
            timeFrame(times, i >= kWarmUpFrames, [&] { presenter.step(); });
        }
    }
    removeDriverForTests();
    times.endRound();
}

} // namespace

int main(int argc, char** argv) {
    if (std::getenv("DISPLAY") == nullptr) {
        std::fprintf(stderr, "format_floor_bench needs an X display\n");
        return 1;
    }
    if (!std::filesystem::exists("shaders/uyvy_to_rgb_smooth.glsl")) {
        std::fprintf(stderr, "run format_floor_bench in build/bin (it needs shaders/)\n");
        return 1;
    }
    int rounds = 5;
    std::string only;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--rounds") {
            rounds = std::clamp(std::atoi(argv[i + 1]), 1, 50);
        } else if (option == "--formats") {
            only = std::string(",") + argv[i + 1] + ",";
        } else {
            std::fprintf(stderr, "unknown option %s\n", option.c_str());
            return 1;
        }
    }
    if (std::freopen("/dev/null", "w", stdout) == nullptr) { // the presenter's log lines
        return 1;
    }
    std::fprintf(stderr, "median ms per frame, wall / CPU; ratios wall / CPU\n");
    std::fprintf(stderr, "%-6s %-5s %14s %14s %14s %14s %14s\n", "frame", "fmt", "floor",
                 "floor Lumo", "chain", "chain/floor", "chain/Lumo");
    for (const BMDDisplayMode mode : {bmdModeHD1080p6000, bmdMode4K2160p60}) {
        const SignalFormat& signal = *findSignalFormat(mode);
        for (const Format& format : kFormats) {
            if (!only.empty() &&
                only.find(std::string(",") + format.name + ",") == std::string::npos) {
                continue;
            }
            const std::vector<std::vector<std::uint8_t>> pictures = frames(signal, format.code, 4);
            Times floor;
            Times lumo;
            Times chain;
            for (int round = 0; round < rounds; ++round) {
                if (!window::initialize()) {
                    std::fprintf(stderr, "GLFW cannot start\n");
                    return 1;
                }
                runFloor(signal, format.code, pictures, false, floor);
                runFloor(signal, format.code, pictures, true, lumo);
                window::terminate();
                runChain(signal, format.code, pictures, chain);
            }
            std::fprintf(stderr,
                         "%4dp  %-5s %6.2f / %5.2f %6.2f / %5.2f %6.2f / %5.2f %5.2fx/%5.2fx "
                         "%5.2fx/%5.2fx\n",
                         signal.height, format.name, median(floor.wall), median(floor.cpu),
                         median(lumo.wall), median(lumo.cpu), median(chain.wall), median(chain.cpu),
                         ratio(chain, floor, false), ratio(chain, floor, true),
                         ratio(chain, lumo, false), ratio(chain, lumo, true));
        }
    }
    return 0;
}
