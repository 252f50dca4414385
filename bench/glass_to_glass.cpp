// Glass to glass on this machine's display path, for Lumo and for other viewers, in one run.
//
// A sender of ours renders the test signal (whose picture carries its frame number in blocks)
// at 1080p 59.94 on the monotonic clock and writes each frame as raw UYVY in NUT into a FIFO,
// noting when the write returned. A viewer reads the FIFO and shows the pictures in a window. A
// grabber of ours reads the row of number blocks from the viewer's window through the X
// server's shared-memory images, as fast as it can, and notes when each frame number first
// becomes visible. The difference is the latency a user would see, up to the X server. It works
// on any window, so every viewer is measured the same way:
//
//   transport  our own reader: when each frame's packet is read from the FIFO (no display)
//   floor      our own one-pass viewer: read, upload, convert straight into the window, swap
//   floor-lumo the same one pass with Lumo's own conversion (its chroma interpolated): what is
//              left between it and Lumo is the media device, the capture and the presenter
//   lumo       Lumo through its media device (media:nut:FIFO live=1)
//   mpv-gpu    mpv --profile=low-latency --untimed --vo=gpu --gpu-sw
//   mpv-x11    mpv --profile=low-latency --untimed --vo=x11 (a path without GL)
//   ffplay     ffplay -fflags nobuffer -flags low_delay -framedrop
//
// With --card yuyv or --card mjpeg the source is an emulated V4L2 capture card instead
// (tests/v4l2card, preloaded into each viewer): a 1080p60 card sending YUYV or MJPEG, each
// frame's time the card's own timestamp; the viewers then read the card: Lumo through its
// V4L2 device (v4l2:NODE), ffplay and mpv through FFmpeg's V4L2 demuxer. The card makes its
// pictures on cores of its own where the machine has them, but its CPU time is the viewer
// process's, the same for every viewer.
//
// For each: latency p50 and p99, frames shown per second and CPU time per shown frame, and
// their ratios to Lumo's. Every viewer runs for a bounded time, on the local display only, and
// everything started is stopped again.
//
//   (cd build/bin && ../bench/glass_to_glass [--seconds N] [--rounds N] [--viewers a,b,...]
//                                            [--card yuyv|mjpeg])
//
// With --sound-offset 720p60|1080p60 it measures instead how far Lumo's sound lags its picture:
// Lumo runs on its own test signal with the sound through SDL's disk driver and the sound trace
// on (LUMO_SOUND_TRACE), pinned to --cores (default all; "0,1" for two), and the grabber notes
// when each flash frame (the first of each second) is first seen; the trace has when each
// burst, which carries the flash frame's sound, reaches the device. Prints the sound behind the
// picture (p50, p99) beside what the renderer's level predicts, and keeps the two files in --out
// (default a fresh directory under the temporary one) for trace_report --sound.
//
//   (cd build/bin && ../bench/glass_to_glass --sound-offset 720p60 [--seconds N]
//                                            [--cores 0,1] [--out DIR] [--buffer-ms N])
#include "FloorConversion.h"
#include "TraceReport.h"
#include "platform/decklink/testsignal/TestSignal.h"
#include "v4l2card/CardConfig.h"
#include "video/GLPassRunner.h"
#include "video/GLQuad.h"
#include "video/UyvyConversion.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}
#include <GL/glew.h>
// GLEW first.
#include <GLFW/glfw3.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using lumo::decklink::SignalFormat;

// The signal's format: 1080p 59.94, or Lumo's own test signal's mode with --sound-offset.
const SignalFormat* gFormat = lumo::decklink::findSignalFormat(lumo::decklink::bmdModeHD1080p5994);

// The emulated card the viewers read (--card), or empty for the FIFO's sender.
std::string gCard;

std::int64_t nowMicroseconds() {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
        .count();
}

// Times per frame number, written by one thread and read after it has stopped.
struct Stamps {
    explicit Stamps(std::size_t frames)
        : at(frames) {
        for (auto& t : at) {
            t.store(-1, std::memory_order_relaxed);
        }
    }
    void setOnce(std::uint32_t frame, std::int64_t t) {
        if (frame < at.size()) {
            std::int64_t unset = -1;
            at[frame].compare_exchange_strong(unset, t, std::memory_order_relaxed);
        }
    }
    std::vector<std::atomic<std::int64_t>> at;
};

// ---- The sender ---------------------------------------------------------------------------

