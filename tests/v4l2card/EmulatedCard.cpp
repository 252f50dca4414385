// An emulated V4L2 capture card: a test double of the kernel's side of a UVC capture device,
// answering open/ioctl/mmap/poll on one device path and passing every other file on to the kernel.
//
// It is loaded in one of two ways, with the same code: as a shared library named in LD_PRELOAD
// (any program, ffmpeg included), or linked into a test program, whose own definitions of these
// functions then come before libc's for the whole process (the way the sanitizer builds run it).
// Either way the card's functions replace libc's for every file, so those of other files go
// straight to the system calls that libc's would make.
//
// What it guarantees, as the driver of a UVC grabber would:
// - Formats, sizes and rates are those of the configuration; S_FMT/TRY_FMT pick the nearest
//   offered size (an unknown pixel format becomes the first one), S_PARM the nearest offered
//   rate of that size; both answer EBUSY once buffers exist or the stream runs.
// - REQBUFS grants 1 to 32 MMAP buffers; each is real memory (a memfd), so that a mapping
//   outlives REQBUFS(0) and close() as the kernel's does.
// - A thread of the card produces a frame on every frame time of the negotiated rate on
//   CLOCK_MONOTONIC, into the oldest queued buffer; with none queued the frame is dropped (and
//   counted), its sequence number skipped. Done buffers come back in the order they were
//   filled, so a consumer never sees an older frame after a newer one.
// - The picture is the project's test signal at the negotiated size, its frame number equal to
//   the buffer's sequence number, converted to the negotiated format (MJPEG: JPEG-encoded).
// - Signal changes (the control file) queue a V4L2_EVENT_SOURCE_CHANGE with
//   V4L2_EVENT_SRC_CH_RESOLUTION on every fd that subscribed. Without a signal no frames come and
//   QUERY_DV_TIMINGS answers ENOLINK. After the signal's size changes while streaming, no frames
//   come until the application stops and starts the stream again (whatever format it then
//   sets): the stale format is never filled with the new signal. A return of the signal at the
//   size it had resumes the stream as it was.
// - When the node vanishes, open() answers ENOENT; every fd opened before answers ENODEV to
//   ioctls and mmap and POLLERR|POLLHUP to poll, a blocked DQBUF wakes with ENODEV. When it comes
//   back, new fds work and the old ones stay dead, as after a replug.
//
// Not emulated: read() I/O (EINVAL, as UVC), select() and epoll on the device (use poll or
// ppoll), dup() of a device fd, O_NONBLOCK changed with fcntl after open, USERPTR/DMABUF
// memory, CREATE_BUFS/EXPBUF, controls, and stat() of the node (the test keeps a placeholder
// file at the path; see tests/fixtures/V4l2Card.h).
#undef _FORTIFY_SOURCE

