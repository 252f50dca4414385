/*
 * Wraps the kernel's streaming capture calls around one file descriptor, which the object owns
 * from open to destruction. A caller opens the node, may ask what it offers, sets a format, and
 * then starts the stream, which maps the driver's buffers and queues them. From then on each
 * buffer goes round in a loop: dequeue hands out a pointer into its mapping, and requeue returns
 * it to the driver. The list of mappings is shared by start, dequeue and stop, so a pointer from
 * dequeue dies with stop. Failures come back as a result and, where the method takes one, an error
 * text.
 */
#include "platform/decklink/v4l2/V4l2Node.h"

#include "base/stuff.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace lumo::decklink {
namespace {

// Repeats a call that a signal interrupted, so that callers see EINTR from no ioctl and can treat
// every negative result as the driver's answer. errno is left as the last attempt set it.
int xioctl(int fd, unsigned long request, void* argument) {
    int result = 0;
    do {
        result = ::ioctl(fd, request, argument);
    } while (result < 0 && errno == EINTR);
    return result;
}

// Reads errno, so it has to run before any clean-up call that could overwrite it. That is why the
// failure paths in start fill in the error first and call stop afterwards.
std::string errnoText(const char* call) {
    return formatString("%s: %s", call, std::strerror(errno));
}

// The kernel's text fields are fixed arrays. strnlen bounds the search by the field's size, so a
// field filled to its last byte without a terminator is not read past its end.
std::string fixedText(const std::uint8_t* bytes, std::size_t size) {
    const auto* text = reinterpret_cast<const char*>(bytes);
    return std::string(text, strnlen(text, size));
}

// The rates of one size, from the frame intervals (seconds per frame, inverted).
std::vector<V4l2Rate> ratesOf(int fd, std::uint32_t pixelFormat, int width, int height) {
    std::vector<V4l2Rate> rates;
    v4l2_frmivalenum interval{};
    interval.pixel_format = pixelFormat;
    interval.width = static_cast<std::uint32_t>(width);
    interval.height = static_cast<std::uint32_t>(height);
    // The driver ends the list by failing the call for the first index it does not have, so a
    // failure here is the normal way out and is not reported.
    for (interval.index = 0; xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &interval) == 0;
         ++interval.index) {
        if (interval.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
            if (interval.discrete.numerator > 0) {
                // An interval is seconds per frame and a rate is frames per second, hence the
                // swap: an interval of 1001/60000 becomes the rate 60000/1001. A zero numerator
                // would give a rate with a zero denominator and is left out.
                rates.push_back({interval.discrete.denominator, interval.discrete.numerator});
            }
            continue;
        }
        // Continuous or stepwise: the fastest and the slowest end.
        for (const v4l2_fract& end : {interval.stepwise.min, interval.stepwise.max}) {
            if (end.numerator > 0) {
                rates.push_back({end.denominator, end.numerator});
            }
        }
        // A continuous or stepwise answer describes the whole range in one entry, so there is no
        // further index to ask for. The smallest interval is the highest rate, which puts the
        // fastest end first.
        break;
    }
    if (rates.empty()) {
        // A driver without interval enumeration: the rate it runs at now.
        v4l2_streamparm parm{};
        parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(fd, VIDIOC_G_PARM, &parm) == 0 && parm.parm.capture.timeperframe.numerator > 0) {
            rates.push_back({parm.parm.capture.timeperframe.denominator,
                             parm.parm.capture.timeperframe.numerator});
        }
    }
    return rates;
}

} // namespace

