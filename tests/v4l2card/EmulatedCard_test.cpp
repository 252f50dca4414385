// The emulated V4L2 capture card, driven as an application and as ffmpeg drive a real one. The
// card's code is linked into this program, so its open/ioctl/mmap/poll answer here; ffmpeg gets
// the same code as a preloaded library.
#include "fixtures/ScratchDir.h"
#include "fixtures/V4l2Card.h"
#include "platform/decklink/testsignal/TestSignal.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace lumo::test {
namespace {

using namespace std::chrono_literals;
using v4l2card::fourcc;

// Repeats the call while a signal interrupts it, so a caller never sees EINTR. Any other failure
// comes back as -1 with errno still set, which the callers read straight afterwards.
int xioctl(int fd, unsigned long request, void* arg) {
    int result = 0;
    do {
        result = ::ioctl(fd, request, arg);
    } while (result < 0 && errno == EINTR);
    return result;
}

// The errno of a failing ioctl, 0 when it succeeds.
int ioctlError(int fd, unsigned long request, void* arg) {
    // errno is read only after a failure, because a successful call leaves whatever older value
    // was in it.
    return xioctl(fd, request, arg) == 0 ? 0 : errno;
}

// Widens to 64 bits before multiplying, so the seconds cannot overflow on the way. 2 s and 500,000
// us give 2,500,000,000 ns, the same unit as monotonicNow().
std::uint64_t nanoseconds(const timeval& time) {
    return std::uint64_t(time.tv_sec) * 1'000'000'000u + std::uint64_t(time.tv_usec) * 1000u;
}

// Reads CLOCK_MONOTONIC, the clock the buffers' timestamps are flagged with, so that the two can
// be compared directly.
std::uint64_t monotonicNow() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::uint64_t(now.tv_sec) * 1'000'000'000u + std::uint64_t(now.tv_nsec);
}

// Owns one descriptor and closes it at the end of the scope or on reset(). It cannot be copied:
// two owners would close the same number twice, and the second close could hit a file opened in
// between. A negative value from a failed open is held but never closed.
class Fd {
public:
    explicit Fd(int fd)
        : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        // With -1 stored, a second reset(), such as the destructor's after an explicit one, does
        // nothing.
        fd_ = -1;
    }

private:
    int fd_;
};

// A client of the card through the whole streaming path: format and rate set, buffers granted,
// mapped and queued, the stream on.
class Capture {
public:
    // O_NONBLOCK decides how dequeueReady() behaves with no frame done: it returns at once with
    // EAGAIN, or it waits inside DQBUF. A failed open leaves a negative fd, which stop() checks
    // for.
    Capture(const std::string& path, bool nonblocking = true)
        : fd_(::open(path.c_str(), O_RDWR | (nonblocking ? O_NONBLOCK : 0))) {}
    // The body runs before fd_ is destroyed, so the ioctls in stop() still have an open
    // descriptor.
    ~Capture() { stop(); }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    int fd() const { return fd_.get(); }
    // The format as the card answered it in prepare(), which may differ from the one asked for.
    const v4l2_pix_format& format() const { return format_; }
    std::uint32_t granted() const { return std::uint32_t(mappings_.size()); }

    // Sets the format and rate and maps count buffers; false (with a failure recorded) when a
    // step fails.
    bool prepare(std::uint32_t pixelFormat, int width, int height, std::uint32_t fps,
                 std::uint32_t count) {
        v4l2_format format{};
        format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        format.fmt.pix.pixelformat = pixelFormat;
        format.fmt.pix.width = std::uint32_t(width);
        format.fmt.pix.height = std::uint32_t(height);
        EXPECT_EQ(xioctl(fd(), VIDIOC_S_FMT, &format), 0) << std::strerror(errno);
        // S_FMT writes the granted values back into the struct. An MJPG request for 1300x700 may
        // come back as 1280x720, and readers of the buffers must go by that.
        format_ = format.fmt.pix;
        v4l2_streamparm parm{};
        parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        // V4L2 takes the interval between frames and not the rate, so 60 fps is written as 1/60 s.
        parm.parm.capture.timeperframe = {1, fps};
        EXPECT_EQ(xioctl(fd(), VIDIOC_S_PARM, &parm), 0) << std::strerror(errno);
        // Buffers come last because the card refuses S_FMT with EBUSY once they exist. To change
        // the format, call stop() first and then prepare() again.
        v4l2_requestbuffers request{};
        request.count = count;
        request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        request.memory = V4L2_MEMORY_MMAP;
        if (xioctl(fd(), VIDIOC_REQBUFS, &request) != 0) {
            ADD_FAILURE() << "REQBUFS: " << std::strerror(errno);
            return false;
        }
        // request.count now holds the number granted, not the number asked for: after a request
        // for 256 the loop may run to 32.
        for (std::uint32_t i = 0; i < request.count; ++i) {
            v4l2_buffer buffer{};
            buffer.index = i;
            buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            buffer.memory = V4L2_MEMORY_MMAP;
            EXPECT_EQ(xioctl(fd(), VIDIOC_QUERYBUF, &buffer), 0);
            // QUERYBUF supplies the length and the offset that selects this buffer. The mapping
            // has to be MAP_SHARED, as the card refuses a private one.
            void* memory = ::mmap(nullptr, buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd(),
                                  buffer.m.offset);
            if (memory == MAP_FAILED) {
                ADD_FAILURE() << "mmap: " << std::strerror(errno);
                return false;
            }
            // Buffers are mapped in index order, so the position in mappings_ equals the V4L2
            // buffer index. data() depends on that.
            mappings_.push_back({static_cast<std::uint8_t*>(memory), buffer.length});
        }
        return true;
    }

    // Needs a successful prepare(). All granted buffers are queued before STREAMON, so the card
    // has somewhere to put the first frames.
    void start() {
        for (std::uint32_t i = 0; i < granted(); ++i) {
            queue(i);
        }
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        EXPECT_EQ(xioctl(fd(), VIDIOC_STREAMON, &type), 0) << std::strerror(errno);
    }

    // Hands the buffer to the card, which may overwrite it from then on, so read the picture
    // first. Queueing an index that is already queued fails with EINVAL.
    void queue(std::uint32_t index) {
        v4l2_buffer buffer{};
        buffer.index = index;
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_MMAP;
        EXPECT_EQ(xioctl(fd(), VIDIOC_QBUF, &buffer), 0) << std::strerror(errno);
    }

