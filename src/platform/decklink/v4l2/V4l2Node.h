// One open V4L2 capture node and its streaming buffers: the kernel interface in the few calls
// the V4L2 device makes, each with its error as text. The node is owned by one thread at a
// time (the set-up calls, then the capture thread while the streams run); nothing here locks.
//
// Single-planar capture with memory-mapped buffers only (V4L2_BUF_TYPE_VIDEO_CAPTURE,
// V4L2_MEMORY_MMAP): what UVC grabbers and most HDMI capture cards offer.
#pragma once

#include "platform/decklink/v4l2/V4l2Formats.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lumo::decklink {

class V4l2Node {
public:
    struct Capabilities {
        std::string card;   // the card's name ("USB3 Video")
        std::string bus;    // where it sits ("usb-0000:00:14.0-1")
        std::string driver; // "uvcvideo"
    };
    // The picture the node streams: the choice as granted, and its memory layout.
    struct Streaming {
        V4l2Choice format;
        std::uint32_t bytesPerLine = 0;
        std::uint32_t imageBytes = 0;
        unsigned buffers = 0; // granted by the driver
        // What the driver says of the colours (V4L2_COLORSPACE_*, V4L2_YCBCR_ENC_*,
        // V4L2_QUANTIZATION_*, V4L2_XFER_FUNC_*; 0 for its default).
        std::uint32_t colorspace = 0;
        std::uint32_t ycbcrEncoding = 0;
        std::uint32_t quantization = 0;
        std::uint32_t transfer = 0;
    };
    // One dequeued buffer: its bytes (mapped; valid until it is queued again) and when the
    // driver finished it (CLOCK_MONOTONIC, the steady clock's, nanoseconds; 0 when the driver
    // gives no monotonic time).
    struct Buffer {
        unsigned index = 0;
        const std::uint8_t* bytes = nullptr;
        std::size_t bytesUsed = 0;
        std::int64_t timestampNs = 0;
        std::uint32_t sequence = 0;
    };
    enum class Result { Ok, None, Gone, Failed };

    // Opens path without blocking (O_NONBLOCK: a node whose driver is gone never holds the
    // caller). Nothing and the reason when it cannot be opened or is not a streaming capture
    // node.
    static std::unique_ptr<V4l2Node> open(const std::string& path, std::string& error);
    ~V4l2Node();
    V4l2Node(const V4l2Node&) = delete;
    V4l2Node& operator=(const V4l2Node&) = delete;

    int fd() const { return fd_; }
    const Capabilities& capabilities() const { return capabilities_; }

    // Every pixel format with its sizes and rates (stepwise sizes as their smallest and largest
    // and, when it lies within, the size asked for by `wanted`).
    std::vector<V4l2Size> offer(int wantedWidth, int wantedHeight);
    // Sets the format and rate and reads back what the driver granted.
    bool setFormat(const V4l2Choice& choice, std::string& error);
    // The format now set, without setting one.
    const Streaming& streaming() const { return streaming_; }
    // Requests `count` buffers (the driver may grant fewer or more), maps and queues them all,
    // and starts streaming.
    bool start(unsigned count, std::string& error);
    // Stops streaming and frees the buffers; harmless when not streaming.
    void stop();
    bool streamingOn() const { return streamOn_; }
    // Asks for V4L2_EVENT_SOURCE_CHANGE; false when the driver has no such events.
    bool subscribeSourceChange();

    // Takes a finished buffer without waiting: Ok with it, None when none is ready, Gone when
    // the device went away (ENODEV), Failed on any other error (error says which).
    Result dequeue(Buffer& buffer, std::string& error);
    // Gives a buffer back to the driver.
    Result requeue(unsigned index, std::string& error);
    // Takes the pending events; true when one of them was a source change.
    bool takeSourceChange();
    // The signal's size and rate from the DV timings, when the driver reports them: Ok with
    // them, None without a signal (ENOLINK, ENOLCK), Failed when it has no DV timings at all.
    Result queryTimings(int& width, int& height, V4l2Rate& rate);
    // The size and rate the node is set to now (VIDIOC_G_FMT, VIDIOC_G_PARM): what a card
    // without DV timings sends until it is told otherwise. False when the driver does not say.
    bool currentFormat(int& width, int& height, V4l2Rate& rate);

private:
    explicit V4l2Node(int fd);
    struct Mapping {
        void* address = nullptr;
        std::size_t length = 0;
    };

    int fd_ = -1;
    Capabilities capabilities_;
    Streaming streaming_;
    std::vector<Mapping> mappings_;
    bool streamOn_ = false;
};

} // namespace lumo::decklink
