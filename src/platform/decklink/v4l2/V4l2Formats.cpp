/*
 * Ranks what a capture node offers against a capture mode and picks one format, size and rate. The
 * order of the format table does double duty: a format's position is its preference, and a format
 * absent from it is not convertible. The choice turns each offered size and rate into a tuple of
 * criteria, the weightiest first, and keeps the largest. Nothing is stored between calls.
 */
#include "platform/decklink/v4l2/V4l2Formats.h"

#include <algorithm>
#include <cmath>
#include <linux/videodev2.h>
#include <tuple>

namespace lumo::decklink {
namespace {

// The formats the device converts, in its order of preference.
constexpr std::uint32_t kFormats[] = {
    V4L2_PIX_FMT_UYVY,    V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_NV12,  V4L2_PIX_FMT_YUV420,
    V4L2_PIX_FMT_YUV422P, V4L2_PIX_FMT_P010, V4L2_PIX_FMT_MJPEG,
};

// A format not in the table gets the table's length, one past the last real rank, which is what
// isConvertibleV4l2Format tests for.
int formatRank(std::uint32_t pixelFormat) {
    const auto* found = std::find(std::begin(kFormats), std::end(kFormats), pixelFormat);
    return static_cast<int>(found - std::begin(kFormats));
}

} // namespace

bool isConvertibleV4l2Format(std::uint32_t pixelFormat) {
    return formatRank(pixelFormat) < static_cast<int>(std::size(kFormats));
}

bool isCompressedV4l2Format(std::uint32_t pixelFormat) {
    return pixelFormat == V4L2_PIX_FMT_MJPEG;
}

std::string fourccText(std::uint32_t pixelFormat) {
    std::string text;
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>((pixelFormat >> (8 * i)) & 0xff);
        // The lowest byte is the first letter. Bytes from 0x80 up become '?' whether char is
        // signed or not.
        text += c >= 0x20 && c < 0x7f ? c : '?';
    }
    // Short codes are padded with spaces, so "Y16 " is returned as "Y16".
    while (!text.empty() && text.back() == ' ') {
        text.pop_back();
    }
    return text;
}

bool sameSignalRate(double a, double b) {
    // For 60 and 59.94 the difference is 0.06 and the limit 0.12, so they match. A zero or
    // negative rate matches nothing, not even itself.
    return a > 0.0 && b > 0.0 && std::abs(a - b) <= 0.002 * std::max(a, b);
}

std::optional<V4l2Choice> chooseV4l2Format(const std::vector<V4l2Size>& offer,
                                           const SignalFormat& mode) {
    const double modeRate = static_cast<double>(mode.rateNumerator) / mode.rateDenominator;
    const long modePixels = static_cast<long>(mode.width) * mode.height;
    std::optional<V4l2Choice> best;
    // Larger is better, compared in order.
    using Key = std::tuple<bool, bool, bool, bool, bool, double, long, int>;
    Key bestKey{};
    for (const V4l2Size& size : offer) {
        if (!isConvertibleV4l2Format(size.pixelFormat) || size.width <= 0 || size.height <= 0) {
            continue;
        }
        const bool modeSize = size.width == mode.width && size.height == mode.height;
        const long pixels = static_cast<long>(size.width) * size.height;
        for (const V4l2Rate& rate : size.rates) {
            if (rate.hertz() <= 0.0) {
                continue;
            }
            const bool modeRateToo = sameSignalRate(rate.hertz(), modeRate);
            // Distances and the format's rank are negated because the larger key wins. For a
            // 1920x1080 mode at 60 Hz, MJPEG at that size and rate beats YUYV at 1920x1080 and 30
            // Hz on the first field. With MJPEG only at 30 Hz, YUYV at 1280x720 and 60 Hz wins on
            // the second.
            const Key key{modeSize && modeRateToo, !isCompressedV4l2Format(size.pixelFormat),
                          modeSize, modeRateToo, rate.hertz() >= modeRate,
                          // the rate nearest the mode's among those that match it, else the
                          // highest
                          modeRateToo ? -std::abs(rate.hertz() - modeRate) : rate.hertz(),
                          -std::abs(pixels - modePixels), -formatRank(size.pixelFormat)};
            // The comparison is strict, so of two equal keys the one offered first stays.
            if (!best || key > bestKey) {
                best = V4l2Choice{size.pixelFormat, size.width, size.height, rate};
                bestKey = key;
            }
        }
    }
    return best;
}

} // namespace lumo::decklink