    // The next done buffer, waiting for it with poll up to timeout.
    std::optional<v4l2_buffer> dequeue(std::chrono::milliseconds timeout) {
        pollfd entry{fd(), POLLIN, 0};
        // A timeout, a poll error and a wakeup with only POLLERR all end here. DQBUF is not tried
        // then, so lastError() keeps its earlier value.
        if (::poll(&entry, 1, int(timeout.count())) <= 0 || !(entry.revents & POLLIN)) {
            return std::nullopt;
        }
        return dequeueReady();
    }

    // A done buffer if there is one now (the fd is non-blocking), or what DQBUF blocks for.
    std::optional<v4l2_buffer> dequeueReady() {
        // Only type and memory are set. The card fills in index, bytesused, sequence and timestamp
        // for the frame it hands over.
        v4l2_buffer buffer{};
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_MMAP;
        if (xioctl(fd(), VIDIOC_DQBUF, &buffer) != 0) {
            // Saved at once, since later library calls may change errno before the test looks at
            // it.
            lastError_ = errno;
            return std::nullopt;
        }
        return buffer;
    }
    int lastError() const { return lastError_; }

    // The pointer is good until stop() unmaps the buffer. at() throws for an index that was never
    // mapped.
    const std::uint8_t* data(const v4l2_buffer& buffer) const {
        return mappings_.at(buffer.index).memory;
    }

    // Undoes prepare() and start() in reverse: stream off, mappings gone, buffers released. The
    // ioctl results are ignored, so it can run twice, before streaming, or on a node that has
    // vanished. The descriptor stays open, which lets prepare() follow on the same fd.
    void stop() {
        if (fd() < 0) {
            return;
        }
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        xioctl(fd(), VIDIOC_STREAMOFF, &type);
        for (const Mapping& mapping : mappings_) {
            ::munmap(mapping.memory, mapping.length);
        }
        mappings_.clear();
        // A count of zero, left by the initialiser, asks the card to free the buffers, which also
        // gives up ownership of the queue.
        v4l2_requestbuffers request{};
        request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        request.memory = V4L2_MEMORY_MMAP;
        xioctl(fd(), VIDIOC_REQBUFS, &request);
    }

    // The stream has to be stopped while the descriptor is still open; the other way round, stop()
    // would return early and leave the mappings in place.
    void close() {
        stop();
        fd_.reset();
    }

private:
    struct Mapping {
        std::uint8_t* memory;
        std::size_t length;
    };
    Fd fd_;
    v4l2_pix_format format_{};
    std::vector<Mapping> mappings_;
    int lastError_ = 0;
};

// Keeps one libavcodec MJPEG context, frame and packet for many pictures. The frame that decode()
// returns belongs to the decoder and is overwritten by the next call, so it must be used before
// then.
class JpegDecoder {
public:
    JpegDecoder() {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
        context_ = avcodec_alloc_context3(codec);
        avcodec_open2(context_, codec, nullptr);
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
    }
    ~JpegDecoder() {
        avcodec_free_context(&context_);
        av_frame_free(&frame_);
        av_packet_free(&packet_);
    }
    JpegDecoder(const JpegDecoder&) = delete;
    JpegDecoder& operator=(const JpegDecoder&) = delete;

    // The decoded picture, or null when the bytes are no JPEG.
    const AVFrame* decode(const std::uint8_t* data, std::size_t size) {
        // The packet takes a non-const pointer but merely borrows the bytes here: it has no buffer
        // reference, so freeing the packet leaves the mapped memory alone.
        packet_->data = const_cast<std::uint8_t*>(data);
        packet_->size = int(size);
        // Each JPEG stands by itself, so one packet sent yields one frame received, with no delay
        // to drain.
        if (avcodec_send_packet(context_, packet_) < 0 ||
            avcodec_receive_frame(context_, frame_) < 0) {
            return nullptr;
        }
        return frame_;
    }

private:
    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
};

// The test signal's frame number read back from a buffer of the format.
std::optional<std::uint32_t> frameNumber(const std::uint8_t* data, std::size_t used,
                                         const v4l2_pix_format& pix, JpegDecoder& jpeg) {
    const int width = int(pix.width);
    const int height = int(pix.height);
    const auto* words = reinterpret_cast<const std::uint16_t*>(data);
    switch (pix.pixelformat) {
    case V4L2_PIX_FMT_YUYV:
        // YUYV stores luma in the even bytes, so pixel x of a line is at byte 2 * x: pixel 3 is
        // byte 6. Chroma is not read.
        return decklink::decodeFrameNumber(
            width, height, [&](int x, int y) { return data[y * pix.bytesperline + 2 * x]; });
    case V4L2_PIX_FMT_UYVY:
        return decklink::decodeFrameNumber(data, width, height);
    case V4L2_PIX_FMT_NV12:
        // The luma plane comes first with one byte per pixel, so the chroma plane behind it is
        // never reached.
        return decklink::decodeFrameNumber(
            width, height, [&](int x, int y) { return data[y * pix.bytesperline + x]; });
    case V4L2_PIX_FMT_P010:
        return decklink::decodeFrameNumber(width, height, [&](int x, int y) {
            // Indexed in 16-bit words and not in bytes, hence width and not bytesperline. The top
            // eight bits serve as the luma value, so 0x4000 gives 64. A word with any of the low
            // six bits set gives -1000, far outside 0 to 255, so it cannot pass for a luma sample.
            const std::uint16_t word = words[y * width + x];
            // Ten bits at the top of the word, nothing below them.
            return (word & 0x3f) == 0 ? word >> 8 : -1000;
        });
    case V4L2_PIX_FMT_MJPEG: {
        // The compressed size differs from frame to frame, so this is the one format that needs
        // the used byte count.
        const AVFrame* frame = jpeg.decode(data, used);
        if (frame == nullptr || frame->width != width || frame->height != height) {
            return std::nullopt;
        }
        // A decoded line may be padded beyond the picture's width, so rows are found through
        // linesize and not through width.
        return decklink::decodeFrameNumber(width, height, [&](int x, int y) {
            return frame->data[0][y * frame->linesize[0] + x];
        });
    }
    default:
        return std::nullopt;
    }
}

