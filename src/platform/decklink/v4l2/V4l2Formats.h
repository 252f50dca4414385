// What a V4L2 capture node offers (its pixel formats, each with its frame sizes and frame
// rates) and the choice of one of them for a capture mode. Pure functions of the offer, no
// device: the V4L2 device asks its node for the offer and then makes the choice here.
#pragma once

#include "platform/decklink/SignalFormat.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumo::decklink {

// A frame rate as frames per second, numerator / denominator (a V4L2 frame interval
// inverted).
struct V4l2Rate {
    std::uint32_t numerator = 0;
    std::uint32_t denominator = 1;
    double hertz() const {
        return denominator == 0 ? 0.0 : static_cast<double>(numerator) / denominator;
    }
    bool operator==(const V4l2Rate&) const = default;
};

// One frame size of one pixel format, with the rates the node offers at it.
struct V4l2Size {
    std::uint32_t pixelFormat = 0; // V4L2 fourcc (V4L2_PIX_FMT_...)
    int width = 0;
    int height = 0;
    std::vector<V4l2Rate> rates;
};

// The format the device streams in: pixel format, size and rate.
struct V4l2Choice {
    std::uint32_t pixelFormat = 0;
    int width = 0;
    int height = 0;
    V4l2Rate rate;
    bool operator==(const V4l2Choice&) const = default;
};

// The pixel formats the device can turn into the capture format, best first: UYVY as it is,
// then the other packed and planar YUV forms, then MJPEG, which must be decoded first.
bool isConvertibleV4l2Format(std::uint32_t pixelFormat);
bool isCompressedV4l2Format(std::uint32_t pixelFormat);

// The fourcc as its four letters ("YUYV", "MJPG"), non-printing bytes as '?'.
std::string fourccText(std::uint32_t pixelFormat);

// Whether two rates are the same signal rate: within 0.2 %, so that a card that states 60 Hz
// for a 59.94 Hz signal (most consumer cards round the interval) matches the 59.94 Hz mode,
// and 50 and 60 never match.
bool sameSignalRate(double a, double b);

// The choice for the mode among what the node offers, or nothing when it offers no format the
// device can convert. In this order of preference:
//   1. the mode's size at the mode's rate;
//   2. an uncompressed format over MJPEG (a decode costs time on every frame);
//   3. the mode's size (scaling costs time and sharpness);
//   4. the mode's rate (the nearest of those that match it), then a rate above it (fewer
//      would repeat pictures), then the highest rate;
//   5. the size nearest the mode's in pixel count, then the format's own order (UYVY first).
std::optional<V4l2Choice> chooseV4l2Format(const std::vector<V4l2Size>& offer,
                                           const SignalFormat& mode);

// How many buffers the device asks the driver for. One is in the device's hands while it
// converts and delivers the newest picture, one is being filled by the driver, and one waits
// queued so that a frame completed while the device still holds its buffer has somewhere to go:
// three never make the driver drop a frame as long as a frame's conversion takes less than a
// frame's period, and no more can wait in the driver queue than the one that completed last,
// which the device drains to the newest anyway.
inline constexpr unsigned kV4l2Buffers = 3;

} // namespace lumo::decklink