#include "platform/decklink/testsignal/TestSignal.h"
#include "v4l2card/CardConfig.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <time.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace lumo::test::v4l2card {
namespace {

// Every file that is not the card's goes straight to the kernel: the hooks run before anything
// else in the process (the sanitizers' runtimes call mmap and open while they start), so they
// neither look libc's functions up nor touch anything a sanitizer instruments until a device fd
// is involved. libc's wrappers of these calls are the same system calls.
#if defined(__clang__)
#define LUMO_UNINSTRUMENTED __attribute__((no_sanitize("thread"), no_sanitize("address")))
#else
#define LUMO_UNINSTRUMENTED __attribute__((no_sanitize("thread", "address")))
#endif

namespace sys {

LUMO_UNINSTRUMENTED int open(const char* path, int flags, int mode = 0) {
    return int(::syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}
LUMO_UNINSTRUMENTED int openat(int directory, const char* path, int flags, int mode) {
    return int(::syscall(SYS_openat, directory, path, flags, mode));
}
LUMO_UNINSTRUMENTED int close(int fd) {
    return int(::syscall(SYS_close, fd));
}
LUMO_UNINSTRUMENTED int ioctl(int fd, unsigned long request, void* arg) {
    return int(::syscall(SYS_ioctl, fd, request, arg));
}
LUMO_UNINSTRUMENTED void* mmap(void* address, std::size_t length, int protection, int flags, int fd,
                               off_t offset) {
    return reinterpret_cast<void*>(
        ::syscall(SYS_mmap, address, length, protection, flags, fd, offset));
}
LUMO_UNINSTRUMENTED int munmap(void* address, std::size_t length) {
    return int(::syscall(SYS_munmap, address, length));
}
LUMO_UNINSTRUMENTED ssize_t read(int fd, void* out, std::size_t size) {
    return ssize_t(::syscall(SYS_read, fd, out, size));
}
LUMO_UNINSTRUMENTED ssize_t write(int fd, const void* data, std::size_t size) {
    return ssize_t(::syscall(SYS_write, fd, data, size));
}
// The card's own descriptors are made and closed by raw system calls alone, so that a
// sanitizer's bookkeeping of descriptors never sees one of them half (made but not closed), and
// takes no number the program under test reuses for one of the card's.
LUMO_UNINSTRUMENTED int eventfd(unsigned initial, int flags) {
    return int(::syscall(SYS_eventfd2, initial, flags));
}
LUMO_UNINSTRUMENTED int memfdCreate(const char* name, unsigned flags) {
    return int(::syscall(SYS_memfd_create, name, flags));
}
LUMO_UNINSTRUMENTED int ppoll(pollfd* fds, nfds_t count, const timespec* timeout,
                              const sigset_t* mask) {
    // The kernel writes the time left back; the caller's timeout is const.
    timespec left{};
    if (timeout != nullptr) {
        left = *timeout;
    }
    return int(::syscall(SYS_ppoll, fds, count, timeout != nullptr ? &left : nullptr, mask,
                         mask != nullptr ? _NSIG / 8 : 0));
}

} // namespace sys

// What the hooks read before taking the card's lock: how many device fds are open and how many
// buffer mappings the application holds. Plain ints with atomic builtins, so that reading them
// is no call into instrumented code; written under the card's mutex.
int gDeviceFds = 0;
int gAppMappings = 0;

LUMO_UNINSTRUMENTED int deviceFds() {
    return __atomic_load_n(&gDeviceFds, __ATOMIC_ACQUIRE);
}
LUMO_UNINSTRUMENTED int appMappings() {
    return __atomic_load_n(&gAppMappings, __ATOMIC_ACQUIRE);
}

std::uint64_t monotonicNanoseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::uint64_t(now.tv_sec) * 1'000'000'000u + std::uint64_t(now.tv_nsec);
}

// The whole file through libc's own open, so that reading the configuration never comes back
// into the card.
std::optional<std::string> readWholeFile(const std::string& path) {
    const int fd = sys::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string text;
    char chunk[4096];
    for (;;) {
        const ssize_t got = sys::read(fd, chunk, sizeof chunk);
        if (got <= 0) {
            break;
        }
        text.append(chunk, std::size_t(got));
    }
    sys::close(fd);
    return text;
}

// Written beside and renamed over, so that a reader sees the old text or the new, whole.
void replaceFile(const std::string& path, const std::string& text) {
    const std::string temporary = path + ".tmp." + std::to_string(::getpid());
    const int fd = sys::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    const bool written = sys::write(fd, text.data(), text.size()) == ssize_t(text.size());
    sys::close(fd);
    if (written) {
        ::rename(temporary.c_str(), path.c_str());
    } else {
        ::unlink(temporary.c_str());
    }
}

// Tells a rewritten file from the one read before: a rename always brings a new inode while the
// old one is still held, and the modification time tells two writes apart that reuse one.
struct FileIdentity {
    ino_t inode = 0;
    std::int64_t modifiedNs = -1;
    off_t size = -1;
    bool operator==(const FileIdentity&) const = default;
};

FileIdentity identityOf(const std::string& path) {
    struct stat info {};
    if (path.empty() || ::stat(path.c_str(), &info) != 0) {
        return {};
    }
    return {info.st_ino, std::int64_t(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
            info.st_size};
}

// ---- Pixel formats ------------------------------------------------------------------------

bool isCompressed(std::uint32_t format) {
    return format == V4L2_PIX_FMT_MJPEG || format == V4L2_PIX_FMT_JPEG;
}

void fillPixFormat(v4l2_pix_format& pix, std::uint32_t format, int width, int height) {
    pix = {};
    pix.width = std::uint32_t(width);
    pix.height = std::uint32_t(height);
    pix.pixelformat = format;
    pix.field = V4L2_FIELD_NONE;
    pix.colorspace = V4L2_COLORSPACE_SRGB;
    const auto w = std::uint32_t(width);
    const auto h = std::uint32_t(height);
    switch (format) {
    case V4L2_PIX_FMT_NV12:
        pix.bytesperline = w;
        pix.sizeimage = w * h * 3 / 2;
        break;
    case V4L2_PIX_FMT_P010:
        pix.bytesperline = w * 2;
        pix.sizeimage = w * h * 3;
        break;
    case V4L2_PIX_FMT_MJPEG:
    case V4L2_PIX_FMT_JPEG:
        // A compressed frame has no lines; its buffers hold the worst case, as UVC's
        // dwMaxVideoFrameSize does.
        pix.bytesperline = 0;
        pix.sizeimage = w * h * 2;
        pix.colorspace = V4L2_COLORSPACE_JPEG;
        break;
    default: // YUYV, UYVY
        pix.bytesperline = w * 2;
        pix.sizeimage = w * h * 2;
        break;
    }
}

const char* formatDescription(std::uint32_t format) {
    switch (format) {
    case V4L2_PIX_FMT_YUYV:
        return "YUYV 4:2:2";
    case V4L2_PIX_FMT_UYVY:
        return "UYVY 4:2:2";
    case V4L2_PIX_FMT_NV12:
        return "Y/UV 4:2:0";
    case V4L2_PIX_FMT_P010:
        return "10-bit Y/UV 4:2:0";
    case V4L2_PIX_FMT_MJPEG:
        return "Motion-JPEG";
    default:
        return "Unknown";
    }
}

// JPEG frames with libavcodec's encoder, made again when the size changes. Owned by the card's
// frame thread.
class JpegEncoder {
public:
    JpegEncoder() = default;
    JpegEncoder(const JpegEncoder&) = delete;
    JpegEncoder& operator=(const JpegEncoder&) = delete;
    ~JpegEncoder() { reset(); }

    // Encodes a UYVY picture into out; the JPEG's size, 0 when it did not fit or failed.
    std::size_t encode(const std::uint8_t* uyvy, int width, int height, std::uint8_t* out,
                       std::size_t capacity) {
        if (!open(width, height)) {
            return 0;
        }
        av_frame_make_writable(frame_);
        for (int row = 0; row < height; ++row) {
            const std::uint8_t* in = uyvy + std::size_t(row) * std::size_t(width) * 2;
            std::uint8_t* y = frame_->data[0] + std::ptrdiff_t(row) * frame_->linesize[0];
            std::uint8_t* cb = frame_->data[1] + std::ptrdiff_t(row) * frame_->linesize[1];
            std::uint8_t* cr = frame_->data[2] + std::ptrdiff_t(row) * frame_->linesize[2];
            for (int pair = 0; pair < width / 2; ++pair) {
                cb[pair] = in[4 * pair];
                y[2 * pair] = in[4 * pair + 1];
                cr[pair] = in[4 * pair + 2];
                y[2 * pair + 1] = in[4 * pair + 3];
            }
        }
        frame_->pts = pts_++;
        frame_->quality = context_->global_quality;
        if (avcodec_send_frame(context_, frame_) < 0 ||
            avcodec_receive_packet(context_, packet_) < 0) {
            return 0;
        }
        std::size_t size = 0;
        if (std::size_t(packet_->size) <= capacity) {
            std::memcpy(out, packet_->data, std::size_t(packet_->size));
            size = std::size_t(packet_->size);
        }
        av_packet_unref(packet_);
        return size;
    }

private:
    bool open(int width, int height) {
        if (context_ != nullptr && width == width_ && height == height_) {
            return true;
        }
        reset();
        const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
        if (codec == nullptr) {
            return false;
        }
        context_ = avcodec_alloc_context3(codec);
        context_->width = width;
        context_->height = height;
        context_->pix_fmt = AV_PIX_FMT_YUVJ422P;
        context_->time_base = {1, 60};
        context_->flags |= AV_CODEC_FLAG_QSCALE;
        context_->global_quality = FF_QP2LAMBDA * 4;
        // Slices in parallel, never frames: each frame's JPEG must come out of its own call.
        context_->thread_count = 4;
        context_->thread_type = FF_THREAD_SLICE;
        if (avcodec_open2(context_, codec, nullptr) < 0) {
            reset();
            return false;
        }
        frame_ = av_frame_alloc();
        frame_->format = AV_PIX_FMT_YUVJ422P;
        frame_->width = width;
        frame_->height = height;
        packet_ = av_packet_alloc();
        if (av_frame_get_buffer(frame_, 0) < 0) {
            reset();
            return false;
        }
        width_ = width;
        height_ = height;
        return true;
    }

    void reset() {
        avcodec_free_context(&context_);
        av_frame_free(&frame_);
        av_packet_free(&packet_);
    }

    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    int width_ = 0;
    int height_ = 0;
    std::int64_t pts_ = 0;
};

// UYVY into a Y plane and an interleaved CbCr plane at half the height (the two lines' chroma
// averaged), each sample through sample().
template <typename Sample, typename Convert>
void toSemiPlanar(const std::uint8_t* uyvy, int width, int height, Sample* out, Convert sample) {
    const std::size_t rowBytes = std::size_t(width) * 2;
    Sample* luma = out;
    for (int row = 0; row < height; ++row) {
        const std::uint8_t* in = uyvy + std::size_t(row) * rowBytes;
        for (int x = 0; x < width; ++x) {
            luma[x] = sample(in[2 * x + 1]);
        }
        luma += width;
    }
    Sample* chroma = out + std::size_t(width) * std::size_t(height);
    for (int row = 0; row < height / 2; ++row) {
        const std::uint8_t* top = uyvy + std::size_t(2 * row) * rowBytes;
        const std::uint8_t* bottom = top + rowBytes;
        for (int x = 0; x < width; x += 2) {
            chroma[x] = sample(std::uint8_t((top[2 * x] + bottom[2 * x] + 1) / 2));
            chroma[x + 1] = sample(std::uint8_t((top[2 * x + 2] + bottom[2 * x + 2] + 1) / 2));
        }
        chroma += width;
    }
}

// Writes a UYVY picture into a buffer of the format; the bytes used.
std::size_t convertFrame(const std::uint8_t* uyvy, const v4l2_pix_format& pix, std::uint8_t* out,
                         std::size_t capacity, JpegEncoder& jpeg) {
    const int width = int(pix.width);
    const int height = int(pix.height);
    switch (pix.pixelformat) {
    case V4L2_PIX_FMT_UYVY:
        std::memcpy(out, uyvy, pix.sizeimage);
        return pix.sizeimage;
    case V4L2_PIX_FMT_YUYV:
        for (std::size_t i = 0; i + 3 < std::size_t(pix.sizeimage); i += 4) {
            out[i] = uyvy[i + 1];
            out[i + 1] = uyvy[i];
            out[i + 2] = uyvy[i + 3];
            out[i + 3] = uyvy[i + 2];
        }
        return pix.sizeimage;
    case V4L2_PIX_FMT_NV12:
        toSemiPlanar(uyvy, width, height, out, [](std::uint8_t v) { return v; });
        return pix.sizeimage;
    case V4L2_PIX_FMT_P010:
        // Each 8-bit sample in the top byte of a 16-bit word: 10 bits, the low two zero, and
        // the word's six bits below them zero too.
        toSemiPlanar(uyvy, width, height, reinterpret_cast<std::uint16_t*>(out),
                     [](std::uint8_t v) { return std::uint16_t(v << 8); });
        return pix.sizeimage;
    case V4L2_PIX_FMT_MJPEG:
    case V4L2_PIX_FMT_JPEG:
        return jpeg.encode(uyvy, width, height, out, capacity);
    default:
        return 0;
    }
}

// ---- The card -----------------------------------------------------------------------------

constexpr std::uint32_t kMaxBuffers = 32; // as UVC grants
constexpr std::uint32_t kDriverVersion = (6u << 16) | (1u << 8);
constexpr auto kControlPollInterval = std::chrono::milliseconds(2);

struct Buffer {
    enum class State { Dequeued, Queued, Filling, Done };
    int memfd = -1;
    std::uint8_t* memory = nullptr; // the frame thread's own mapping of the memfd
    std::size_t length = 0;         // page-aligned sizeimage
    std::uint64_t serial = 0;       // tells the app's mappings of this buffer from later ones
    State state = State::Dequeued;
    std::uint32_t bytesused = 0;
    std::uint32_t sequence = 0;
    std::uint64_t timestampNs = 0;
};

struct OpenFile {
    bool nonblocking = false;
    std::uint64_t node = 0; // the node's generation at open: a vanished node's fds stay dead
    bool subscribedSourceChange = false;
    std::deque<v4l2_event> events;
    std::uint32_t eventSequence = 0;
    bool eventfdReadable = false; // whether the eventfd's counter is non-zero
};

struct AppMapping {
    std::size_t length;
    std::uint64_t serial;
};

// The one card of the process. Every field is guarded by mutex_; the frame thread and the
// application's threads meet only under it. The object is made on first use and never
// destroyed: its frame thread runs for the rest of the process, and the application may still
// close or unmap a device fd while the process's static destructors run.
class Card {
public:
    static Card& instance() {
        static Card* card = new Card;
        return *card;
    }

    std::mutex mutex;

    // Whether path is the card's node under the configuration LUMO_V4L2_CARD names; loads or
    // reloads it first (a new configuration takes effect only while no device fd is open).
    bool matchesLocked(const char* path) {
        const char* configPath = std::getenv("LUMO_V4L2_CARD");
        if (configPath == nullptr || path == nullptr) {
            return false;
        }
        if (files_.empty()) {
            const FileIdentity identity = identityOf(configPath);
            if (configPath != configPath_ || !(identity == configIdentity_)) {
                loadConfigLocked(configPath, identity);
            }
        }
        return !config_.device.empty() && config_.device == path;
    }

    // open() of the node: a new fd, or -errno.
    int openLocked(int flags, std::unique_lock<std::mutex>& lock) {
        refreshControlLocked(lock);
        if (!present_) {
            return -ENOENT;
        }
        const int fd = sys::eventfd(0, EFD_NONBLOCK | ((flags & O_CLOEXEC) ? EFD_CLOEXEC : 0));
        if (fd < 0) {
            return -errno;
        }
        OpenFile& file = files_[fd];
        file.nonblocking = (flags & O_NONBLOCK) != 0;
        file.node = nodeGeneration_;
        __atomic_store_n(&gDeviceFds, int(files_.size()), __ATOMIC_RELEASE);
        if (producerPid_ != ::getpid()) {
            // The first open in this process (or in a child forked from it) starts the frame
            // thread, detached: see the class comment for why it is never joined.
            producerPid_ = ::getpid();
            std::thread([this] { run(); }).detach();
        }
        writeStatsLocked();
        return fd;
    }

    bool owns(int fd) const { return files_.count(fd) != 0; }

    int closeLocked(int fd, std::unique_lock<std::mutex>& lock) {
        if (owner_ == fd) {
            stopStreamingLocked(lock);
            freeBuffersLocked();
            owner_ = -1;
        }
        files_.erase(fd);
        __atomic_store_n(&gDeviceFds, int(files_.size()), __ATOMIC_RELEASE);
        const int result = sys::close(fd);
        writeStatsLocked();
        return result;
    }

    int ioctlLocked(int fd, unsigned long request, void* arg, std::unique_lock<std::mutex>& lock);

    void* mmapLocked(int fd, void* address, std::size_t length, int protection, int flags,
                     off_t offset) {
        if (gone(files_[fd])) {
            errno = ENODEV;
            return MAP_FAILED;
        }
        if ((flags & MAP_SHARED) == 0) {
            errno = EINVAL;
            return MAP_FAILED;
        }
        for (std::size_t index = 0; index < buffers_.size(); ++index) {
            const Buffer& buffer = buffers_[index];
            if (off_t(index * buffer.length) == offset && length <= buffer.length && length > 0) {
                void* mapped = sys::mmap(address, length, protection, flags, buffer.memfd, 0);
                if (mapped != MAP_FAILED) {
                    mappings_[reinterpret_cast<std::uintptr_t>(mapped)] = {length, buffer.serial};
                    __atomic_store_n(&gAppMappings, int(mappings_.size()), __ATOMIC_RELEASE);
                    writeStatsLocked();
                }
                return mapped;
            }
        }
        errno = EINVAL;
        return MAP_FAILED;
    }

    // Forgets an application mapping of a buffer (the hook unmaps it); false for any other.
    bool forgetMappingLocked(void* address) {
        if (mappings_.erase(reinterpret_cast<std::uintptr_t>(address)) == 0) {
            return false;
        }
        __atomic_store_n(&gAppMappings, int(mappings_.size()), __ATOMIC_RELEASE);
        writeStatsLocked();
        return true;
    }

    // poll's answer for one device fd, from the card's state alone.
    short pollMaskLocked(int fd, short requested) {
        OpenFile& file = files_[fd];
        if (gone(file)) {
            return POLLERR | POLLHUP;
        }
        short mask = 0;
        if ((requested & POLLPRI) && !file.events.empty()) {
            mask |= POLLPRI;
        }
        if (requested & (POLLIN | POLLRDNORM)) {
            if (owner_ != fd || !streaming_) {
                mask |= POLLERR; // nothing to wait for, as the kernel answers
            } else if (!done_.empty()) {
                mask |= short(requested & (POLLIN | POLLRDNORM));
            }
        }
        return mask;
    }

private:
    Card() = default;

    bool gone(const OpenFile& file) const { return file.node != nodeGeneration_; }

    void loadConfigLocked(const char* path, const FileIdentity& identity) {
        configPath_ = path;
        configIdentity_ = identity;
        config_ = parseConfig(readWholeFile(path).value_or(""));
        // A new configuration is a new card: its defaults and fresh counters.
        stats_ = {};
        present_ = true;
        signal_ = config_.signal;
        lastSignalWidth_ = signal_.width;
        lastSignalHeight_ = signal_.height;
        controlIdentity_ = {};
        stale_ = false;
        if (!config_.formats.empty()) {
            const FrameSize& size = config_.formats.front().sizes.front();
            fillPixFormat(format_, config_.formats.front().fourcc, size.width, size.height);
            rate_ = size.rates.front();
        }
    }

    // Applies the control file when it was rewritten since the last look.
    void refreshControlLocked(std::unique_lock<std::mutex>& lock) {
        const FileIdentity identity = identityOf(config_.control);
        if (identity == controlIdentity_ || identity.size < 0) {
            return;
        }
        controlIdentity_ = identity;
        const auto text = readWholeFile(config_.control);
        if (!text) {
            return;
        }
        const ControlState state = parseControl(*text);
        if (!state.present && present_) {
            vanishLocked(lock);
        } else if (state.present && !present_) {
            present_ = true;
        }
        if (!(state.signal == signal_)) {
            signalChangedLocked(state.signal);
        }
        stats_.appliedGeneration = state.generation;
        updateReadinessLocked();
        writeStatsLocked();
    }

    void vanishLocked(std::unique_lock<std::mutex>& lock) {
        stopStreamingLocked(lock);
        // The node that comes back is a new device: nothing of the old queue holds it.
        freeBuffersLocked();
        owner_ = -1;
        present_ = false;
        ++nodeGeneration_;
        changed_.notify_all();
    }

    void signalChangedLocked(const Signal& signal) {
        if (signal.present) {
            if (streaming_ &&
                (signal.width != lastSignalWidth_ || signal.height != lastSignalHeight_)) {
                stale_ = true;
            }
            lastSignalWidth_ = signal.width;
            lastSignalHeight_ = signal.height;
        }
        signal_ = signal;
        for (auto& [fd, file] : files_) {
            if (!file.subscribedSourceChange || gone(file)) {
                continue;
            }
            // The kernel keeps one source-change event per fd and merges later changes into it.
            if (file.events.empty()) {
                v4l2_event event{};
                event.type = V4L2_EVENT_SOURCE_CHANGE;
                event.sequence = file.eventSequence++;
                const std::uint64_t now = monotonicNanoseconds();
                event.timestamp.tv_sec = time_t(now / 1'000'000'000u);
                event.timestamp.tv_nsec = long(now % 1'000'000'000u);
                file.events.push_back(event);
            }
            file.events.back().u.src_change.changes |= V4L2_EVENT_SRC_CH_RESOLUTION;
        }
    }

    // Keeps each fd's eventfd readable exactly while poll has something to report that can
    // arrive while the application waits (a done buffer, an event, the node gone).
    void updateReadinessLocked() {
        for (auto& [fd, file] : files_) {
            const bool ready = gone(file) || !file.events.empty() ||
                               (owner_ == fd && streaming_ && !done_.empty());
            if (ready && !file.eventfdReadable) {
                const std::uint64_t one = 1;
                [[maybe_unused]] const ssize_t written = sys::write(fd, &one, sizeof one);
                file.eventfdReadable = true;
            } else if (!ready && file.eventfdReadable) {
                std::uint64_t count = 0;
                [[maybe_unused]] const ssize_t got = sys::read(fd, &count, sizeof count);
                file.eventfdReadable = false;
            }
        }
    }

    void writeStatsLocked() {
        if (config_.stats.empty()) {
            return;
        }
        stats_.pid = ::getpid();
        stats_.openFds = files_.size();
        stats_.mappings = mappings_.size();
        stats_.streaming = streaming_ ? 1 : 0;
        replaceFile(config_.stats, statsText(stats_));
    }

    // Waits for the frame thread to let go of the buffer it fills, then returns every buffer
    // to the application.
    void stopStreamingLocked(std::unique_lock<std::mutex>& lock) {
        changed_.wait(lock, [this] { return !filling_; });
        streaming_ = false;
        queued_.clear();
        done_.clear();
        for (Buffer& buffer : buffers_) {
            buffer.state = Buffer::State::Dequeued;
        }
        updateReadinessLocked();
        changed_.notify_all();
    }

    void freeBuffersLocked() {
        for (Buffer& buffer : buffers_) {
            sys::munmap(buffer.memory, buffer.length);
            sys::close(buffer.memfd);
        }
        buffers_.clear();
    }

    int allocateBuffersLocked(std::uint32_t count) {
        const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
        const std::size_t length = (std::size_t(format_.sizeimage) + page - 1) / page * page;
        for (std::uint32_t i = 0; i < count; ++i) {
            Buffer buffer;
            buffer.memfd = sys::memfdCreate("lumo-v4l2card", MFD_CLOEXEC);
            if (buffer.memfd < 0 || ::ftruncate(buffer.memfd, off_t(length)) != 0) {
                const int error = errno;
                if (buffer.memfd >= 0) {
                    sys::close(buffer.memfd);
                }
                freeBuffersLocked();
                return -error;
            }
            void* memory =
                sys::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, buffer.memfd, 0);
            if (memory == MAP_FAILED) {
                const int error = errno;
                sys::close(buffer.memfd);
                freeBuffersLocked();
                return -error;
            }
            buffer.memory = static_cast<std::uint8_t*>(memory);
            buffer.length = length;
            buffer.serial = ++bufferSerial_;
            buffers_.push_back(buffer);
        }
        return 0;
    }

    void describeLocked(std::uint32_t index, v4l2_buffer& out) const {
        const Buffer& buffer = buffers_[index];
        const std::uint32_t type = out.type;
        out = {};
        out.index = index;
        out.type = type;
        out.memory = V4L2_MEMORY_MMAP;
        out.length = std::uint32_t(buffer.length);
        out.m.offset = std::uint32_t(index * buffer.length);
        out.field = V4L2_FIELD_NONE;
        out.flags = V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC | V4L2_BUF_FLAG_TSTAMP_SRC_SOE;
        if (buffer.state == Buffer::State::Queued || buffer.state == Buffer::State::Filling) {
            out.flags |= V4L2_BUF_FLAG_QUEUED;
        } else if (buffer.state == Buffer::State::Done) {
            out.flags |= V4L2_BUF_FLAG_DONE;
        }
        for (const auto& [address, mapping] : mappings_) {
            if (mapping.serial == buffer.serial) {
                out.flags |= V4L2_BUF_FLAG_MAPPED;
                break;
            }
        }
        out.bytesused = buffer.bytesused;
        out.sequence = buffer.sequence;
        out.timestamp.tv_sec = time_t(buffer.timestampNs / 1'000'000'000u);
        out.timestamp.tv_usec = suseconds_t(buffer.timestampNs % 1'000'000'000u / 1000u);
    }

    const PixelFormat* findFormat(std::uint32_t fourcc) const {
        for (const PixelFormat& format : config_.formats) {
            if (format.fourcc == fourcc) {
                return &format;
            }
        }
        return nullptr;
    }

    // The offered size nearest to width x height by UVC's measure: the area the two do not
    // share.
    static const FrameSize& nearestSize(const PixelFormat& format, int width, int height) {
        const FrameSize* best = &format.sizes.front();
        long bestDistance = -1;
        for (const FrameSize& size : format.sizes) {
            const long shared =
                long(std::min(size.width, width)) * long(std::min(size.height, height));
            const long distance =
                long(size.width) * size.height + long(width) * height - 2 * shared;
            if (bestDistance < 0 || distance < bestDistance) {
                best = &size;
                bestDistance = distance;
            }
        }
        return *best;
    }

    static Rate nearestRate(const FrameSize& size, double fps) {
        Rate best = size.rates.front();
        for (const Rate& rate : size.rates) {
            if (std::abs(rate.fps() - fps) < std::abs(best.fps() - fps)) {
                best = rate;
            }
        }
        return best;
    }

    const FrameSize* currentSize() const {
        const PixelFormat* format = findFormat(format_.pixelformat);
        if (format == nullptr) {
            return nullptr;
        }
        for (const FrameSize& size : format->sizes) {
            if (size.width == int(format_.width) && size.height == int(format_.height)) {
                return &size;
            }
        }
        return nullptr;
    }

    int negotiateFormat(v4l2_format& request, bool apply) {
        if (request.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || config_.formats.empty()) {
            return -EINVAL;
        }
        const PixelFormat* format = findFormat(request.fmt.pix.pixelformat);
        if (format == nullptr) {
            format = &config_.formats.front();
        }
        const FrameSize& size =
            nearestSize(*format, int(request.fmt.pix.width), int(request.fmt.pix.height));
        fillPixFormat(request.fmt.pix, format->fourcc, size.width, size.height);
        if (apply) {
            const double fps = rate_.fps();
            format_ = request.fmt.pix;
            rate_ = nearestRate(size, fps);
        }
        return 0;
    }

    int streamOnLocked() {
        if (buffers_.empty()) {
            return -EINVAL;
        }
        if (!streaming_) {
            streaming_ = true;
            stale_ = false;
            sequence_ = 0;
            nextTickNs_ = monotonicNanoseconds() + periodNs();
            changed_.notify_all();
        }
        return 0;
    }

    std::uint64_t periodNs() const {
        return std::uint64_t(1'000'000'000) * rate_.denominator / std::max(1u, rate_.numerator);
    }

    int dequeueLocked(int fd, v4l2_buffer& request, std::unique_lock<std::mutex>& lock) {
        for (;;) {
            // Looked up again after each wait: another thread may have closed the fd.
            const auto file = files_.find(fd);
            if (file == files_.end()) {
                return -EBADF;
            }
            if (gone(file->second)) {
                return -ENODEV;
            }
            if (!streaming_ || owner_ != fd) {
                return -EINVAL;
            }
            if (!done_.empty()) {
                break;
            }
            if (file->second.nonblocking) {
                return -EAGAIN;
            }
            changed_.wait(lock);
        }
        const std::uint32_t index = std::uint32_t(done_.front());
        done_.pop_front();
        buffers_[index].state = Buffer::State::Dequeued;
        describeLocked(index, request);
        stats_.maxDoneAfterDqbuf = std::max<std::uint64_t>(stats_.maxDoneAfterDqbuf, done_.size());
        updateReadinessLocked();
        writeStatsLocked();
        return 0;
    }

    // The frame's time of capture, for a reader that measures from it (frames=): appended, a
    // line at a time, through a descriptor of the card's own.
    void noteFrameLocked(std::uint32_t sequence, std::uint64_t tick) {
        if (config_.frames.empty()) {
            return;
        }
        if (framesFd_ < 0) {
            framesFd_ =
                sys::open(config_.frames.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        }
        if (framesFd_ >= 0) {
            char line[64];
            const int length = std::snprintf(line, sizeof line, "%u %llu\n", sequence,
                                             static_cast<unsigned long long>(tick));
            [[maybe_unused]] const ssize_t written =
                sys::write(framesFd_, line, static_cast<std::size_t>(length));
        }
    }

    void fillDvTimings(v4l2_dv_timings& timings) const {
        timings = {};
        timings.type = V4L2_DV_BT_656_1120;
        v4l2_bt_timings& bt = timings.bt;
        bt.width = std::uint32_t(signal_.width);
        bt.height = std::uint32_t(signal_.height);
        // CEA-861 blanking for the common sizes, a reduced blanking otherwise.
        std::uint32_t hblank = 160;
        std::uint32_t vblank = 45;
        if (signal_.width == 1920 && signal_.height == 1080) {
            hblank = 280;
        } else if (signal_.width == 1280 && signal_.height == 720) {
            hblank = 370;
            vblank = 30;
        } else if (signal_.width == 3840 && signal_.height == 2160) {
            hblank = 560;
            vblank = 90;
        }
        bt.hfrontporch = hblank / 4;
        bt.hsync = hblank / 4;
        bt.hbackporch = hblank - bt.hfrontporch - bt.hsync;
        bt.vfrontporch = 4;
        bt.vsync = 5;
        bt.vbackporch = vblank - bt.vfrontporch - bt.vsync;
        bt.polarities = V4L2_DV_HSYNC_POS_POL | V4L2_DV_VSYNC_POS_POL;
        bt.pixelclock = std::uint64_t(bt.width + hblank) * (bt.height + vblank) *
                        signal_.rate.numerator / std::max(1u, signal_.rate.denominator);
        bt.standards = V4L2_DV_BT_STD_CEA861;
    }

    // The frame thread: one frame per frame time of the negotiated rate while streaming, and
    // a look at the control file every few milliseconds.
    void run() {
        // A card does its work in its own hardware: where the machine has cores the program
        // under test was not given (a test pins it to two), the card's thread runs on those,
        // so that making the pictures is not charged to the program.
        cpu_set_t given;
        CPU_ZERO(&given);
        if (::sched_getaffinity(0, sizeof given, &given) == 0) {
            cpu_set_t others;
            CPU_ZERO(&others);
            const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
            for (int core = 0; core < cores && core < CPU_SETSIZE; ++core) {
                if (!CPU_ISSET(core, &given)) {
                    CPU_SET(core, &others);
                }
            }
            if (CPU_COUNT(&others) > 0) {
                ::sched_setaffinity(0, sizeof others, &others);
            }
        }
        // Owned by this thread alone: the picture's template and the encoder.
        std::unique_ptr<decklink::TestSignalRenderer> renderer;
        std::vector<std::uint8_t> picture;
        JpegEncoder jpeg;
        Prepared prepared;
        std::unique_lock lock(mutex);
        for (;;) {
            refreshControlLocked(lock);
            const std::uint64_t now = monotonicNanoseconds();
            if (streaming_ && now >= nextTickNs_) {
                const std::uint64_t period = periodNs();
                std::uint64_t tick = nextTickNs_;
                if (const std::uint64_t late = (now - tick) / period; late > 0) {
                    // Frame times this thread slept through are frames the card never made.
                    stats_.ticksMissed += late;
                    sequence_ += std::uint32_t(late);
                    tick += late * period;
                }
                nextTickNs_ = tick + period;
                if (signal_.present && !stale_) {
                    produceLocked(tick, renderer, picture, jpeg, prepared, lock);
                }
                writeStatsLocked();
                continue;
            }
            std::uint64_t wake =
                now + std::uint64_t(std::chrono::nanoseconds(kControlPollInterval).count());
            if (streaming_) {
                wake = std::min(wake, nextTickNs_);
            }
            changed_.wait_until(
                lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(wake)));
        }
    }

    // A frame made ahead of its time (rendered, converted, encoded), so that at the frame's
    // time only a copy is left to do, as a card's hardware has the picture ready when its time
    // comes: the card's own work does not count as the application's delay.
    struct Prepared {
        std::uint32_t sequence = 0;
        std::uint32_t width = 0, height = 0, pixelFormat = 0;
        std::vector<std::uint8_t> bytes;
        std::size_t used = 0;
        bool valid = false;
    };

    void prepare(Prepared& prepared, std::uint32_t sequence, const v4l2_pix_format& pix, Rate rate,
                 std::unique_ptr<decklink::TestSignalRenderer>& renderer,
                 std::vector<std::uint8_t>& picture, JpegEncoder& jpeg) {
        if (!renderer || renderer->format().width != int(pix.width) ||
            renderer->format().height != int(pix.height)) {
            renderer = std::make_unique<decklink::TestSignalRenderer>(decklink::SignalFormat{
                0, int(pix.width), int(pix.height), rate.numerator, rate.denominator});
            picture.resize(renderer->frameBytes());
        }
        renderer->render(sequence, picture.data());
        prepared.bytes.resize(std::max<std::size_t>(pix.sizeimage, 1));
        prepared.used =
            convertFrame(picture.data(), pix, prepared.bytes.data(), prepared.bytes.size(), jpeg);
        prepared.sequence = sequence;
        prepared.width = pix.width;
        prepared.height = pix.height;
        prepared.pixelFormat = pix.pixelformat;
        prepared.valid = true;
    }

    void produceLocked(std::uint64_t tick, std::unique_ptr<decklink::TestSignalRenderer>& renderer,
                       std::vector<std::uint8_t>& picture, JpegEncoder& jpeg, Prepared& prepared,
                       std::unique_lock<std::mutex>& lock) {
        const std::uint32_t sequence = sequence_++;
        if (queued_.empty()) {
            ++stats_.framesDropped;
            return;
        }
        const int index = queued_.front();
        queued_.pop_front();
        buffers_[std::size_t(index)].state = Buffer::State::Filling;
        filling_ = true;
        const v4l2_pix_format pix = format_;
        const Rate rate = rate_;
        std::uint8_t* memory = buffers_[std::size_t(index)].memory;
        const std::size_t capacity = buffers_[std::size_t(index)].length;
        lock.unlock();
        // The buffer is this thread's until it is marked done: STREAMOFF, REQBUFS and the
        // node's vanishing all wait for filling_ to fall.
        if (!prepared.valid || prepared.sequence != sequence || prepared.width != pix.width ||
            prepared.height != pix.height || prepared.pixelFormat != pix.pixelformat) {
            prepare(prepared, sequence, pix, rate, renderer, picture, jpeg);
        }
        const std::size_t used = std::min(prepared.used, capacity);
        std::memcpy(memory, prepared.bytes.data(), used);
        prepared.valid = false;
        lock.lock();
        filling_ = false;
        Buffer& buffer = buffers_[std::size_t(index)];
        buffer.bytesused = std::uint32_t(used);
        buffer.sequence = sequence;
        buffer.timestampNs = tick;
        buffer.state = Buffer::State::Done;
        done_.push_back(index);
        ++stats_.framesProduced;
        noteFrameLocked(sequence, tick);
        stats_.maxDoneWaiting = std::max<std::uint64_t>(stats_.maxDoneWaiting, done_.size());
        updateReadinessLocked();
        changed_.notify_all();
        // The next frame, made now for its time.
        lock.unlock();
        prepare(prepared, sequence + 1, pix, rate, renderer, picture, jpeg);
        lock.lock();
    }

    // Configuration and control: written by whichever thread holds mutex.
    std::string configPath_;
    FileIdentity configIdentity_;
    CardConfig config_;
    FileIdentity controlIdentity_;
    bool present_ = true;
    std::uint64_t nodeGeneration_ = 1;
    Signal signal_;
    int lastSignalWidth_ = 0; // size of the last signal that was present
    int lastSignalHeight_ = 0;
    bool stale_ = false; // the signal's size changed during this stream
    CardStats stats_;

    // The negotiated format and rate.
    v4l2_pix_format format_{};
    Rate rate_{30, 1};

    // The queue.
    std::map<int, OpenFile> files_;
    int owner_ = -1;    // the fd whose REQBUFS holds the buffers
    int framesFd_ = -1; // frames=, opened at the first frame
    std::vector<Buffer> buffers_;
    std::uint64_t bufferSerial_ = 0;
    std::deque<int> queued_;
    std::deque<int> done_;
    bool streaming_ = false;
    bool filling_ = false; // the frame thread writes a buffer outside the lock
    std::uint32_t sequence_ = 0;
    std::uint64_t nextTickNs_ = 0;
    std::map<std::uintptr_t, AppMapping> mappings_;
    pid_t producerPid_ = 0;

    // Signalled on every change a waiter may wait for: a done buffer, the stream stopping,
    // the frame thread letting go of a buffer, the node vanishing, a new STREAMON.
    std::condition_variable changed_;
};

template <typename T>
T& argument(void* arg) {
    return *static_cast<T*>(arg);
}

void copyString(std::uint8_t* out, std::size_t size, const std::string& text) {
    std::memset(out, 0, size);
    std::memcpy(out, text.data(), std::min(size - 1, text.size()));
}

int Card::ioctlLocked(int fd, unsigned long request, void* arg,
                      std::unique_lock<std::mutex>& lock) {
    OpenFile& file = files_[fd];
    if (gone(file)) {
        return -ENODEV;
    }
    if (arg == nullptr) {
        return -EFAULT;
    }
    const bool queueBusy = owner_ != -1 && owner_ != fd;
    switch (request) {
    case VIDIOC_QUERYCAP: {
        auto& cap = argument<v4l2_capability>(arg);
        cap = {};
        copyString(cap.driver, sizeof cap.driver, "uvcvideo");
        copyString(cap.card, sizeof cap.card, config_.card);
        copyString(cap.bus_info, sizeof cap.bus_info, config_.bus);
        cap.version = kDriverVersion;
        cap.device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_EXT_PIX_FORMAT;
        cap.capabilities = cap.device_caps | V4L2_CAP_DEVICE_CAPS;
        return 0;
    }
    case VIDIOC_ENUM_FMT: {
        auto& desc = argument<v4l2_fmtdesc>(arg);
        if (desc.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || desc.index >= config_.formats.size()) {
            return -EINVAL;
        }
        const std::uint32_t index = desc.index;
        const std::uint32_t format = config_.formats[index].fourcc;
        desc = {};
        desc.index = index;
        desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        desc.pixelformat = format;
        desc.flags = isCompressed(format) ? V4L2_FMT_FLAG_COMPRESSED : 0;
        copyString(desc.description, sizeof desc.description, formatDescription(format));
        return 0;
    }
    case VIDIOC_ENUM_FRAMESIZES: {
        auto& sizes = argument<v4l2_frmsizeenum>(arg);
        const PixelFormat* format = findFormat(sizes.pixel_format);
        if (format == nullptr || sizes.index >= format->sizes.size()) {
            return -EINVAL;
        }
        sizes.type = V4L2_FRMSIZE_TYPE_DISCRETE;
        sizes.discrete.width = std::uint32_t(format->sizes[sizes.index].width);
        sizes.discrete.height = std::uint32_t(format->sizes[sizes.index].height);
        return 0;
    }
    case VIDIOC_ENUM_FRAMEINTERVALS: {
        auto& intervals = argument<v4l2_frmivalenum>(arg);
        const PixelFormat* format = findFormat(intervals.pixel_format);
        if (format == nullptr) {
            return -EINVAL;
        }
        for (const FrameSize& size : format->sizes) {
            if (size.width == int(intervals.width) && size.height == int(intervals.height)) {
                if (intervals.index >= size.rates.size()) {
                    return -EINVAL;
                }
                intervals.type = V4L2_FRMIVAL_TYPE_DISCRETE;
                intervals.discrete.numerator = size.rates[intervals.index].denominator;
                intervals.discrete.denominator = size.rates[intervals.index].numerator;
                return 0;
            }
        }
        return -EINVAL;
    }
    case VIDIOC_G_FMT: {
        auto& format = argument<v4l2_format>(arg);
        if (format.type != V4L2_BUF_TYPE_VIDEO_CAPTURE) {
            return -EINVAL;
        }
        format.fmt.pix = format_;
        return 0;
    }
    case VIDIOC_TRY_FMT:
        return negotiateFormat(argument<v4l2_format>(arg), false);
    case VIDIOC_S_FMT:
        if (queueBusy || !buffers_.empty()) {
            return -EBUSY;
        }
        return negotiateFormat(argument<v4l2_format>(arg), true);
    case VIDIOC_G_PARM:
    case VIDIOC_S_PARM: {
        auto& parm = argument<v4l2_streamparm>(arg);
        if (parm.type != V4L2_BUF_TYPE_VIDEO_CAPTURE) {
            return -EINVAL;
        }
        if (request == VIDIOC_S_PARM) {
            if (streaming_ || queueBusy) {
                return -EBUSY;
            }
            const v4l2_fract wanted = parm.parm.capture.timeperframe;
            if (const FrameSize* size = currentSize();
                size != nullptr && wanted.numerator != 0 && wanted.denominator != 0) {
                rate_ = nearestRate(*size, double(wanted.denominator) / wanted.numerator);
            }
        }
        parm.parm.capture = {};
        parm.parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
        parm.parm.capture.timeperframe = {rate_.denominator, rate_.numerator};
        return 0;
    }
    case VIDIOC_REQBUFS: {
        auto& req = argument<v4l2_requestbuffers>(arg);
        if (req.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || req.memory != V4L2_MEMORY_MMAP) {
            return -EINVAL;
        }
        if (queueBusy || streaming_) {
            return -EBUSY;
        }
        stats_.buffersRequested = req.count;
        freeBuffersLocked();
        queued_.clear();
        done_.clear();
        owner_ = -1;
        if (req.count > 0) {
            if (const int error = allocateBuffersLocked(std::min(req.count, kMaxBuffers));
                error != 0) {
                return error;
            }
            owner_ = fd;
        }
        req.count = std::uint32_t(buffers_.size());
        req.capabilities = V4L2_BUF_CAP_SUPPORTS_MMAP;
        stats_.buffersGranted = req.count;
        writeStatsLocked();
        return 0;
    }
    case VIDIOC_QUERYBUF: {
        auto& buffer = argument<v4l2_buffer>(arg);
        if (buffer.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || buffer.index >= buffers_.size()) {
            return -EINVAL;
        }
        describeLocked(buffer.index, buffer);
        return 0;
    }
    case VIDIOC_QBUF: {
        auto& buffer = argument<v4l2_buffer>(arg);
        if (queueBusy) {
            return -EBUSY;
        }
        if (buffer.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || buffer.memory != V4L2_MEMORY_MMAP ||
            buffer.index >= buffers_.size() ||
            buffers_[buffer.index].state != Buffer::State::Dequeued) {
            return -EINVAL;
        }
        buffers_[buffer.index].state = Buffer::State::Queued;
        queued_.push_back(int(buffer.index));
        describeLocked(buffer.index, buffer);
        return 0;
    }
    case VIDIOC_DQBUF: {
        auto& buffer = argument<v4l2_buffer>(arg);
        if (queueBusy) {
            return -EBUSY;
        }
        if (buffer.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || buffer.memory != V4L2_MEMORY_MMAP) {
            return -EINVAL;
        }
        return dequeueLocked(fd, buffer, lock);
    }
    case VIDIOC_STREAMON:
    case VIDIOC_STREAMOFF: {
        if (argument<int>(arg) != V4L2_BUF_TYPE_VIDEO_CAPTURE) {
            return -EINVAL;
        }
        if (queueBusy) {
            return -EBUSY;
        }
        int result = 0;
        if (request == VIDIOC_STREAMON) {
            result = streamOnLocked();
        } else {
            stopStreamingLocked(lock);
        }
        writeStatsLocked();
        return result;
    }
    case VIDIOC_SUBSCRIBE_EVENT:
    case VIDIOC_UNSUBSCRIBE_EVENT: {
        const auto& sub = argument<v4l2_event_subscription>(arg);
        const bool all = request == VIDIOC_UNSUBSCRIBE_EVENT && sub.type == V4L2_EVENT_ALL;
        if (sub.type != V4L2_EVENT_SOURCE_CHANGE && !all) {
            return -EINVAL;
        }
        file.subscribedSourceChange = request == VIDIOC_SUBSCRIBE_EVENT;
        if (!file.subscribedSourceChange) {
            file.events.clear();
            updateReadinessLocked();
        }
        return 0;
    }
    case VIDIOC_DQEVENT: {
        if (file.events.empty()) {
            return -ENOENT;
        }
        auto& event = argument<v4l2_event>(arg);
        event = file.events.front();
        file.events.pop_front();
        event.pending = std::uint32_t(file.events.size());
        updateReadinessLocked();
        return 0;
    }
    case VIDIOC_QUERY_DV_TIMINGS:
        if (!signal_.present) {
            return -ENOLINK;
        }
        fillDvTimings(argument<v4l2_dv_timings>(arg));
        return 0;
    case VIDIOC_G_INPUT:
        argument<int>(arg) = 0;
        return 0;
    case VIDIOC_S_INPUT:
        return argument<int>(arg) == 0 ? 0 : -EINVAL;
    case VIDIOC_ENUMINPUT: {
        auto& input = argument<v4l2_input>(arg);
        if (input.index != 0) {
            return -EINVAL;
        }
        input = {};
        copyString(input.name, sizeof input.name, "Camera 1");
        input.type = V4L2_INPUT_TYPE_CAMERA;
        input.status = signal_.present ? 0 : V4L2_IN_ST_NO_SIGNAL;
        return 0;
    }
    default:
        // Analogue standards (ENUMSTD, G_STD, S_STD) among them, as on a UVC device.
        return -ENOTTY;
    }
}

int failWith(int negativeErrno) {
    errno = -negativeErrno;
    return -1;
}

// Answers an open of the card's node; false for any other path.
bool interceptOpen(const char* path, int flags, int& result) {
    Card& card = Card::instance();
    std::unique_lock lock(card.mutex);
    if (!card.matchesLocked(path)) {
        return false;
    }
    const int fd = card.openLocked(flags, lock);
    result = fd < 0 ? failWith(fd) : fd;
    return true;
}

// poll and ppoll: the device fds wait on their eventfds, and their answers come from the card.
int pollDevices(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask) {
    Card& card = Card::instance();
    std::vector<pollfd> waited(fds, fds + count);
    std::vector<bool> device(count, false);
    const std::uint64_t deadline = timeout == nullptr
                                       ? 0
                                       : monotonicNanoseconds() +
                                             std::uint64_t(timeout->tv_sec) * 1'000'000'000u +
                                             std::uint64_t(timeout->tv_nsec);
    for (;;) {
        bool anyReady = false;
        {
            std::lock_guard guard(card.mutex);
            for (nfds_t i = 0; i < count; ++i) {
                device[i] = fds[i].fd >= 0 && card.owns(fds[i].fd);
                if (device[i]) {
                    waited[i].events = POLLIN;
                    anyReady = anyReady || card.pollMaskLocked(fds[i].fd, fds[i].events) != 0;
                }
                waited[i].revents = 0;
            }
        }
        timespec remaining{};
        const timespec* wait = &remaining;
        if (!anyReady) {
            if (timeout == nullptr) {
                wait = nullptr;
            } else {
                const std::uint64_t now = monotonicNanoseconds();
                const std::uint64_t left = deadline > now ? deadline - now : 0;
                remaining = {time_t(left / 1'000'000'000u), long(left % 1'000'000'000u)};
            }
        }
        const int woke = sys::ppoll(waited.data(), count, wait, mask);
        if (woke < 0) {
            return woke;
        }
        int ready = 0;
        {
            std::lock_guard guard(card.mutex);
            for (nfds_t i = 0; i < count; ++i) {
                fds[i].revents = device[i] && card.owns(fds[i].fd)
                                     ? card.pollMaskLocked(fds[i].fd, fds[i].events)
                                     : waited[i].revents;
                ready += fds[i].revents != 0 ? 1 : 0;
            }
        }
        if (ready > 0 || (timeout != nullptr && monotonicNanoseconds() >= deadline)) {
            return ready;
        }
        if (woke > 0) {
            // An eventfd woke for something this caller did not ask for.
            ::usleep(1000);
        }
    }
}

bool anyDeviceFd(const pollfd* fds, nfds_t count) {
    Card& card = Card::instance();
    std::lock_guard guard(card.mutex);
    for (nfds_t i = 0; i < count; ++i) {
        if (fds[i].fd >= 0 && card.owns(fds[i].fd)) {
            return true;
        }
    }
    return false;
}

// The hooks' ways into the card, once a device fd may be involved: each answers whether the fd
// was the card's, and what the call returns.
bool closeIfDevice(int fd, int& result) {
    Card& card = Card::instance();
    std::unique_lock lock(card.mutex);
    if (!card.owns(fd)) {
        return false;
    }
    result = card.closeLocked(fd, lock);
    return true;
}

bool ioctlIfDevice(int fd, unsigned long request, void* arg, int& result) {
    Card& card = Card::instance();
    std::unique_lock lock(card.mutex);
    if (!card.owns(fd)) {
        return false;
    }
    const int answer = card.ioctlLocked(fd, request, arg, lock);
    result = answer < 0 ? failWith(answer) : answer;
    return true;
}

bool mmapIfDevice(void* address, std::size_t length, int protection, int flags, int fd,
                  off_t offset, void*& result) {
    Card& card = Card::instance();
    std::lock_guard guard(card.mutex);
    if (!card.owns(fd)) {
        return false;
    }
    result = card.mmapLocked(fd, address, length, protection, flags, offset);
    return true;
}

void forgetMapping(void* address) {
    Card& card = Card::instance();
    std::lock_guard guard(card.mutex);
    card.forgetMappingLocked(address);
}

bool readIfDevice(int fd, ssize_t& result) {
    Card& card = Card::instance();
    std::lock_guard guard(card.mutex);
    if (!card.owns(fd)) {
        return false;
    }
    // A UVC device has no read() I/O.
    result = failWith(-EINVAL);
    return true;
}

LUMO_UNINSTRUMENTED bool cardConfigured() {
    return std::getenv("LUMO_V4L2_CARD") != nullptr;
}

// An open that may be of the card's node: only a path the card can match, with a card named.
LUMO_UNINSTRUMENTED bool mayBeCard(int directory, const char* path) {
    return (directory == AT_FDCWD || path[0] == '/') && cardConfigured();
}

} // namespace
} // namespace lumo::test::v4l2card

namespace card = lumo::test::v4l2card;
namespace sys = lumo::test::v4l2card::sys;

// The hooks. Uninstrumented, and calling only the kernel until a device fd or the card's node is
// involved (see sys above).
extern "C" {

#define LUMO_OPEN_MODE(flags)                                                                      \
    int mode = 0;                                                                                  \
    if ((flags) & (O_CREAT | O_TMPFILE)) {                                                         \
        va_list args;                                                                              \
        va_start(args, flags);                                                                     \
        mode = va_arg(args, int);                                                                  \
        va_end(args);                                                                              \
    }

LUMO_UNINSTRUMENTED int openat(int directory, const char* path, int flags, ...) {
    LUMO_OPEN_MODE(flags)
    int result = 0;
    if (card::mayBeCard(directory, path) && card::interceptOpen(path, flags, result)) {
        return result;
    }
    return sys::openat(directory, path, flags, mode);
}

LUMO_UNINSTRUMENTED int openat64(int directory, const char* path, int flags, ...) {
    LUMO_OPEN_MODE(flags)
    int result = 0;
    if (card::mayBeCard(directory, path) && card::interceptOpen(path, flags, result)) {
        return result;
    }
    return sys::openat(directory, path, flags, mode);
}

LUMO_UNINSTRUMENTED int open(const char* path, int flags, ...) {
    LUMO_OPEN_MODE(flags)
    int result = 0;
    if (card::mayBeCard(AT_FDCWD, path) && card::interceptOpen(path, flags, result)) {
        return result;
    }
    return sys::openat(AT_FDCWD, path, flags, mode);
}

LUMO_UNINSTRUMENTED int open64(const char* path, int flags, ...) {
    LUMO_OPEN_MODE(flags)
    int result = 0;
    if (card::mayBeCard(AT_FDCWD, path) && card::interceptOpen(path, flags, result)) {
        return result;
    }
    return sys::openat(AT_FDCWD, path, flags, mode);
}

#undef LUMO_OPEN_MODE

LUMO_UNINSTRUMENTED int __open_2(const char* path, int flags) {
    int result = 0;
    if (card::mayBeCard(AT_FDCWD, path) && card::interceptOpen(path, flags, result)) {
        return result;
    }
    return sys::openat(AT_FDCWD, path, flags, 0);
}

LUMO_UNINSTRUMENTED int __open64_2(const char* path, int flags) {
    int result = 0;
    if (card::mayBeCard(AT_FDCWD, path) && card::interceptOpen(path, flags, result)) {
        return result;
    }
    return sys::openat(AT_FDCWD, path, flags, 0);
}

LUMO_UNINSTRUMENTED int __openat_2(int directory, const char* path, int flags) {
    int result = 0;
    if (card::mayBeCard(directory, path) && card::interceptOpen(path, flags, result)) {
        return result;
    }
    return sys::openat(directory, path, flags, 0);
}

LUMO_UNINSTRUMENTED int __openat64_2(int directory, const char* path, int flags) {
    int result = 0;
    if (card::mayBeCard(directory, path) && card::interceptOpen(path, flags, result)) {
        return result;
    }
    return sys::openat(directory, path, flags, 0);
}

LUMO_UNINSTRUMENTED int close(int fd) {
    int result = 0;
    if (card::deviceFds() > 0 && card::closeIfDevice(fd, result)) {
        return result;
    }
    return sys::close(fd);
}

LUMO_UNINSTRUMENTED int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    int result = 0;
    if (card::deviceFds() > 0 && card::ioctlIfDevice(fd, request, arg, result)) {
        return result;
    }
    return sys::ioctl(fd, request, arg);
}

LUMO_UNINSTRUMENTED void* mmap(void* address, size_t length, int protection, int flags, int fd,
                               off_t offset) noexcept {
    void* result = nullptr;
    if (fd >= 0 && card::deviceFds() > 0 &&
        card::mmapIfDevice(address, length, protection, flags, fd, offset, result)) {
        return result;
    }
    return sys::mmap(address, length, protection, flags, fd, offset);
}

LUMO_UNINSTRUMENTED void* mmap64(void* address, size_t length, int protection, int flags, int fd,
                                 off64_t offset) noexcept {
    return mmap(address, length, protection, flags, fd, off_t(offset));
}

LUMO_UNINSTRUMENTED int munmap(void* address, size_t length) noexcept {
    if (card::appMappings() > 0) {
        card::forgetMapping(address);
    }
    return sys::munmap(address, length);
}

LUMO_UNINSTRUMENTED ssize_t read(int fd, void* out, size_t size) {
    ssize_t result = 0;
    if (card::deviceFds() > 0 && card::readIfDevice(fd, result)) {
        return result;
    }
    return sys::read(fd, out, size);
}

// glibc declares the poll array write-only, though poll reads each entry's fd and events first.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

LUMO_UNINSTRUMENTED int ppoll(pollfd* fds, nfds_t count, const timespec* timeout,
                              const sigset_t* mask) {
    if (card::deviceFds() > 0 && card::anyDeviceFd(fds, count)) {
        return card::pollDevices(fds, count, timeout, mask);
    }
    return sys::ppoll(fds, count, timeout, mask);
}

LUMO_UNINSTRUMENTED int poll(pollfd* fds, nfds_t count, int timeoutMs) {
    const timespec timeout{timeoutMs / 1000, long(timeoutMs % 1000) * 1'000'000};
    return ppoll(fds, count, timeoutMs < 0 ? nullptr : &timeout, nullptr);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

} // extern "C"