TEST(V4l2CardTest, AnswersAsAUvcDeviceWithTheConfiguredModes) {
    ScratchDir scratch;
    V4l2Card card(scratch.path(), V4l2Card::usb2Grabber());
    Fd fd(::open(card.devicePath().c_str(), O_RDWR));
    ASSERT_GE(fd.get(), 0) << std::strerror(errno);

    v4l2_capability cap{};
    ASSERT_EQ(xioctl(fd.get(), VIDIOC_QUERYCAP, &cap), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(cap.driver), "uvcvideo");
    EXPECT_STREQ(reinterpret_cast<const char*>(cap.card), "USB Video: USB Video");
    EXPECT_STREQ(reinterpret_cast<const char*>(cap.bus_info), "usb-0000:00:14.0-1");
    EXPECT_EQ(cap.device_caps & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING),
              V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING);
    // This flag is what tells an application that the device_caps field checked above is filled
    // in.
    EXPECT_TRUE(cap.capabilities & V4L2_CAP_DEVICE_CAPS);

    // The formats, sizes and intervals, each list in the configuration's order and ending in
    // EINVAL.
    std::string listed;
    // The three nested loops have no bound of their own: each asks for the next index until the
    // card refuses it. The answers are gathered in one string, so a single comparison covers
    // order, compression flags, sizes and rates.
    for (std::uint32_t i = 0;; ++i) {
        v4l2_fmtdesc desc{};
        desc.index = i;
        desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(fd.get(), VIDIOC_ENUM_FMT, &desc) != 0) {
            EXPECT_EQ(errno, EINVAL);
            break;
        }
        listed += v4l2card::fourccText(desc.pixelformat) +
                  ((desc.flags & V4L2_FMT_FLAG_COMPRESSED) ? "(c)" : "") + ":";
        for (std::uint32_t s = 0;; ++s) {
            v4l2_frmsizeenum size{};
            size.index = s;
            size.pixel_format = desc.pixelformat;
            if (xioctl(fd.get(), VIDIOC_ENUM_FRAMESIZES, &size) != 0) {
                break;
            }
            EXPECT_EQ(size.type, V4L2_FRMSIZE_TYPE_DISCRETE);
            listed += " " + std::to_string(size.discrete.width) + "x" +
                      std::to_string(size.discrete.height) + "@";
            for (std::uint32_t r = 0;; ++r) {
                v4l2_frmivalenum interval{};
                interval.index = r;
                interval.pixel_format = desc.pixelformat;
                interval.width = size.discrete.width;
                interval.height = size.discrete.height;
                if (xioctl(fd.get(), VIDIOC_ENUM_FRAMEINTERVALS, &interval) != 0) {
                    break;
                }
                EXPECT_EQ(interval.type, V4L2_FRMIVAL_TYPE_DISCRETE);
                listed += (r ? "," : "") + std::to_string(interval.discrete.numerator) + "/" +
                          std::to_string(interval.discrete.denominator);
            }
        }
        listed += ";";
    }
    // Intervals are in seconds per frame, so 1/5 is 5 fps and "1/60,1/30" is 60 fps listed before
    // 30.
    EXPECT_EQ(listed, "YUYV: 1920x1080@1/5;MJPG(c): 1920x1080@1/60,1/30 1280x720@1/60;");

    // What ffmpeg's demuxer asks besides: the one input, and no analogue standards.
    int input = -1;
    EXPECT_EQ(xioctl(fd.get(), VIDIOC_G_INPUT, &input), 0);
    EXPECT_EQ(input, 0);
    v4l2_input description{};
    EXPECT_EQ(xioctl(fd.get(), VIDIOC_ENUMINPUT, &description), 0);
    EXPECT_EQ(description.type, V4L2_INPUT_TYPE_CAMERA);
    // Index 0 is the only input, so 1 is the first past the end.
    description.index = 1;
    EXPECT_EQ(ioctlError(fd.get(), VIDIOC_ENUMINPUT, &description), EINVAL);
    v4l2_std_id standard = 0;
    // ENOTTY is how V4L2 says that a device does not implement a request, as opposed to EINVAL for
    // a bad argument.
    EXPECT_EQ(ioctlError(fd.get(), VIDIOC_G_STD, &standard), ENOTTY);
    v4l2_standard enumerated{};
    EXPECT_EQ(ioctlError(fd.get(), VIDIOC_ENUMSTD, &enumerated), ENOTTY);
    v4l2_queryctrl control{};
    EXPECT_EQ(ioctlError(fd.get(), VIDIOC_QUERYCTRL, &control), ENOTTY);
    // No read() I/O on a UVC device.
    char byte = 0;
    EXPECT_EQ(::read(fd.get(), &byte, 1), -1);
    EXPECT_EQ(errno, EINVAL);

    // Any other path is libc's, also in the card's directory.
    const std::string other = (scratch.path() / "other").string();
    Fd plain(::open(other.c_str(), O_RDWR | O_CREAT, 0644));
    ASSERT_GE(plain.get(), 0);
    EXPECT_EQ(::write(plain.get(), "abc", 3), 3);
    EXPECT_EQ(ioctlError(plain.get(), VIDIOC_QUERYCAP, &cap), ENOTTY);
    // The plain file is open too at this point, so a count of one shows that it is not taken for a
    // descriptor of the card.
    EXPECT_EQ(card.stats().openFds, 1u);
}