// Writes the test signal as raw UYVY in NUT into the FIFO at the mode's rate until stopped.
// The FIFO is opened without blocking (retrying until the viewer has opened it, for at most
// 20 s), so a viewer that never starts cannot hang the run.
class Sender {
public:
    Sender(std::string fifo, std::size_t maxFrames)
        : fifo_(std::move(fifo))
        , sent_(maxFrames) {}

    void start() {
        thread_ = std::thread([this] { run(); });
    }
    void stop() {
        stop_.store(true);
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    const Stamps& sent() const { return sent_; }
    bool opened() const { return opened_.load(); }

private:
    void run() {
        int fd = -1;
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (!stop_.load() && Clock::now() < deadline) {
            fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0 || errno != ENXIO) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (fd < 0) {
            return;
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK); // writes may block
        ::signal(SIGPIPE, SIG_IGN);
        const std::string url = "pipe:" + std::to_string(fd);
        AVFormatContext* out = nullptr;
        avformat_alloc_output_context2(&out, nullptr, "nut", url.c_str());
        AVStream* stream = avformat_new_stream(out, nullptr);
        stream->time_base = AVRational{static_cast<int>(gFormat->rateDenominator),
                                       static_cast<int>(gFormat->rateNumerator)};
        stream->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
        stream->codecpar->codec_id = AV_CODEC_ID_RAWVIDEO;
        stream->codecpar->codec_tag = MKTAG('U', 'Y', 'V', 'Y');
        stream->codecpar->format = AV_PIX_FMT_UYVY422;
        stream->codecpar->width = gFormat->width;
        stream->codecpar->height = gFormat->height;
        out->flush_packets = 1;
        if (avio_open(&out->pb, url.c_str(), AVIO_FLAG_WRITE) < 0 ||
            avformat_write_header(out, nullptr) < 0) {
            avformat_free_context(out);
            ::close(fd);
            return;
        }
        opened_.store(true);
        const lumo::decklink::TestSignalRenderer renderer(*gFormat);
        std::vector<std::uint8_t> frame(renderer.frameBytes());
        AVPacket* packet = av_packet_alloc();
        const auto start = Clock::now();
        for (std::uint64_t k = 0; !stop_.load() && k < sent_.at.size(); ++k) {
            renderer.render(k, frame.data());
            std::this_thread::sleep_until(
                start +
                std::chrono::nanoseconds(lumo::decklink::frameStartNanoseconds(*gFormat, k)));
            av_new_packet(packet, static_cast<int>(frame.size()));
            std::memcpy(packet->data, frame.data(), frame.size());
            packet->pts = packet->dts = static_cast<std::int64_t>(k);
            packet->duration = 1;
            packet->stream_index = 0;
            packet->flags |= AV_PKT_FLAG_KEY;
            if (av_write_frame(out, packet) < 0) {
                break; // the viewer has gone
            }
            avio_flush(out->pb);
            sent_.setOnce(static_cast<std::uint32_t>(k), nowMicroseconds());
            av_packet_unref(packet);
        }
        av_packet_free(&packet);
        avio_closep(&out->pb);
        avformat_free_context(out);
        ::close(fd); // the pipe protocol leaves the descriptor it was given open
    }

    std::string fifo_;
    Stamps sent_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> opened_{false};
    std::thread thread_;
};

// ---- Reading the FIFO (the transport, and the floor viewer's input) ------------------------

class FifoReader {
public:
    explicit FifoReader(const std::string& fifo) {
        AVDictionary* options = nullptr;
        av_dict_set(&options, "fflags", "nobuffer", 0);
        av_dict_set(&options, "probesize", "32", 0);
        av_dict_set(&options, "analyzeduration", "0", 0);
        const AVInputFormat* nut = av_find_input_format("nut");
        if (avformat_open_input(&input_, fifo.c_str(), nut, &options) < 0) {
            input_ = nullptr;
        }
        av_dict_free(&options);
        packet_ = av_packet_alloc();
    }
    ~FifoReader() {
        av_packet_free(&packet_);
        if (input_ != nullptr) {
            avformat_close_input(&input_);
        }
    }
    bool ok() const { return input_ != nullptr; }
    // The next frame's packet (pts = frame number), or null at the end.
    const AVPacket* next() {
        av_packet_unref(packet_);
        return av_read_frame(input_, packet_) >= 0 ? packet_ : nullptr;
    }

private:
    AVFormatContext* input_ = nullptr;
    AVPacket* packet_ = nullptr;
};

// The floor viewer (this program run with --floor-viewer FIFO): each packet uploaded in
// GL_RGBA order and converted in one pass (the sampled floor, the faster on llvmpipe) straight
// into a window of the frame's size. With a shader directory (--floor-viewer FIFO DIR) the one
// pass is Lumo's own conversion into the window, its programs read from DIR/shaders.
int floorViewer(const std::string& fifo, const char* lumoDataDir) {
    FifoReader reader(fifo);
    if (!reader.ok() || glfwInit() != GLFW_TRUE) {
        return 1;
    }
    glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
    GLFWwindow* window =
        glfwCreateWindow(gFormat->width, gFormat->height, "floor", nullptr, nullptr);
    if (window == nullptr) {
        return 1;
    }
    glfwMakeContextCurrent(window);
    glewInit();
    glfwSwapInterval(0);
    glEnable(GL_TEXTURE_2D);
    glViewport(0, 0, gFormat->width, gFormat->height);
    if (lumoDataDir != nullptr) {
        if (::chdir(lumoDataDir) != 0) {
            return 1;
        }
        lumo::GLPassRunner passes(nullptr);
        lumo::UyvyConversion conversion(
            passes, gFormat->width, gFormat->height,
            "#version 410 compatibility \n#define FRAME_WIDTH " + std::to_string(gFormat->width) +
                " \n#define FRAME_HEIGHT " + std::to_string(gFormat->height) + " \n");
        while (const AVPacket* packet = reader.next()) {
            conversion.upload(packet->data);
            conversion.drawIntoWindow(false, {0, 0, gFormat->width, gFormat->height});
            glfwSwapBuffers(window);
            glfwPollEvents();
        }
    } else {
        lumo::bench::makeUyvyTexture(gFormat->width, gFormat->height);
        lumo::bench::useFloorConversion(false, lumo::bench::FloorFetch::sampled, gFormat->height);
        while (const AVPacket* packet = reader.next()) {
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, gFormat->width / 2, gFormat->height, GL_RGBA,
                            GL_UNSIGNED_BYTE, packet->data);
            lumo::drawFullScreenQuad();
            glfwSwapBuffers(window);
            glfwPollEvents();
        }
    }
    glfwTerminate();
    return 0;
}