std::unique_ptr<V4l2Node> V4l2Node::open(const std::string& path, std::string& error) {
    // O_NONBLOCK also governs the later calls: it makes VIDIOC_DQBUF fail with EAGAIN when no
    // buffer is finished, which dequeue turns into None. O_CLOEXEC keeps the descriptor out of
    // programs this process starts.
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    // The node takes over the descriptor before the first check, so each early return below closes
    // it through the destructor.
    std::unique_ptr<V4l2Node> node(new V4l2Node(fd));
    v4l2_capability caps{};
    if (xioctl(fd, VIDIOC_QUERYCAP, &caps) != 0) {
        // ENOTTY is what the kernel answers when a file does not know the ioctl, as with a path
        // that is some other kind of device.
        error = errno == ENOTTY ? "not a V4L2 device" : errnoText("VIDIOC_QUERYCAP");
        return nullptr;
    }
    // One card can have several nodes. capabilities covers the card as a whole, while device_caps
    // covers just the node opened here and is valid only when the DEVICE_CAPS bit is set. Without
    // this choice a card's metadata node could pass for a capture node.
    const std::uint32_t device =
        (caps.capabilities & V4L2_CAP_DEVICE_CAPS) != 0 ? caps.device_caps : caps.capabilities;
    if ((device & V4L2_CAP_VIDEO_CAPTURE) == 0) {
        error = (device & V4L2_CAP_VIDEO_CAPTURE_MPLANE) != 0
                    ? "a multi-planar capture node, which this device does not read"
                    : "not a video capture node (a metadata or output node of the card?)";
        return nullptr;
    }
    if ((device & V4L2_CAP_STREAMING) == 0) {
        error = "the node does not stream (no memory-mapped buffers)";
        return nullptr;
    }
    // The order follows the fields of Capabilities: card, bus, driver.
    node->capabilities_ = {fixedText(caps.card, sizeof caps.card),
                           fixedText(caps.bus_info, sizeof caps.bus_info),
                           fixedText(caps.driver, sizeof caps.driver)};
    return node;
}

// Private, so that a node comes from open alone, which checks the descriptor before handing the
// object out.
V4l2Node::V4l2Node(int fd)
    : fd_(fd) {}

// Stopping comes before closing, since turning the stream off and freeing the buffers both need
// the descriptor.
V4l2Node::~V4l2Node() {
    stop();
    ::close(fd_);
}

// Walks three nested lists: pixel formats, the sizes of each, and the rates of each size. The
// wanted size matters only for drivers that give a range of sizes; discrete sizes are listed as
// they come.
std::vector<V4l2Size> V4l2Node::offer(int wantedWidth, int wantedHeight) {
    std::vector<V4l2Size> sizes;
    v4l2_fmtdesc description{};
    description.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    for (description.index = 0; xioctl(fd_, VIDIOC_ENUM_FMT, &description) == 0;
         ++description.index) {
        const std::uint32_t format = description.pixelformat;
        v4l2_frmsizeenum size{};
        size.pixel_format = format;
        for (size.index = 0; xioctl(fd_, VIDIOC_ENUM_FRAMESIZES, &size) == 0; ++size.index) {
            if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
                const int w = static_cast<int>(size.discrete.width);
                const int h = static_cast<int>(size.discrete.height);
                sizes.push_back({format, w, h, ratesOf(fd_, format, w, h)});
                continue;
            }
            const v4l2_frmsize_stepwise& step = size.stepwise;
            std::vector<std::pair<int, int>> picks = {
                {static_cast<int>(step.min_width), static_cast<int>(step.min_height)},
                {static_cast<int>(step.max_width), static_cast<int>(step.max_height)}};
            if (wantedWidth >= static_cast<int>(step.min_width) &&
                wantedWidth <= static_cast<int>(step.max_width) &&
                wantedHeight >= static_cast<int>(step.min_height) &&
                wantedHeight <= static_cast<int>(step.max_height)) {
                // A range from 48x32 to 1920x1080 with 1280x720 wanted gives three entries: the
                // two ends and 1280x720. A wanted size with either side out of range adds nothing.
                picks.emplace_back(wantedWidth, wantedHeight);
            }
            for (const auto& [w, h] : picks) {
                sizes.push_back({format, w, h, ratesOf(fd_, format, w, h)});
            }
            break;
        }
        if (size.index == 0) {
            // No size enumeration: the size the node is set to now.
            v4l2_format current{};
            current.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            if (xioctl(fd_, VIDIOC_G_FMT, &current) == 0 && current.fmt.pix.pixelformat == format) {
                const int w = static_cast<int>(current.fmt.pix.width);
                const int h = static_cast<int>(current.fmt.pix.height);
                sizes.push_back({format, w, h, ratesOf(fd_, format, w, h)});
            }
        }
    }
    return sizes;
}