// Each row pairs a request with the answer expected for it. For instance, 24 fps at 1920x1080 MJPG
// becomes 30, because 30 is 6 away and the other offered rate, 60, is 36 away.
TEST(V4l2CardTest, NegotiatesTheNearestOfferedSizeAndRate) {
    struct Case {
        const char* name;
        V4l2Card::Config config;
        const char* fourcc; // asked
        int width;
        int height;
        std::uint32_t fps;
        const char* gotFourcc; // granted
        int gotWidth;
        int gotHeight;
        std::uint32_t bytesPerLine;
        std::uint32_t sizeImage;
        std::uint32_t gotFps;
    };
    // Expected sizes follow from the layouts: YUYV takes 2 bytes per pixel, NV12 takes 3/2 (1920 *
    // 1080 * 3 / 2 = 3,110,400) and P010 twice that, 3. MJPG has no fixed line length, so its
    // bytesperline is 0, and its sizeimage is the room for 2 bytes per pixel.
    const std::vector<Case> cases = {
        {"only size", V4l2Card::usb2Grabber(), "YUYV", 1280, 720, 60, "YUYV", 1920, 1080, 3840,
         1920 * 1080 * 2, 5},
        {"near 720p", V4l2Card::usb2Grabber(), "MJPG", 1300, 700, 50, "MJPG", 1280, 720, 0,
         1280 * 720 * 2, 60},
        {"larger than any", V4l2Card::usb2Grabber(), "MJPG", 4000, 3000, 24, "MJPG", 1920, 1080, 0,
         1920 * 1080 * 2, 30},
        {"unknown format", V4l2Card::usb2Grabber(), "RGB3", 1920, 1080, 5, "YUYV", 1920, 1080, 3840,
         1920 * 1080 * 2, 5},
        {"NV12 4K", V4l2Card::usb3Card(), "NV12", 3840, 2160, 60, "NV12", 3840, 2160, 3840,
         3840 * 2160 * 3 / 2, 30},
        {"NV12 1080p", V4l2Card::usb3Card(), "NV12", 1920, 1200, 40, "NV12", 1920, 1080, 1920,
         1920 * 1080 * 3 / 2, 30},
        {"P010", V4l2Card::hdrCard(), "P010", 1920, 1080, 60, "P010", 1920, 1080, 3840,
         1920 * 1080 * 3, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        V4l2Card card(scratch.path(), c.config);
        Fd fd(::open(card.devicePath().c_str(), O_RDWR));
        ASSERT_GE(fd.get(), 0);

        v4l2_format tried{};
        tried.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        tried.fmt.pix.pixelformat = fourcc(c.fourcc);
        tried.fmt.pix.width = std::uint32_t(c.width);
        tried.fmt.pix.height = std::uint32_t(c.height);
        // Copied before TRY_FMT writes its answer into tried, so S_FMT gets the original request
        // and has to do the adjusting itself.
        v4l2_format set = tried;
        ASSERT_EQ(xioctl(fd.get(), VIDIOC_TRY_FMT, &tried), 0);
        ASSERT_EQ(xioctl(fd.get(), VIDIOC_S_FMT, &set), 0);
        v4l2_format got{};
        got.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        ASSERT_EQ(xioctl(fd.get(), VIDIOC_G_FMT, &got), 0);
        // What was tried, what was set and what is read back must agree, so all three go through
        // the same checks.
        for (const v4l2_format* format : {&tried, &set, &got}) {
            EXPECT_EQ(v4l2card::fourccText(format->fmt.pix.pixelformat), c.gotFourcc);
            EXPECT_EQ(format->fmt.pix.width, std::uint32_t(c.gotWidth));
            EXPECT_EQ(format->fmt.pix.height, std::uint32_t(c.gotHeight));
            EXPECT_EQ(format->fmt.pix.bytesperline, c.bytesPerLine);
            EXPECT_EQ(format->fmt.pix.sizeimage, c.sizeImage);
            EXPECT_EQ(format->fmt.pix.field, V4L2_FIELD_NONE);
        }

        v4l2_streamparm parm{};
        parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        parm.parm.capture.timeperframe = {1, c.fps};
        // The size has to be set first, as the rates on offer depend on it. The granted interval
        // comes back in the same struct, and G_PARM below checks that it was also stored.
        ASSERT_EQ(xioctl(fd.get(), VIDIOC_S_PARM, &parm), 0);
        EXPECT_TRUE(parm.parm.capture.capability & V4L2_CAP_TIMEPERFRAME);
        EXPECT_EQ(parm.parm.capture.timeperframe.numerator, 1u);
        EXPECT_EQ(parm.parm.capture.timeperframe.denominator, c.gotFps);
        v4l2_streamparm current{};
        current.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        ASSERT_EQ(xioctl(fd.get(), VIDIOC_G_PARM, &current), 0);
        EXPECT_EQ(current.parm.capture.timeperframe.denominator, c.gotFps);
    }
}

TEST(V4l2CardTest, GrantsAtMost32RealBuffersAndOneQueueOwner) {
    ScratchDir scratch;
    V4l2Card card(scratch.path(), V4l2Card::usb3Card());
    Capture capture(card.devicePath());
    ASSERT_TRUE(capture.prepare(fourcc("YUYV"), 1920, 1080, 60, 256));
    EXPECT_EQ(capture.granted(), 32u);
    V4l2Card::Stats stats = card.stats();
    EXPECT_EQ(stats.buffersRequested, 256u);
    EXPECT_EQ(stats.buffersGranted, 32u);
    EXPECT_EQ(stats.mappings, 32u);

    // Buffers exist: the format is fixed, and a second fd may look but not take the queue.
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    format.fmt.pix = capture.format();
    // Refused even though the format is the one already in use: with buffers allocated, the
    // attempt itself is the error.
    EXPECT_EQ(ioctlError(capture.fd(), VIDIOC_S_FMT, &format), EBUSY);
    Fd other(::open(card.devicePath().c_str(), O_RDWR));
    v4l2_requestbuffers request{};
    request.count = 2;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    EXPECT_EQ(ioctlError(other.get(), VIDIOC_REQBUFS, &request), EBUSY);
    EXPECT_EQ(ioctlError(other.get(), VIDIOC_G_FMT, &format), 0);
    // Tried on the fd that owns the queue, so the refusal is about the memory type and not about
    // ownership, which would give EBUSY.
    request.memory = V4L2_MEMORY_USERPTR;
    EXPECT_EQ(ioctlError(capture.fd(), VIDIOC_REQBUFS, &request), EINVAL);

    // Queueing a buffer twice is an error; an index past the last one too.
    capture.queue(0);
    // The index is left at zero, which is the buffer queued just above.
    v4l2_buffer buffer{};
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    EXPECT_EQ(ioctlError(capture.fd(), VIDIOC_QBUF, &buffer), EINVAL);
    // With 32 buffers the valid indexes run from 0 to 31, so 32 is the first one out of range.
    buffer.index = 32;
    EXPECT_EQ(ioctlError(capture.fd(), VIDIOC_QBUF, &buffer), EINVAL);
    EXPECT_EQ(ioctlError(capture.fd(), VIDIOC_QUERYBUF, &buffer), EINVAL);
    buffer.index = 0;
    ASSERT_EQ(xioctl(capture.fd(), VIDIOC_QUERYBUF, &buffer), 0);
    EXPECT_TRUE(buffer.flags & V4L2_BUF_FLAG_QUEUED);
    EXPECT_TRUE(buffer.flags & V4L2_BUF_FLAG_MAPPED);
    // At least one whole YUYV frame, 4,147,200 bytes. The card may grant more, so the length is
    // not compared exactly.
    EXPECT_GE(buffer.length, 1920u * 1080 * 2);

    // The mappings are memory, and outlive the buffers' release, as the kernel's do.
    void* kept = ::mmap(nullptr, buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, capture.fd(),
                        buffer.m.offset);
    ASSERT_NE(kept, MAP_FAILED);
    // This extra mapping of buffer 0 is not in the client's list, so stop() does not unmap it. The
    // pattern written now is looked for in the last byte once the buffers are gone.
    std::memset(kept, 0x5a, buffer.length);
    EXPECT_EQ(::mmap(nullptr, buffer.length, PROT_READ, MAP_PRIVATE, capture.fd(), buffer.m.offset),
              MAP_FAILED);
    capture.stop();
    EXPECT_EQ(ioctlError(capture.fd(), VIDIOC_QUERYBUF, &buffer), EINVAL);
    EXPECT_EQ(static_cast<std::uint8_t*>(kept)[buffer.length - 1], 0x5a);
    // The client's own 32 mappings went with stop(), which leaves just the one held here.
    EXPECT_EQ(card.stats().mappings, 1u);
    ASSERT_EQ(::munmap(kept, buffer.length), 0);
    stats = card.stats();
    EXPECT_EQ(stats.mappings, 0u);
    EXPECT_EQ(stats.buffersGranted, 0u);
    // Released, the queue is anyone's.
    request.memory = V4L2_MEMORY_MMAP;
    EXPECT_EQ(ioctlError(other.get(), VIDIOC_REQBUFS, &request), 0);
    EXPECT_EQ(request.count, 2u);
    capture.close();
    other.reset();
    EXPECT_EQ(card.stats().openFds, 0u);
}

TEST(V4l2CardTest, DeliversNumberedFramesAtTheRateInEachFormat) {
    struct Case {
        const char* name;
        V4l2Card::Config config;
        const char* fourcc;
        int width;
        int height;
        std::uint32_t fps;
    };
    const std::vector<Case> cases = {
        {"YUYV 1080p60", V4l2Card::usb3Card(), "YUYV", 1920, 1080, 60},
        {"NV12 1080p60", V4l2Card::usb3Card(), "NV12", 1920, 1080, 60},
        {"MJPEG 720p60", V4l2Card::usb2Grabber(), "MJPG", 1280, 720, 60},
        {"MJPEG 1080p30", V4l2Card::usb2Grabber(), "MJPG", 1920, 1080, 30},
        {"P010 1080p30", V4l2Card::hdrCard(), "P010", 1920, 1080, 30},
    };
    constexpr auto kDuration = 500ms;
#ifdef LUMO_V4L2CARD_SANITIZED
    // Instrumented, the card draws a 1080p frame in more than a frame time: the frames it
    // makes still have to be right, but how many it makes is no measure of the card.
    constexpr auto kFrameWait = 1000ms;
#else
    // Several frame times even for the slowest case here, 33 ms at 30 fps, so one late frame does
    // not fail the test.
    constexpr auto kFrameWait = 200ms;
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        V4l2Card card(scratch.path(), c.config);
        Capture capture(card.devicePath());
        ASSERT_TRUE(capture.prepare(fourcc(c.fourcc), c.width, c.height, c.fps, 4));
        JpegDecoder jpeg;
        capture.start();
        // Taken once the stream is on. The first frame is due a frame time later, so every
        // timestamp has to be greater than this.
        const std::uint64_t startedNs = monotonicNow();
        std::vector<v4l2_buffer> frames;
        int unreadable = 0;
        const auto end = std::chrono::steady_clock::now() + kDuration;
        while (std::chrono::steady_clock::now() < end) {
            const auto buffer = capture.dequeue(kFrameWait);
            ASSERT_TRUE(buffer.has_value()) << "no frame in time";
            // Read after the dequeue, which makes it an upper bound for the time at which the
            // frame was stamped.
            const std::uint64_t nowNs = monotonicNow();
            EXPECT_TRUE(buffer->flags & V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC);
            EXPECT_LE(nanoseconds(buffer->timestamp), nowNs);
            EXPECT_GT(nanoseconds(buffer->timestamp), startedNs);
            // Going through std::string compares the text; two char pointers would compare
            // addresses.
            if (c.fourcc == std::string("MJPG")) {
                const std::uint8_t* data = capture.data(*buffer);
                // A JPEG begins with the bytes ff d8. Its length varies with the picture, while
                // the raw formats must fill sizeimage exactly.
                EXPECT_TRUE(buffer->bytesused > 2 && data[0] == 0xff && data[1] == 0xd8);
            } else {
                EXPECT_EQ(buffer->bytesused, capture.format().sizeimage);
            }
            const auto number =
                frameNumber(capture.data(*buffer), buffer->bytesused, capture.format(), jpeg);
            // An empty optional also differs from the sequence, so a number that cannot be read
            // and a wrong one are both counted. The count is checked once, after the loop, to keep
            // the output short.
            if (number != buffer->sequence) {
                ++unreadable;
            }
            frames.push_back(*buffer);
            capture.queue(buffer->index);
        }
        EXPECT_EQ(unreadable, 0);
        // The period below divides by the difference of the first and last sequence, which needs
        // two frames.
        ASSERT_GE(frames.size(), 2u);
        for (std::size_t i = 1; i < frames.size(); ++i) {
            EXPECT_GT(frames[i].sequence, frames[i - 1].sequence);
            EXPECT_GT(nanoseconds(frames[i].timestamp), nanoseconds(frames[i - 1].timestamp));
        }
        // The rate: the span of the timestamps over the frame count, and the count over the
        // time streamed (a loaded machine may lose a few).
        const double periodMs =
            double(nanoseconds(frames.back().timestamp) - nanoseconds(frames.front().timestamp)) /
            double(frames.back().sequence - frames.front().sequence) / 1e6;
        // The span is divided by the sequence difference and not by the frames received, so a
        // dropped frame does not stretch the period. At 60 fps, sequences 0 to 29 span about 483.3
        // ms, and 483.3 / 29 is 16.67 ms. The tolerance is 5 percent, about 0.83 ms.
        EXPECT_NEAR(periodMs, 1000.0 / c.fps, 0.05 * 1000.0 / c.fps);
        // At 60 fps for half a second this is 30 frames, so between 24 and 32 are accepted.
        const double expected = double(c.fps) * std::chrono::duration<double>(kDuration).count();
#ifndef LUMO_V4L2CARD_SANITIZED
        EXPECT_GE(double(frames.size()), 0.8 * expected);
#endif
        EXPECT_LE(double(frames.size()), expected + 2);
    }
}