// ---- The grabber --------------------------------------------------------------------------

// The viewable top-level window of process pid (by _NET_WM_PID), the largest if several.
Window windowOf(Display* display, pid_t pid) {
    const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", True);
    if (pidAtom == None) {
        return 0;
    }
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0) {
        return 0;
    }
    Window found = 0;
    long foundArea = 0;
    for (unsigned i = 0; i < count; ++i) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, remaining = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, children[i], pidAtom, 0, 1, False, XA_CARDINAL, &type,
                               &format, &items, &remaining, &data) != Success ||
            data == nullptr) {
            continue;
        }
        const bool ours = items == 1 && static_cast<pid_t>(*reinterpret_cast<long*>(data)) == pid;
        XFree(data);
        XWindowAttributes attributes;
        if (ours && XGetWindowAttributes(display, children[i], &attributes) != 0 &&
            attributes.map_state == IsViewable &&
            static_cast<long>(attributes.width) * attributes.height > foundArea) {
            found = children[i];
            foundArea = static_cast<long>(attributes.width) * attributes.height;
        }
    }
    if (children != nullptr) {
        XFree(children);
    }
    return found;
}

int ignoreXErrors(Display*, XErrorEvent*) {
    return 0;
}

// Reads the number blocks of the picture in a viewer's window until stopped, noting when each
// frame number is first seen. The picture is taken to fill the window at its aspect ratio.
class Grabber {
public:
    explicit Grabber(std::size_t maxFrames)
        : seen_(maxFrames) {}