// Has to come before start, because drivers refuse a new format once buffers are allocated. On
// false, streaming_ may already hold what the driver set, so it is meaningful only after a true
// result.
bool V4l2Node::setFormat(const V4l2Choice& choice, std::string& error) {
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    format.fmt.pix.width = static_cast<std::uint32_t>(choice.width);
    format.fmt.pix.height = static_cast<std::uint32_t>(choice.height);
    format.fmt.pix.pixelformat = choice.pixelFormat;
    format.fmt.pix.field = V4L2_FIELD_ANY;
    // VIDIOC_S_FMT succeeds even when the driver changes the request: it writes the size, pixel
    // format and line length it chose back into the same struct. Everything below therefore reads
    // from format and not from choice.
    if (xioctl(fd_, VIDIOC_S_FMT, &format) != 0) {
        error = errnoText("VIDIOC_S_FMT");
        return false;
    }
    // Starts from an empty record, so no buffer count or colour value of an earlier format is left
    // over.
    streaming_ = {};
    streaming_.format = {format.fmt.pix.pixelformat, static_cast<int>(format.fmt.pix.width),
                         static_cast<int>(format.fmt.pix.height), choice.rate};
    streaming_.bytesPerLine = format.fmt.pix.bytesperline;
    streaming_.imageBytes = format.fmt.pix.sizeimage;
    streaming_.colorspace = format.fmt.pix.colorspace;
    streaming_.ycbcrEncoding = format.fmt.pix.ycbcr_enc;
    streaming_.quantization = format.fmt.pix.quantization;
    streaming_.transfer = format.fmt.pix.xfer_func;
    // Another size or another readable pixel format is accepted as granted. Only a pixel format
    // that cannot be converted ends the set-up here.
    if (!isConvertibleV4l2Format(streaming_.format.pixelFormat)) {
        error = "the driver set the pixel format " + fourccText(streaming_.format.pixelFormat) +
                " instead of " + fourccText(choice.pixelFormat);
        return false;
    }
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // The interval is the rate turned over: 60000/1001 frames per second is asked for as
    // 1001/60000 seconds. The answer is turned back the same way below, and until then the rate
    // stands as requested.
    parm.parm.capture.timeperframe = {choice.rate.denominator, choice.rate.numerator};
    if (xioctl(fd_, VIDIOC_S_PARM, &parm) == 0 && parm.parm.capture.timeperframe.numerator > 0) {
        streaming_.format.rate = {parm.parm.capture.timeperframe.denominator,
                                  parm.parm.capture.timeperframe.numerator};
    }
    // A driver without S_PARM streams at its own rate, which the frames' arrival shows.
    return true;
}