TEST(V4l2CardTest, BlockingDequeueWaitsForTheNextFrame) {
    ScratchDir scratch;
    V4l2Card card(scratch.path(), V4l2Card::usb2Grabber());
    Capture capture(card.devicePath(), false);
    ASSERT_TRUE(capture.prepare(fourcc("YUYV"), 1920, 1080, 5, 2));
    // Not streaming yet: nothing to wait for.
    EXPECT_FALSE(capture.dequeueReady().has_value());
    EXPECT_EQ(capture.lastError(), EINVAL);
    pollfd entry{capture.fd(), POLLIN, 0};
    // With a timeout of zero, poll can return 1 only because the error state is reported
    // immediately.
    EXPECT_EQ(::poll(&entry, 1, 0), 1);
    EXPECT_TRUE(entry.revents & POLLERR);

    capture.start();
    const auto started = std::chrono::steady_clock::now();
    // Calls DQBUF without a poll before it, so the waiting measured here happens inside the
    // blocking ioctl.
    const auto first = capture.dequeueReady();
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->sequence, 0u);
    // One frame time at 5 fps.
    EXPECT_GT(waited, 150ms);
    // One frame time is 200 ms; the upper limit is two, so skipping the first frame would show.
    EXPECT_LT(waited, 400ms);
}