    // Waits (at most the timeout) for pid's window, then grabs on a thread of its own.
    bool start(pid_t pid, std::chrono::milliseconds timeout) {
        display_ = XOpenDisplay(nullptr);
        if (display_ == nullptr || XShmQueryExtension(display_) == False) {
            return false;
        }
        XSetErrorHandler(ignoreXErrors);
        const auto deadline = Clock::now() + timeout;
        while (window_ == 0 && Clock::now() < deadline) {
            window_ = windowOf(display_, pid);
            if (window_ == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        if (window_ == 0) {
            return false;
        }
        thread_ = std::thread([this] { run(); });
        return true;
    }
    void stop() {
        stop_.store(true);
        if (thread_.joinable()) {
            thread_.join();
        }
        if (display_ != nullptr) {
            XCloseDisplay(display_);
            display_ = nullptr;
        }
    }
    const Stamps& seen() const { return seen_; }
    long grabs() const { return grabs_.load(); }

private:
    void run() {
        const lumo::decklink::SignalLayout layout =
            lumo::decklink::signalLayout(gFormat->width, gFormat->height);
        XImage* image = nullptr;
        XShmSegmentInfo shm{};
        int windowWidth = 0, windowHeight = 0;
        double scale = 1.0, offsetX = 0.0, offsetY = 0.0;
        int bandX = 0, bandY = 0, bandWidth = 0, bandHeight = 0;
        while (!stop_.load()) {
            XWindowAttributes attributes;
            if (XGetWindowAttributes(display_, window_, &attributes) == 0) {
                return; // the window has gone
            }
            if (attributes.width != windowWidth || attributes.height != windowHeight) {
                windowWidth = attributes.width;
                windowHeight = attributes.height;
                scale = std::min(static_cast<double>(windowWidth) / gFormat->width,
                                 static_cast<double>(windowHeight) / gFormat->height);
                offsetX = (windowWidth - scale * gFormat->width) / 2.0;
                offsetY = (windowHeight - scale * gFormat->height) / 2.0;
                const int right =
                    layout.blocksLeft + lumo::decklink::kFrameNumberBits * layout.blockSize;
                bandX = std::max(0, static_cast<int>(offsetX + layout.blocksLeft * scale));
                bandY = std::max(0, static_cast<int>(offsetY + layout.numberTop * scale));
                bandWidth = std::min(windowWidth - bandX,
                                     static_cast<int>((right - layout.blocksLeft) * scale) + 1);
                bandHeight = std::min(
                    windowHeight - bandY,
                    static_cast<int>((layout.numberBottom - layout.numberTop) * scale) + 1);
                if (image != nullptr) {
                    XShmDetach(display_, &shm);
                    XDestroyImage(image);
                    shmdt(shm.shmaddr);
                }
                image = XShmCreateImage(display_, attributes.visual,
                                        static_cast<unsigned>(attributes.depth), ZPixmap, nullptr,
                                        &shm, static_cast<unsigned>(bandWidth),
                                        static_cast<unsigned>(bandHeight));
                shm.shmid = shmget(IPC_PRIVATE,
                                   static_cast<std::size_t>(image->bytes_per_line) *
                                       static_cast<std::size_t>(image->height),
                                   IPC_CREAT | 0600);
                shm.shmaddr = image->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
                shm.readOnly = False;
                XShmAttach(display_, &shm);
                shmctl(shm.shmid, IPC_RMID, nullptr); // freed once both sides detach
            }
            if (XShmGetImage(display_, window_, image, bandX, bandY, AllPlanes) == False) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            const std::int64_t t = nowMicroseconds();
            ++grabs_;
            const auto luma = [&](int x, int y) {
                const int wx = std::clamp(static_cast<int>(offsetX + (x + 0.5) * scale) - bandX, 0,
                                          bandWidth - 1);
                const int wy = std::clamp(static_cast<int>(offsetY + (y + 0.5) * scale) - bandY, 0,
                                          bandHeight - 1);
                const unsigned long pixel = XGetPixel(image, wx, wy);
                const int r = static_cast<int>((pixel & image->red_mask) >> 16);
                const int g = static_cast<int>((pixel & image->green_mask) >> 8);
                const int b = static_cast<int>(pixel & image->blue_mask);
                return (2126 * r + 7152 * g + 722 * b) / 10000;
            };
            if (const std::optional<std::uint32_t> number =
                    lumo::decklink::decodeFrameNumber(gFormat->width, gFormat->height, luma)) {
                seen_.setOnce(*number, t);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        if (image != nullptr) {
            XShmDetach(display_, &shm);
            XDestroyImage(image);
            shmdt(shm.shmaddr);
        }
    }

    Stamps seen_;
    Display* display_ = nullptr;
    Window window_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<long> grabs_{0};
    std::thread thread_;
};

// ---- Viewers ------------------------------------------------------------------------------

struct Viewer {
    std::string name;
    std::vector<std::string> argv;          // empty: in-process transport reader
    std::map<std::string, std::string> env; // added to the environment
    bool draws = true;                      // has a window to grab
};

pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const fs::path& workDir) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        if (::chdir(workDir.c_str()) != 0) {
            ::_exit(126);
        }
        const int null = ::open("/dev/null", O_RDWR);
        const int log = ::open("viewer.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(null, STDIN_FILENO);
        ::dup2(log, STDOUT_FILENO);
        ::dup2(log, STDERR_FILENO);
        for (const auto& [name, value] : env) {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
        std::vector<char*> args;
        for (const std::string& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

void stopProcess(pid_t pid) {
    ::kill(-pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(-pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

// CPU seconds (user + system) of a process and its threads so far.
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return 0.0;
    }
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double utime = 0.0, stime = 0.0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) {
            utime = std::atof(field.c_str());
        } else if (i == 15) {
            stime = std::atof(field.c_str());
        }
    }
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Result {
    bool ok = false;
    std::string note;
    double p50 = 0.0;
    double p99 = 0.0;
    double shownPerSecond = 0.0;
    double cpuPerFrameMs = 0.0;
    std::size_t frames = 0;
};

// True when program names a file to run: a path, or a name found on PATH.
bool runnable(const std::string& program) {
    if (program.find('/') != std::string::npos) {
        return ::access(program.c_str(), X_OK) == 0;
    }
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

Result measure(const Viewer& viewer, double seconds, const fs::path& self) {
    Result result;
    if (!viewer.argv.empty() && viewer.argv[0] != "{self}" && !runnable(viewer.argv[0])) {
        result.note = viewer.argv[0] + " is not installed (apt-get install " + viewer.argv[0] + ")";
        return result;
    }
    const fs::path work = fs::temp_directory_path() /
                          ("lumo-glass-" + std::to_string(::getpid()) + "-" + viewer.name);
    fs::remove_all(work);
    fs::create_directories(work);
    const fs::path fifo = work / "frames.nut";
    ::mkfifo(fifo.c_str(), 0600);
    const double warmUpSeconds = 2.0;
    const auto frames = static_cast<std::size_t>((seconds + warmUpSeconds + 25.0) * 60.0);

    // The source: the FIFO's sender, or the emulated card.
    std::optional<Sender> sender;
    const fs::path device = work / "video0";
    const fs::path cardFrames = work / "card-frames.txt";
    std::map<std::string, std::string> env = viewer.env;
    if (gCard.empty()) {
        sender.emplace(fifo.string(), frames);
    } else {
        namespace card = lumo::test::v4l2card;
        card::CardConfig config;
        config.device = device.string();
        config.card = "Emulated " + gCard + " card";
        config.control = (work / "card.ctl").string();
        config.stats = (work / "card.stats").string();
        config.frames = cardFrames.string();
        config.formats = {
            {card::fourcc(gCard == "mjpeg" ? "MJPG" : "YUYV"), {{1920, 1080, {{60, 1}}}}}};
        config.signal = {true, 1920, 1080, {60, 1}};
        card::ControlState control;
        control.signal = config.signal;
        std::ofstream(work / "card.ini") << card::configText(config);
        std::ofstream(config.control) << card::controlText(control);
        std::ofstream placeholder(device);
        env["LUMO_V4L2_CARD"] = (work / "card.ini").string();
        env["LD_PRELOAD"] =
            (self.parent_path().parent_path() / "tests" / "liblumo_v4l2card.so").string();
    }
    std::vector<std::string> argv = viewer.argv;
    const auto substitute = [&](std::string& text) {
        for (const auto& [name, value] :
             {std::pair<std::string, std::string>{"{fifo}", fifo.string()},
              {"{device}", device.string()}}) {
            for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name)) {
                text.replace(at, name.size(), value);
            }
        }
    };
    for (std::string& a : argv) {
        if (a == "{self}") {
            a = self.string();
        }
        substitute(a);
    }
    for (auto& [name, value] : env) {
        substitute(value);
    }

    pid_t pid = -1;
    Stamps transport(frames);
    std::thread reader;
    if (viewer.argv.empty()) {
        reader = std::thread([&] {
            FifoReader in(fifo.string());
            while (in.ok()) {
                const AVPacket* packet = in.next();
                if (packet == nullptr) {
                    break;
                }
                transport.setOnce(static_cast<std::uint32_t>(packet->pts), nowMicroseconds());
            }
        });
        sender->start();
    } else {
        pid = spawn(argv, env, work);
        if (sender) {
            sender->start();
        }
    }

    Grabber grabber(frames);
    if (viewer.draws && !grabber.start(pid, std::chrono::seconds(20))) {
        result.note = "no window appeared (see " + (work / "viewer.log").string() + ")";
        if (sender) {
            sender->stop();
        }
        stopProcess(pid);
        return result;
    }
    const auto measureFrom = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(warmUpSeconds));
    std::this_thread::sleep_until(measureFrom);
    const std::int64_t fromUs = nowMicroseconds();
    const double cpuBefore = pid > 0 ? cpuSeconds(pid) : 0.0;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const std::int64_t toUs = nowMicroseconds();
    const double cpuAfter = pid > 0 ? cpuSeconds(pid) : 0.0;

    grabber.stop();
    if (sender) {
        sender->stop();
    }
    if (pid > 0) {
        stopProcess(pid);
    }
    if (reader.joinable()) {
        reader.join();
    }

    const Stamps& arrived = viewer.draws ? grabber.seen() : transport;
    // The card's frames: its timestamps, from the steady clock as the grabber's are.
    Stamps captured(frames);
    if (!sender) {
        std::ifstream in(cardFrames);
        unsigned long long sequence = 0, tickNs = 0;
        while (in >> sequence >> tickNs) {
            captured.setOnce(static_cast<std::uint32_t>(sequence),
                             static_cast<std::int64_t>(tickNs / 1000));
        }
    }
    const Stamps& sentStamps = sender ? sender->sent() : captured;
    std::vector<double> latencies;
    for (std::size_t k = 0; k < frames; ++k) {
        const std::int64_t sent = sentStamps.at[k].load();
        const std::int64_t shown = arrived.at[k].load();
        if (sent >= 0 && shown >= fromUs && shown < toUs) {
            latencies.push_back(static_cast<double>(shown - sent) / 1000.0);
        }
    }
    result.frames = latencies.size();
    if (latencies.empty()) {
        result.note = "no frame number was read (see " + (work / "viewer.log").string() + ")";
        return result;
    }
    result.ok = true;
    result.p50 = lumo::tracereport::percentile(latencies, 0.5);
    result.p99 = lumo::tracereport::percentile(latencies, 0.99);
    result.shownPerSecond = static_cast<double>(latencies.size()) / seconds;
    result.cpuPerFrameMs =
        pid > 0 ? (cpuAfter - cpuBefore) * 1000.0 / static_cast<double>(latencies.size()) : 0.0;
    fs::remove_all(work);
    return result;
}

// Lumo on its test signal at `mode`, the flashes seen against the bursts' onsets.
int soundOffset(const std::string& mode, double seconds, const std::string& cores,
                const std::string& bufferMs, fs::path out) {
    const bool p1080 = mode == "1080p60";
    if (!p1080 && mode != "720p60") {
        std::fprintf(stderr, "--sound-offset takes 720p60 or 1080p60\n");
        return 2;
    }
    gFormat = lumo::decklink::findSignalFormat(p1080 ? lumo::decklink::bmdModeHD1080p6000
                                                     : lumo::decklink::bmdModeHD720p60);
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const fs::path lumo = self.parent_path().parent_path() / "bin" / "lumo";
    if (out.empty()) {
        out = fs::temp_directory_path() / ("lumo-sound-offset-" + std::to_string(::getpid()));
    }
    fs::create_directories(out);
    fs::remove(out / "sound-trace.txt");
    std::vector<std::string> argv;
    if (!cores.empty()) {
        argv = {"taskset", "-c", cores};
    }
    argv.insert(argv.end(), {lumo.string(), "-mode=" + mode});
    if (!bufferMs.empty()) {
        argv.push_back("-audio-buffer-ms=" + bufferMs);
    }
    const std::map<std::string, std::string> env = {
        {"LUMO_DEVICES", "testsignal"},
        {"SDL_AUDIODRIVER", "disk"},
        {"SDL_DISKAUDIOFILE", "/dev/null"},
        {"LUMO_SOUND_TRACE", (out / "sound-trace.txt").string()},
    };
    const double warmUpSeconds = 2.0;
    const auto frames = static_cast<std::size_t>((seconds + warmUpSeconds + 25.0) * 60.0);
    const pid_t pid = spawn(argv, env, out);
    Grabber grabber(frames);
    if (!grabber.start(pid, std::chrono::seconds(20))) {
        std::fprintf(stderr, "no window appeared (see %s)\n", (out / "viewer.log").c_str());
        stopProcess(pid);
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(warmUpSeconds));
    const std::int64_t fromUs = nowMicroseconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const std::int64_t toUs = nowMicroseconds();
    grabber.stop();
    stopProcess(pid);

    std::vector<long long> flashes;
    {
        std::ofstream flashFile(out / "flashes.txt");
        for (std::size_t k = 0; k < frames; ++k) {
            const std::int64_t shown = grabber.seen().at[k].load();
            if (shown >= fromUs && shown < toUs && lumo::decklink::isFlashFrame(*gFormat, k)) {
                flashes.push_back(shown);
                flashFile << shown << " flash " << k << "\n";
            }
        }
    }
    std::ifstream trace(out / "sound-trace.txt");
    const lumo::tracereport::SoundOffsets o = lumo::tracereport::soundBehindPicture(trace, flashes);
    std::printf("%s on cores %s, buffer %s: sound behind picture p50 %.2f ms, p99 %.2f ms "
                "(%zu flashes); renderer's level (with the device's period) p50 %.2f ms, p99 "
                "%.2f ms; "
                "difference p50 %+.2f ms, p1 %+.2f ms, p99 %+.2f ms; the level's own error "
                "p50 %+.2f ms, p99 %+.2f ms\n",
                mode.c_str(), cores.empty() ? "all" : cores.c_str(),
                bufferMs.empty() ? "default" : bufferMs.c_str(), o.behind.p50(), o.behind.p99(),
                o.behind.values.size(), o.expected.p50(), o.expected.p99(), o.difference.p50(),
                lumo::tracereport::percentile(o.difference.values, 0.01), o.difference.p99(),
                o.levelError.p50(), o.levelError.p99());
    std::printf("  files: %s/sound-trace.txt %s/flashes.txt\n", out.c_str(), out.c_str());
    return o.behind.values.empty() ? 1 : 0;
}

} // namespace

int main(int argc, char** argv) {
    if ((argc == 3 || argc == 4) && std::string(argv[1]) == "--floor-viewer") {
        return floorViewer(argv[2], argc == 4 ? argv[3] : nullptr);
    }
    if (std::getenv("DISPLAY") == nullptr) {
        std::fprintf(stderr, "glass_to_glass needs an X display\n");
        return 1;
    }
    double seconds = 8.0;
    int rounds = 1;
    std::string only;
    std::string soundMode, cores, bufferMs, out;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--seconds") {
            seconds = std::clamp(std::atof(argv[i + 1]), 1.0, 120.0);
        } else if (option == "--viewers") {
            only = std::string(",") + argv[i + 1] + ",";
        } else if (option == "--rounds") {
            rounds = std::clamp(std::atoi(argv[i + 1]), 1, 50);
        } else if (option == "--sound-offset") {
            soundMode = argv[i + 1];
        } else if (option == "--cores") {
            cores = argv[i + 1];
        } else if (option == "--buffer-ms") {
            bufferMs = argv[i + 1];
        } else if (option == "--out") {
            out = argv[i + 1];
        } else if (option == "--card") {
            gCard = argv[i + 1];
            if (gCard != "yuyv" && gCard != "mjpeg") {
                std::fprintf(stderr, "--card takes yuyv or mjpeg\n");
                return 2;
            }
        }
    }
    if (!soundMode.empty()) {
        return soundOffset(soundMode, seconds, cores, bufferMs, out);
    }
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const fs::path lumo = self.parent_path().parent_path() / "bin" / "lumo";

    const std::string inputFormat = gCard == "mjpeg" ? "mjpeg" : "yuyv422";
    const std::vector<Viewer> cardViewers = {
        {"lumo",
         {lumo.string(), "-mode=1080p60", "-disable-audio"},
         {{"LUMO_DEVICES", "v4l2:{device}"}},
         true},
        {"mpv-gpu",
         {"mpv", "--no-config", "--profile=low-latency", "--untimed", "--vo=gpu", "--gpu-sw",
          "--no-audio", "--osd-level=0", "--cache=no", "--geometry=0:0",
          "--demuxer-lavf-o=input_format=" + inputFormat + ",video_size=1920x1080,framerate=60",
          "av://v4l2:{device}"},
         {},
         true},
        {"mpv-x11",
         {"mpv", "--no-config", "--profile=low-latency", "--untimed", "--vo=x11", "--no-audio",
          "--osd-level=0", "--cache=no", "--geometry=0:0",
          "--demuxer-lavf-o=input_format=" + inputFormat + ",video_size=1920x1080,framerate=60",
          "av://v4l2:{device}"},
         {},
         true},
        {"ffplay",
         {"ffplay", "-hide_banner",  "-loglevel",  "error",       "-fflags",   "nobuffer",
          "-flags", "low_delay",     "-framedrop", "-an",         "-sn",       "-f",
          "v4l2",   "-input_format", inputFormat,  "-video_size", "1920x1080", "-framerate",
          "60",     "-left",         "0",          "-top",        "0",         "{device}"},
         {{"SDL_AUDIODRIVER", "dummy"}},
         true},
    };
    const std::vector<Viewer> fifoViewers = {
        {"transport", {}, {}, false},
        {"floor", {"{self}", "--floor-viewer", "{fifo}"}, {}, true},
        {"floor-lumo",
         {"{self}", "--floor-viewer", "{fifo}", lumo.parent_path().string()},
         {},
         true},
        {"lumo",
         {lumo.string(), "-mode=1080p5994", "-disable-audio"},
         {{"LUMO_DEVICES", "media:nut:{fifo} live=1"}},
         true},
        {"mpv-gpu",
         {"mpv", "--no-config", "--profile=low-latency", "--untimed", "--vo=gpu", "--gpu-sw",
          "--no-audio", "--osd-level=0", "--demuxer-lavf-format=nut", "--cache=no",
          "--geometry=0:0", "{fifo}"},
         {},
         true},
        {"mpv-x11",
         {"mpv", "--no-config", "--profile=low-latency", "--untimed", "--vo=x11", "--no-audio",
          "--osd-level=0", "--demuxer-lavf-format=nut", "--cache=no", "--geometry=0:0", "{fifo}"},
         {},
         true},
        {"ffplay",
         {"ffplay", "-hide_banner", "-loglevel", "error", "-fflags", "nobuffer", "-flags",
          "low_delay", "-framedrop", "-an", "-sn", "-f", "nut", "-left", "0", "-top", "0",
          "{fifo}"},
         {{"SDL_AUDIODRIVER", "dummy"}},
         true},
    };
    const std::vector<Viewer>& viewers = gCard.empty() ? fifoViewers : cardViewers;

    // Each round measures every viewer once, one after the other; a ratio is taken between
    // neighbours in time (a round's viewer against the same round's Lumo), so that a load that
    // comes and goes on a shared machine moves both sides of it. With several rounds the table
    // shows the medians over the rounds.
    std::vector<std::map<std::string, Result>> byRound(static_cast<std::size_t>(rounds));
    for (int round = 0; round < rounds; ++round) {
        for (const Viewer& viewer : viewers) {
            if (!only.empty() && only.find("," + viewer.name + ",") == std::string::npos) {
                continue;
            }
            std::fprintf(stderr, "round %d of %d: measuring %s for %.0f s...\n", round + 1, rounds,
                         viewer.name.c_str(), seconds);
            byRound[static_cast<std::size_t>(round)][viewer.name] = measure(viewer, seconds, self);
        }
    }
    const auto median = [](std::vector<double> values) {
        return values.empty() ? 0.0 : lumo::tracereport::percentile(values, 0.5);
    };

    std::printf("%-10s %9s %9s %9s %13s %9s %9s\n", "viewer", "p50 ms", "p99 ms", "shown/s",
                "CPU ms/frame", "p99/lumo", "CPU/lumo");
    for (const Viewer& viewer : viewers) {
        std::vector<double> p50, p99, shown, cpu, p99Ratio, cpuRatio;
        std::string note;
        for (const auto& results : byRound) {
            const auto found = results.find(viewer.name);
            if (found == results.end()) {
                continue;
            }
            const Result& r = found->second;
            if (!r.ok) {
                note = r.note;
                continue;
            }
            p50.push_back(r.p50);
            p99.push_back(r.p99);
            shown.push_back(r.shownPerSecond);
            cpu.push_back(r.cpuPerFrameMs);
            const auto lumoResult = results.find("lumo");
            if (lumoResult != results.end() && lumoResult->second.ok) {
                p99Ratio.push_back(r.p99 / lumoResult->second.p99);
                if (r.cpuPerFrameMs > 0.0 && lumoResult->second.cpuPerFrameMs > 0.0) {
                    cpuRatio.push_back(r.cpuPerFrameMs / lumoResult->second.cpuPerFrameMs);
                }
            }
        }
        if (p99.empty()) {
            if (!note.empty()) {
                std::printf("%-10s %s\n", viewer.name.c_str(), note.c_str());
            }
            continue;
        }
        std::printf("%-10s %9.2f %9.2f %9.1f %13.2f", viewer.name.c_str(), median(p50), median(p99),
                    median(shown), median(cpu));
        if (!p99Ratio.empty()) {
            std::printf(" %9.2f", median(p99Ratio));
            if (!cpuRatio.empty()) {
                std::printf(" %9.2f", median(cpuRatio));
            }
        }
        std::printf("\n");
    }
    if (rounds > 1) {
        std::printf("(medians over %d rounds; each ratio the median of the rounds' ratios)\n",
                    rounds);
    }
    return 0;
}