bool V4l2Node::start(unsigned count, std::string& error) {
    // Clears an earlier run first, so start can be called again without leaking mappings or asking
    // for buffers while old ones exist.
    stop();
    v4l2_requestbuffers request{};
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    request.count = count;
    if (xioctl(fd_, VIDIOC_REQBUFS, &request) != 0) {
        error = errnoText("VIDIOC_REQBUFS");
        return false;
    }
    // With one buffer the driver would have nothing to fill while the caller still reads the last
    // frame.
    if (request.count < 2) {
        error = formatString("the driver granted %u buffer(s), fewer than the two streaming needs",
                             request.count);
        stop();
        return false;
    }
    streaming_.buffers = request.count;
    // The list is set to its full size with null addresses before anything is mapped. If a step
    // fails at buffer 2 of 4, stop unmaps the first two and skips the rest.
    mappings_.assign(request.count, Mapping{});
    for (unsigned i = 0; i < request.count; ++i) {
        v4l2_buffer buffer{};
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_MMAP;
        buffer.index = i;
        if (xioctl(fd_, VIDIOC_QUERYBUF, &buffer) != 0) {
            error = errnoText("VIDIOC_QUERYBUF");
            stop();
            return false;
        }
        // The offset is a token from VIDIOC_QUERYBUF that tells the driver which buffer is meant;
        // it is no position in a file. Length and offset must both come from that call.
        void* address = ::mmap(nullptr, buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_,
                               static_cast<off_t>(buffer.m.offset));
        if (address == MAP_FAILED) {
            error = errnoText("mmap");
            stop();
            return false;
        }
        mappings_[i] = {address, buffer.length};
        // The buffers are queued before the stream is turned on, so the driver has somewhere to
        // put the first frame.
        if (xioctl(fd_, VIDIOC_QBUF, &buffer) != 0) {
            error = errnoText("VIDIOC_QBUF");
            stop();
            return false;
        }
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd_, VIDIOC_STREAMON, &type) != 0) {
        error = errnoText("VIDIOC_STREAMON");
        stop();
        return false;
    }
    // Set only once the driver has accepted the stream, so stop sends VIDIOC_STREAMOFF for a
    // running stream alone.
    streamOn_ = true;
    return true;
}

// The order matters: streaming ends first, so the driver no longer fills the buffers, then the
// mappings go, and last a request for zero buffers frees the memory. Freeing can be refused while
// mappings remain. A second call finds the flag false and the list empty, and returns.
void V4l2Node::stop() {
    if (streamOn_) {
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        xioctl(fd_, VIDIOC_STREAMOFF, &type);
        streamOn_ = false;
    }
    if (mappings_.empty()) {
        return;
    }
    for (const Mapping& mapping : mappings_) {
        if (mapping.address != nullptr) {
            ::munmap(mapping.address, mapping.length);
        }
    }
    mappings_.clear();
    v4l2_requestbuffers request{};
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    request.count = 0;
    xioctl(fd_, VIDIOC_REQBUFS, &request);
}

// The events subscribed to here queue up on the descriptor until takeSourceChange collects them.
bool V4l2Node::subscribeSourceChange() {
    v4l2_event_subscription subscription{};
    subscription.type = V4L2_EVENT_SOURCE_CHANGE;
    return xioctl(fd_, VIDIOC_SUBSCRIBE_EVENT, &subscription) == 0;
}

V4l2Node::Result V4l2Node::dequeue(Buffer& out, std::string& error) {
    v4l2_buffer buffer{};
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    if (xioctl(fd_, VIDIOC_DQBUF, &buffer) != 0) {
        if (errno == EAGAIN) {
            return Result::None;
        }
        if (errno == ENODEV) {
            return Result::Gone;
        }
        error = errnoText("VIDIOC_DQBUF");
        return Result::Failed;
    }
    // The index picks the mapping below, so it is checked against the list before use.
    if (buffer.index >= mappings_.size()) {
        error = formatString("VIDIOC_DQBUF: buffer %u of %zu", buffer.index, mappings_.size());
        return Result::Failed;
    }
    out.index = buffer.index;
    out.bytes = static_cast<const std::uint8_t*>(mappings_[buffer.index].address);
    // Limited to the mapping's length, so that a reader trusting bytesUsed stays inside the mapped
    // memory whatever count the driver reports.
    out.bytesUsed = std::min<std::size_t>(buffer.bytesused, mappings_[buffer.index].length);
    out.sequence = buffer.sequence;
    // Seconds and microseconds are joined to nanoseconds: 12 s and 345678 us give 12345678000. The
    // casts come first, so the product is worked out in 64 bits.
    out.timestampNs =
        (buffer.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) == V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC
            ? static_cast<std::int64_t>(buffer.timestamp.tv_sec) * 1'000'000'000 +
                  static_cast<std::int64_t>(buffer.timestamp.tv_usec) * 1000
            : 0;
    if ((buffer.flags & V4L2_BUF_FLAG_ERROR) != 0) {
        // A frame the driver knows is damaged: given back at once, as if it never came.
        requeue(buffer.index, error);
        return Result::None;
    }
    return Result::Ok;
}