TEST(V4l2CardTest, ASlowConsumerSeesDropsButNeverAnOlderFrame) {
    ScratchDir scratch;
    // A small picture, so that the card keeps its rate in every build.
    V4l2Card::Config config = V4l2Card::usb3Card();
    // The size is added to the first format in the list, the one that prepare() asks for below.
    config.formats.front().sizes.push_back({640, 360, {{60, 1}}});
    V4l2Card card(scratch.path(), config);
    Capture capture(card.devicePath());
    ASSERT_TRUE(capture.prepare(fourcc("YUYV"), 640, 360, 60, 3));
    capture.start();
    std::vector<std::uint32_t> sequences;
    // Every 100 ms the consumer takes all that is done, keeps the newest and gives the rest
    // back: at 60 fps the three buffers are full long before it looks.
    for (int round = 0; round < 6; ++round) {
        std::this_thread::sleep_for(100ms);
        std::vector<v4l2_buffer> taken;
        // Drains the queue until DQBUF fails. The check after the loop makes sure it ended because
        // nothing was left (EAGAIN) and not through another error.
        while (const auto buffer = capture.dequeueReady()) {
            taken.push_back(*buffer);
            sequences.push_back(buffer->sequence);
        }
        EXPECT_EQ(capture.lastError(), EAGAIN);
        EXPECT_EQ(taken.size(), 3u);
        // Buffers go back only once the round has taken all it can. Given back inside the loop
        // above, they could be filled again and a round could take more than three.
        for (const v4l2_buffer& buffer : taken) {
            capture.queue(buffer.index);
        }
    }
    // The list runs across all rounds, so it also catches an old frame that turns up after newer
    // ones were taken. Gaps are allowed, as they are the drops.
    for (std::size_t i = 1; i < sequences.size(); ++i) {
        EXPECT_GT(sequences[i], sequences[i - 1]);
    }
    ASSERT_TRUE(card.waitFor([](const V4l2Card::Stats& s) { return s.framesProduced >= 18; }));
    const V4l2Card::Stats stats = card.stats();
    // About 36 frames in 600 ms, of which the consumer had room for 18 (3 per round).
    EXPECT_GE(stats.framesDropped, 10u);
    EXPECT_EQ(stats.maxDoneWaiting, 3u);
    // At most three buffers are done at once, and taking one leaves two.
    EXPECT_EQ(stats.maxDoneAfterDqbuf, 2u);
}

// A client subscribed to source changes, with the card streaming 1080p60 YUYV.
class SignalTest : public ::testing::Test {
protected:
    // The second size gives the tests something to switch to. The fixture ends with frames already
    // seen to arrive, so a later silence can be put down to the signal.
    void SetUp() override {
        V4l2Card::Config config = V4l2Card::usb3Card();
        config.formats.front().sizes.push_back({1280, 720, {{60, 1}}});
        card_.emplace(scratch_.path(), config);
        capture_.emplace(card_->devicePath());
        // The flags stay zero, so no initial event is asked for, and the first one read later is
        // the change the test makes itself.
        v4l2_event_subscription subscription{};
        subscription.type = V4L2_EVENT_SOURCE_CHANGE;
        ASSERT_EQ(xioctl(capture_->fd(), VIDIOC_SUBSCRIBE_EVENT, &subscription), 0);
        ASSERT_TRUE(capture_->prepare(fourcc("YUYV"), 1920, 1080, 60, 4));
        capture_->start();
        expectFrames(1920, 1080);
    }

    // Frames keep coming, of that size, with the number the sequence says.
    void expectFrames(int width, int height) {
        // frameNumber() takes a decoder for MJPEG; the YUYV streamed here never touches it.
        JpegDecoder unused;
        for (int i = 0; i < 3; ++i) {
            const auto buffer = capture_->dequeue(200ms);
            ASSERT_TRUE(buffer.has_value());
            EXPECT_EQ(capture_->format().width, std::uint32_t(width));
            EXPECT_EQ(capture_->format().height, std::uint32_t(height));
            EXPECT_EQ(
                frameNumber(capture_->data(*buffer), buffer->bytesused, capture_->format(), unused),
                buffer->sequence);
            capture_->queue(buffer->index);
        }
    }