// After this call the driver may overwrite the buffer, so the bytes dequeue gave for this index
// must no longer be read.
V4l2Node::Result V4l2Node::requeue(unsigned index, std::string& error) {
    v4l2_buffer buffer{};
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    buffer.index = index;
    if (xioctl(fd_, VIDIOC_QBUF, &buffer) != 0) {
        if (errno == ENODEV) {
            return Result::Gone;
        }
        error = errnoText("VIDIOC_QBUF");
        return Result::Failed;
    }
    return Result::Ok;
}

// Empties the queue, so several changes since the last call are reported once. pending counts the
// events still waiting after this one; at zero the loop ends without another call. On the
// non-blocking descriptor an empty queue fails at once.
bool V4l2Node::takeSourceChange() {
    bool changed = false;
    v4l2_event event{};
    while (xioctl(fd_, VIDIOC_DQEVENT, &event) == 0) {
        if (event.type == V4L2_EVENT_SOURCE_CHANGE) {
            changed = true;
        }
        if (event.pending == 0) {
            break;
        }
    }
    return changed;
}

// Writes its three outputs only when both queries succeed and the interval can be inverted; on
// false they keep the caller's values.
bool V4l2Node::currentFormat(int& width, int& height, V4l2Rate& rate) {
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd_, VIDIOC_G_FMT, &format) != 0 || xioctl(fd_, VIDIOC_G_PARM, &parm) != 0 ||
        parm.parm.capture.timeperframe.numerator == 0) {
        return false;
    }
    width = static_cast<int>(format.fmt.pix.width);
    height = static_cast<int>(format.fmt.pix.height);
    rate = {parm.parm.capture.timeperframe.denominator, parm.parm.capture.timeperframe.numerator};
    return true;
}

V4l2Node::Result V4l2Node::queryTimings(int& width, int& height, V4l2Rate& rate) {
    v4l2_dv_timings timings{};
    if (xioctl(fd_, VIDIOC_QUERY_DV_TIMINGS, &timings) != 0) {
        // ENOLINK means no signal at all, and ENOLCK one the receiver cannot lock on to. Neither
        // is a fault of the device, so the caller can ask again later.
        if (errno == ENOLINK || errno == ENOLCK) {
            return Result::None;
        }
        if (errno == ENODEV) {
            return Result::Gone;
        }
        return Result::Failed;
    }
    const v4l2_bt_timings& bt = timings.bt;
    width = static_cast<int>(bt.width);
    height = static_cast<int>(bt.height);
    // The pixel clock also runs through the blanking, so the total counts porches and sync. For
    // 1080p that is 2200 x 1125 = 2475000 pixels; a clock of 148351648 Hz gives 59940 over 1000.
    // The cast keeps the product in 64 bits.
    const std::uint64_t total =
        static_cast<std::uint64_t>(bt.width + bt.hfrontporch + bt.hsync + bt.hbackporch) *
        (bt.height + bt.vfrontporch + bt.vsync + bt.vbackporch);
    // The pixel clock over the pixels of a frame; rounded to a thousandth of a hertz, so that
    // 148.5 MHz / 1.001 reads as 59.94.
    rate = total == 0 ? V4l2Rate{}
                      : V4l2Rate{static_cast<std::uint32_t>(bt.pixelclock * 1000 / total), 1000};
    return Result::Ok;
}

} // namespace lumo::decklink