    // No frame for 150 ms, after whatever was done before.
    void expectNoFrames() {
        // Frames finished before the change may still be waiting. Taking them and queueing the
        // buffers again also ensures that silence is not just a lack of free buffers. The 150 ms
        // that follow are nine frame times at 60 fps.
        while (const auto buffer = capture_->dequeueReady()) {
            capture_->queue(buffer->index);
        }
        EXPECT_FALSE(capture_->dequeue(150ms).has_value());
    }

    // Expects exactly one event: nothing pending behind it, and ENOENT on a second read. Each
    // change must therefore be consumed before the test makes the next.
    void expectSourceChange() {
        pollfd entry{capture_->fd(), POLLPRI, 0};
        ASSERT_EQ(::poll(&entry, 1, 500), 1);
        EXPECT_EQ(entry.revents, POLLPRI);
        v4l2_event event{};
        ASSERT_EQ(xioctl(capture_->fd(), VIDIOC_DQEVENT, &event), 0);
        EXPECT_EQ(event.type, std::uint32_t(V4L2_EVENT_SOURCE_CHANGE));
        EXPECT_EQ(event.u.src_change.changes, std::uint32_t(V4L2_EVENT_SRC_CH_RESOLUTION));
        EXPECT_EQ(event.pending, 0u);
        EXPECT_EQ(ioctlError(capture_->fd(), VIDIOC_DQEVENT, &event), ENOENT);
    }

    // The signal's timings, or the errno of QUERY_DV_TIMINGS.
    int timings(v4l2_dv_timings& out) {
        return ioctlError(capture_->fd(), VIDIOC_QUERY_DV_TIMINGS, &out);
    }

    // Members are destroyed in reverse order: the client closes its stream first, then the card
    // goes, then the directory that holds its node.
    ScratchDir scratch_;
    std::optional<V4l2Card> card_;
    std::optional<Capture> capture_;
};

TEST_F(SignalTest, LossAndReturnAreEventsAndStopTheFrames) {
    v4l2_dv_timings dv{};
    ASSERT_EQ(timings(dv), 0);
    EXPECT_EQ(dv.bt.width, 1920u);
    EXPECT_EQ(dv.bt.height, 1080u);
    EXPECT_EQ(std::uint64_t{dv.bt.pixelclock}, 148'500'000u); // a packed field, copied
    // A second fd that did not subscribe hears nothing.
    Fd other(::open(card_->devicePath().c_str(), O_RDWR | O_NONBLOCK));

    card_->dropSignal();
    expectSourceChange();
    // Without a signal there are no timings to report, so dv keeps nothing worth reading until the
    // signal is back.
    EXPECT_EQ(timings(dv), ENOLINK);
    v4l2_input input{};
    ASSERT_EQ(xioctl(capture_->fd(), VIDIOC_ENUMINPUT, &input), 0);
    EXPECT_EQ(input.status, std::uint32_t(V4L2_IN_ST_NO_SIGNAL));
    expectNoFrames();
    v4l2_event event{};
    // This fd was open before the signal went, so an event sent to every open descriptor would
    // have reached it.
    EXPECT_EQ(ioctlError(other.get(), VIDIOC_DQEVENT, &event), ENOENT);

    card_->setSignal(1920, 1080, 60);
    expectSourceChange();
    ASSERT_EQ(timings(dv), 0);
    EXPECT_EQ(dv.bt.width, 1920u);
    // The signal came back at the size the stream is set to, so frames resume without STREAMOFF or
    // new buffers.
    expectFrames(1920, 1080);
}

TEST_F(SignalTest, ANewResolutionHoldsTheFramesUntilTheStreamRestarts) {
    card_->setSignal(1280, 720, 60);
    expectSourceChange();
    v4l2_dv_timings dv{};
    ASSERT_EQ(timings(dv), 0);
    EXPECT_EQ(dv.bt.width, 1280u);
    EXPECT_EQ(dv.bt.height, 720u);
    // The clock counts the blanking as well: 1650 x 750 x 60 is 74,250,000, though the visible
    // picture is just 1280x720.
    EXPECT_EQ(std::uint64_t{dv.bt.pixelclock}, 74'250'000u);
    expectNoFrames();

    // Releasing the buffers is what allows the new format to be set. The fd stays open, so the
    // event subscription survives for the changes further down.
    capture_->stop();
    ASSERT_TRUE(capture_->prepare(fourcc("YUYV"), 1280, 720, 60, 4));
    capture_->start();
    expectFrames(1280, 720);

    // Gone and back at the size the stream now has: it runs on without a restart.
    card_->dropSignal();
    expectSourceChange();
    card_->setSignal(1280, 720, 60);
    expectSourceChange();
    expectFrames(1280, 720);
}

TEST(V4l2CardTest, AVanishedNodeFailsItsOldFdsAndOpensAgainWhenBack) {
    ScratchDir scratch;
    V4l2Card card(scratch.path(), V4l2Card::usb3Card());
    card.dropSignal(); // no frames: the reader below blocks until the node goes
    Capture capture(card.devicePath(), false);
    ASSERT_TRUE(capture.prepare(fourcc("YUYV"), 1920, 1080, 60, 4));
    capture.start();
    // Written by the reader thread and read here only after join(), so it needs no lock.
    int blockedError = 0;
    std::thread reader([&] {
        Capture& blocked = capture;
        if (!blocked.dequeueReady()) {
            blockedError = blocked.lastError();
        }
    });
    // Gives the reader time to get into DQBUF, so that vanish() finds it already blocked.
    std::this_thread::sleep_for(50ms);

    card.vanish();
    // Returns only if the vanishing node wakes the blocked DQBUF; otherwise the test would hang
    // here.
    reader.join();
    EXPECT_EQ(blockedError, ENODEV);
    EXPECT_FALSE(std::filesystem::exists(card.devicePath()));
    EXPECT_EQ(::open(card.devicePath().c_str(), O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
    v4l2_capability cap{};
    EXPECT_EQ(ioctlError(capture.fd(), VIDIOC_QUERYCAP, &cap), ENODEV);
    pollfd entry{capture.fd(), POLLIN | POLLPRI, 0};
    ASSERT_EQ(::poll(&entry, 1, 0), 1);
    // poll reports POLLERR even though it was not asked for, and does so at once on a node that is
    // gone.
    EXPECT_TRUE(entry.revents & POLLERR);
    EXPECT_EQ(::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, capture.fd(), 0), MAP_FAILED);
    EXPECT_EQ(errno, ENODEV);

    card.reappear();
    EXPECT_TRUE(std::filesystem::exists(card.devicePath()));
    Capture again(card.devicePath());
    ASSERT_GE(again.fd(), 0) << std::strerror(errno);
    EXPECT_EQ(ioctlError(again.fd(), VIDIOC_QUERYCAP, &cap), 0);
    // The old fd belongs to the node that went.
    EXPECT_EQ(ioctlError(capture.fd(), VIDIOC_QUERYCAP, &cap), ENODEV);
    // The signal was dropped at the start and has to be set again before the new client can get a
    // frame.
    card.setSignal(1920, 1080, 60);
    ASSERT_TRUE(again.prepare(fourcc("YUYV"), 1920, 1080, 60, 4));
    again.start();
    EXPECT_TRUE(again.dequeue(200ms).has_value());
    // On the vanished node the ioctls in stop() just fail, but the mappings and the descriptor are
    // still given up, which leaves the new client's fd as the one counted.
    capture.close();
    EXPECT_EQ(card.stats().openFds, 1u);
}

TEST(V4l2CardTest, FFmpegReadsThirtyFramesFromIt) {
#ifdef LUMO_V4L2CARD_SANITIZED
    GTEST_SKIP() << "ffmpeg is not built with the sanitizer, whose runtime a preloaded library of "
                    "this build needs loaded first";
#else
    struct Case {
        const char* inputFormat;
        V4l2Card::Config config;
    };
    const std::vector<Case> cases = {{"yuyv422", V4l2Card::usb3Card()},
                                     {"mjpeg", V4l2Card::usb2Grabber()}};
    constexpr int kWidth = 1920;
    constexpr int kHeight = 1080;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inputFormat);
        ScratchDir scratch;
        V4l2Card card(scratch.path(), c.config);
        // Decoded by ffmpeg into UYVY, the test signal's own layout; each frame once (a frame
        // the card dropped on a loaded machine is not filled in with a copy of the last).
        const std::string command =
            "LD_PRELOAD='" + V4l2Card::library() +
            "' ffmpeg -hide_banner -nostdin -loglevel error -f v4l2 "
            "-input_format " +
            c.inputFormat + " -video_size 1920x1080 -framerate 60 -i '" + card.devicePath() +
            "' -frames:v 30 -fps_mode passthrough -f rawvideo -pix_fmt uyvy422 - "
            "2>ffmpeg.log";
        std::FILE* pipe = ::popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        // Exactly one UYVY picture, 1920 * 1080 * 2 = 4,147,200 bytes. The pipe carries frames
        // back to back with no header, so this size alone marks where each begins.
        std::vector<std::uint8_t> frame(std::size_t(kWidth) * kHeight * 2);
        std::vector<std::uint32_t> numbers;
        // fread waits for a whole frame and returns less only at the end of the output or on an
        // error, which ends the loop.
        while (std::fread(frame.data(), 1, frame.size(), pipe) == frame.size()) {
            const auto number = decklink::decodeFrameNumber(frame.data(), kWidth, kHeight);
            ASSERT_TRUE(number.has_value()) << "frame " << numbers.size();
            numbers.push_back(*number);
        }
        // Waits for ffmpeg to exit, so its log is complete and its descriptors are closed before
        // both are checked below.
        const int status = ::pclose(pipe);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << slurp(scratch.path() / "ffmpeg.log");
        EXPECT_EQ(numbers.size(), 30u);
        // Nothing it could not read or decode.
        EXPECT_EQ(slurp(scratch.path() / "ffmpeg.log"), "");
        for (std::size_t i = 1; i < numbers.size(); ++i) {
            // Rising but not necessarily consecutive, since the card may drop frames on a busy
            // machine.
            EXPECT_GT(numbers[i], numbers[i - 1]);
        }
        // ffmpeg asked for its 256 buffers, got the card's 32, and let go of all of them.
        const V4l2Card::Stats stats = card.stats();
        // These requests were made in ffmpeg's process, so the numbers also show that the card's
        // state is shared between processes.
        EXPECT_EQ(stats.buffersRequested, 256u);
        EXPECT_GE(stats.framesProduced, 30u);
        EXPECT_EQ(stats.openFds, 0u);
        EXPECT_EQ(stats.mappings, 0u);
    }
#endif
}

TEST(V4l2CardTest, SysfsTreePairsVideoAndSoundThroughTheirUsbDevice) {
    ScratchDir scratch;
    const std::filesystem::path root = scratch.path() / "sys";
    makeSysfsCapture(root, {0, 1, "1-1", "USB Video", "MS2109"});
    makeSysfsCapture(root, {2, 3, "2-4", "USB3 Video Capture", "U3"});
    // Resolves the class entry's device link to the real directory and steps up one level. The
    // video and the sound part of one adapter are siblings there, so equal parents mean the same
    // USB device.
    auto usbDevice = [&](const std::string& node) {
        return std::filesystem::canonical(root / "class" / node / "device").parent_path();
    };
    EXPECT_EQ(usbDevice("video4linux/video0"), usbDevice("sound/card1"));
    EXPECT_EQ(usbDevice("video4linux/video2"), usbDevice("sound/card3"));
    // Also needs two adapters to stay apart, or a lookup that returned one common parent for
    // everything would pass the checks above.
    EXPECT_NE(usbDevice("video4linux/video0"), usbDevice("sound/card3"));
    EXPECT_EQ(slurp(usbDevice("video4linux/video2") / "product"), "USB3 Video Capture\n");
    EXPECT_EQ(slurp(root / "class/video4linux/video0/name"), "USB Video\n");
    EXPECT_EQ(slurp(root / "class/sound/card1/id"), "MS2109\n");
    // The capture PCM's directory lies directly inside that of its sound card, so the card can be
    // found from the PCM by going up one level.
    EXPECT_EQ(std::filesystem::canonical(root / "class/sound/pcmC1D0c").parent_path(),
              std::filesystem::canonical(root / "class/sound/card1"));
}

} // namespace
} // namespace lumo::test
