/*
 * Generates a synthetic UYVY test picture with matching stereo audio, and reads the frame number
 * back out of such a picture. Output depends only on the signal format and the frame index, so
 * nothing carries over from one frame to the next. The constructor paints the fixed parts into a
 * template once; render() copies it and adds the number bits, the moving diagonal and the flash.
 * Renderer and decoder both take their geometry from signalLayout, so a change there moves both
 * together. Picture and sound share isFlashFrame, which makes the white flash and the audio burst
 * fall on the same frames.
 */
#include "platform/decklink/testsignal/TestSignal.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numbers>

namespace lumo::decklink {
namespace {

static_assert(std::endian::native == std::endian::little,
              "audio packets carry little-endian samples in native order");

constexpr std::uint64_t kNanosecondsPerSecond = 1'000'000'000;

// Two neighbouring pixels share one chroma pair in UYVY, so zone edges have to fall on even
// columns. Clearing the low bit rounds down: 341 becomes 340, and -3 becomes -4.
int evenFloor(int value) {
    return value & ~1;
}

// One second of a tone: integer frequencies repeat exactly every 48000 samples, so the table
// is the whole signal.
struct ToneTable {
    std::array<std::int16_t, kAudioSampleRate> samples;

    ToneTable(int hertz, std::int16_t amplitude) {
        for (int i = 0; i < kAudioSampleRate; ++i) {
            // The phase is reduced exactly before the sine, so the table is as accurate at its
            // end as at its start.
            const auto phaseIndex = static_cast<std::int64_t>(hertz) * i % kAudioSampleRate;
            // Sample 12 of a 1000 Hz tone has index 12000 of 48000, a quarter turn, and so gets
            // the full amplitude.
            const double phase = 2.0 * std::numbers::pi * static_cast<double>(phaseIndex) /
                                 static_cast<double>(kAudioSampleRate);
            samples[static_cast<std::size_t>(i)] =
                static_cast<std::int16_t>(std::lround(amplitude * std::sin(phase)));
        }
    }
};

struct ToneTables {
    ToneTable left{kLeftToneHz, kToneAmplitude};
    ToneTable right{kRightToneHz, kToneAmplitude};
    ToneTable burst{kBurstHz, kBurstAmplitude};
};

// The first call pays for computing all three tables; later calls only return the reference.
const ToneTables& toneTables() {
    static const ToneTables tables; // built once, thread-safe initialisation
    return tables;
}

// The table holds whole periods, so wrapping from its last sample to its first leaves no jump in
// the tone.
std::size_t tableIndex(std::uint64_t sampleIndex) {
    return static_cast<std::size_t>(sampleIndex % kAudioSampleRate);
}

// Each pixel owns two bytes, and the second is its luma. The chroma bytes stay as they are, so the
// pixel keeps whatever colour was painted before. Nothing checks the coordinates; callers keep
// them inside the picture.
void setLuma(std::uint8_t* frame, int width, int x, int y, std::uint8_t luma) {
    frame[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
           static_cast<std::size_t>(x)) *
              2 +
          1] = luma;
}

// Fills columns [left, right) of row y with one colour; left and right are even.
void fillRow(std::uint8_t* frame, int width, int y, int left, int right, Ycbcr colour) {
    // An even left puts the pointer on a Cb byte; an odd one would start on Cr and swap the two
    // chroma signals.
    std::uint8_t* p = frame + (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                               static_cast<std::size_t>(left)) *
                                  2;
    for (int x = left; x < right; x += 2) {
        p[0] = colour.cb;
        p[1] = colour.y;
        p[2] = colour.cr;
        p[3] = colour.y;
        p += 4;
    }
}

// The bounds are half-open. Callers use it where the chroma is already neutral, so the result is a
// plain grey level.
void fillLuma(std::uint8_t* frame, int width, int top, int bottom, int left, int right,
              std::uint8_t luma) {
    for (int y = top; y < bottom; ++y) {
        for (int x = left; x < right; ++x) {
            setLuma(frame, width, x, y, luma);
        }
    }
}

constexpr Ycbcr kBlack{kBlackY, kNeutralChroma, kNeutralChroma};
constexpr Ycbcr kGrey{kGreyY, kNeutralChroma, kNeutralChroma};

} // namespace

// True for the first frame that starts in each new second. At 25 frames per second these are
// frames 0, 25, 50 and so on; at 30000/1001, frame 30 starts at 1.001 s and is the second flash.
// Frame 0 is answered apart because the index before it would wrap around.
bool isFlashFrame(const SignalFormat& format, std::uint64_t frameIndex) {
    if (frameIndex == 0) {
        return true;
    }
    // The whole second a frame starts in: floor(floor(k * 1e9 / rate) / 1e9) = floor(k / rate).
    const auto second = [&](std::uint64_t k) {
        return frameStartNanoseconds(format, k) / kNanosecondsPerSecond;
    };
    return second(frameIndex) != second(frameIndex - 1);
}

std::int16_t leftToneSample(std::uint64_t sampleIndex) {
    return toneTables().left.samples[tableIndex(sampleIndex)];
}

std::int16_t rightToneSample(std::uint64_t sampleIndex) {
    return toneTables().right.samples[tableIndex(sampleIndex)];
}

std::int16_t burstSample(std::uint64_t sampleIndex) {
    return toneTables().burst.samples[tableIndex(sampleIndex)];
}

// Writes interleaved left and right samples, two values per sample frame, so the buffer must hold
// twice the returned count. The count is asked for per frame and need not be the same for each.
std::uint32_t renderAudio(const SignalFormat& format, std::uint64_t frameIndex,
                          std::int16_t* samples) {
    const ToneTables& tables = toneTables();
    const std::uint32_t count = audioSampleFramesInFrame(format, frameIndex);
    // Starting from the number of samples before this frame continues the tones where the previous
    // frame left off, with no click at the boundary.
    std::size_t index = tableIndex(audioSampleFramesBefore(format, frameIndex));
    const bool burst = isFlashFrame(format, frameIndex);
    for (std::uint32_t i = 0; i < count; ++i) {
        if (burst) {
            samples[0] = tables.burst.samples[index];
            samples[1] = tables.burst.samples[index];
        } else {
            samples[0] = tables.left.samples[index];
            samples[1] = tables.right.samples[index];
        }
        samples += 2;
        // Wrapping by comparison keeps the index inside the table without a division per sample.
        if (++index == kAudioSampleRate) {
            index = 0;
        }
    }
    return count;
}

Ycbcr barColour(int bar) {
    // White, yellow, cyan, green, magenta, red, blue, black as R, G, B.
    static constexpr std::array<std::array<double, 3>, kBarCount> kRgb{{
        {1, 1, 1},
        {1, 1, 0},
        {0, 1, 1},
        {0, 1, 0},
        {1, 0, 1},
        {1, 0, 0},
        {0, 0, 1},
        {0, 0, 0},
    }};
    // A bar number outside the range takes the nearest end: -1 gives white, and anything too large
    // gives black.
    const auto& [r, g, b] = kRgb[static_cast<std::size_t>(std::clamp(bar, 0, kBarCount - 1))];
    // BT.709 luma and colour-difference signals, then 8-bit limited-range quantisation.
    const double luma = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    // The divisors are 2 * (1 - 0.0722) and, for red, 2 * (1 - 0.2126), which bring both
    // differences into -0.5 to 0.5.
    const double cb = (b - luma) / 1.8556;
    const double cr = (r - luma) / 1.5748;
    // Yellow has luma 0.9278, which gives Y 219. Its cb is -0.5, giving 16, and its cr about
    // 0.046, giving 138.
    return {static_cast<std::uint8_t>(std::lround(16.0 + 219.0 * luma)),
            static_cast<std::uint8_t>(std::lround(128.0 + 224.0 * cb)),
            static_cast<std::uint8_t>(std::lround(128.0 + 224.0 * cr))};
}

// Stacks the zones from top to bottom, each starting where the one above ends: bars, detail
// patterns, frame number, then motion beside flash. For 1920x1080 the bars end at row 540 and the
// detail at 675; with blocks of 48 the number zone ends at 771.
SignalLayout signalLayout(int width, int height) {
    SignalLayout layout{};
    layout.width = width;
    layout.height = height;
    layout.barsBottom = height / 2;
    for (int i = 0; i < kBarCount; ++i) {
        // Multiplying before dividing keeps rounding errors from adding up across the bars. With
        // eight bars on 1366 columns, edge 2 is 341 rounded down to 340.
        layout.barEdges[static_cast<std::size_t>(i)] = evenFloor(i * width / kBarCount);
    }
    // The last edge is the exact width, so the final bar takes up what rounding left over.
    layout.barEdges[kBarCount] = width;
    layout.detailTop = layout.barsBottom;
    layout.detailBottom = layout.detailTop + height / 8;
    layout.horizontalLinesLeft = evenFloor(width / 3);
    layout.checkerboardLeft = evenFloor(2 * width / 3);
    // The minimum can make the row of blocks wider than a small picture. blocksLeft then turns
    // negative, which decodeFrameNumber checks for.
    layout.blockSize = std::max(kMinFrameNumberBlock, evenFloor(width / 40));
    layout.numberTop = layout.detailBottom;
    // The zone is two blocks high, leaving half a block of grey above and below the blocks. The
    // decoder measures its reference in the upper band.
    layout.blocksTop = layout.numberTop + layout.blockSize / 2;
    layout.numberBottom = layout.numberTop + 2 * layout.blockSize;
    layout.blocksLeft = evenFloor((width - kFrameNumberBits * layout.blockSize) / 2);
    layout.motionTop = layout.numberBottom;
    layout.motionRight = evenFloor(3 * width / 4);
    layout.flashLeft = layout.motionRight;
    return layout;
}

// Each row down moves one column to the right, and each frame shifts the whole line by
// kDiagonalStepPerFrame, wrapping at motionRight. The index is reduced before the multiplication
// so that a huge one cannot overflow; the remainder comes out the same. motionRight must not be
// zero, and motionRow must not be negative.
int diagonalColumn(const SignalLayout& layout, std::uint64_t frameIndex, int motionRow) {
    const auto span = static_cast<std::uint64_t>(layout.motionRight);
    const std::uint64_t phase = (frameIndex % span) * kDiagonalStepPerFrame % span;
    return static_cast<int>((phase + static_cast<std::uint64_t>(motionRow)) % span);
}

TestSignalRenderer::TestSignalRenderer(const SignalFormat& format)
    : signalFormat_(format)
    , pictureLayout_(signalLayout(format.width, format.height))
    , templateFrame_(static_cast<std::size_t>(format.width) *
                     static_cast<std::size_t>(format.height) * 2) {
    const int width = format.width;
    const SignalLayout& l = pictureLayout_;
    std::uint8_t* frame = templateFrame_.data();

    // Black everywhere first also sets neutral chroma, which the later luma-only drawing in the
    // detail, motion and flash zones relies on.
    for (int y = 0; y < format.height; ++y) {
        fillRow(frame, width, y, 0, width, kBlack);
    }
    for (int y = 0; y < l.barsBottom; ++y) {
        for (int i = 0; i < kBarCount; ++i) {
            fillRow(frame, width, y, l.barEdges[static_cast<std::size_t>(i)],
                    l.barEdges[static_cast<std::size_t>(i) + 1], barColour(i));
        }
    }
    for (int y = l.detailTop; y < l.detailBottom; ++y) {
        // Counted from the top of the zone, so the horizontal lines start with a light row
        // whatever the picture height.
        const bool lightRow = (y - l.detailTop) % 2 == 0;
        for (int x = 0; x < width; ++x) {
            bool light;
            if (x < l.horizontalLinesLeft) {
                light = x % 2 == 0;
            } else if (x < l.checkerboardLeft) {
                light = lightRow;
            } else {
                // The sum of row and column alternates in both directions, giving a checkerboard
                // of single pixels.
                light = (x + y) % 2 == 0;
            }
            setLuma(frame, width, x, y, light ? kWhiteY : kBlackY);
        }
    }
    for (int y = l.numberTop; y < l.numberBottom; ++y) {
        fillRow(frame, width, y, 0, width, kGrey);
    }
    // The blocks start black; render() draws each frame's bits over them.
    fillLuma(frame, width, l.blocksTop, l.blocksTop + l.blockSize, l.blocksLeft,
             l.blocksLeft + kFrameNumberBits * l.blockSize, kBlackY);
    // The motion zone and the flash area are black in the template.
}

// The buffer must hold width * height * 2 bytes. Copying the full template wipes the previous
// frame's bits, diagonal and flash, so a buffer can be reused as it is. No member is changed.
void TestSignalRenderer::render(std::uint64_t frameIndex, std::uint8_t* frame) const {
    std::memcpy(frame, templateFrame_.data(), templateFrame_.size());
    const int width = signalFormat_.width;
    const SignalLayout& l = pictureLayout_;

    // Only the low 32 bits of the index are shown, so the number starts over after 2^32 frames.
    const auto number = static_cast<std::uint32_t>(frameIndex);
    for (int bit = 0; bit < kFrameNumberBits; ++bit) {
        // The leftmost block is the highest bit, the order in which decodeFrameNumber shifts them
        // in. Only ones are drawn, since zeros are already black in the template.
        if (((number >> (kFrameNumberBits - 1 - bit)) & 1u) != 0) {
            const int left = l.blocksLeft + bit * l.blockSize;
            fillLuma(frame, width, l.blocksTop, l.blocksTop + l.blockSize, left, left + l.blockSize,
                     kWhiteY);
        }
    }

    for (int y = l.motionTop; y < signalFormat_.height; ++y) {
        int x = diagonalColumn(l, frameIndex, y - l.motionTop);
        for (int t = 0; t < kDiagonalThickness; ++t) {
            setLuma(frame, width, x, y, kWhiteY);
            // Wrapping inside the stroke keeps its thickness from spilling into the flash area to
            // the right.
            if (++x == l.motionRight) {
                x = 0;
            }
        }
    }

    if (isFlashFrame(signalFormat_, frameIndex)) {
        fillLuma(frame, width, l.motionTop, signalFormat_.height, l.flashLeft, width, kWhiteY);
    }
}

std::optional<std::uint32_t> decodeFrameNumber(const std::uint8_t* uyvy, int width, int height) {
    return decodeFrameNumber(width, height, [uyvy, width](int x, int y) {
        return static_cast<int>(
            uyvy[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                  static_cast<std::size_t>(x)) *
                     2 +
                 1]);
    });
}

// Takes luma through a callback, so a picture in another pixel layout can be read too. Width and
// height must be those of the picture the callback reads, since the block positions are derived
// from them.
std::optional<std::uint32_t> decodeFrameNumber(int width, int height,
                                               const std::function<int(int x, int y)>& luma) {
    const SignalLayout l = signalLayout(width, height);
    if (l.blocksLeft < 0 || l.motionTop > height) {
        return std::nullopt; // too small to be the test signal
    }
    // Thins out the sampling of large blocks: a block of 48 is read at every third pixel, so its
    // inner 24x24 area costs 64 reads. Blocks smaller than 16 are read at every pixel.
    const int step = std::max(1, l.blockSize / 16);
    const auto meanOver = [&](int left, int top, int right, int bottom) {
        long sum = 0;
        long count = 0;
        for (int y = top; y < bottom; y += step) {
            for (int x = left; x < right; x += step) {
                sum += luma(x, y);
                ++count;
            }
        }
        return static_cast<double>(sum) / static_cast<double>(count);
    };

    // The grey above the blocks is the reference: limited-range grey is 128 and stays near
    // the middle in any conversion, with the blocks' dark and light levels well either side.
    constexpr double kGreyTolerance = 48.0;
    constexpr double kDecisionMargin = 40.0;
    const int right = l.blocksLeft + kFrameNumberBits * l.blockSize;
    // Stays clear of the edges of the grey band: for a block of 48 it covers rows 6 to 17 of the
    // 24 above the blocks.
    const double grey = meanOver(l.blocksLeft, l.numberTop + l.blockSize / 8, right,
                                 l.numberTop + 3 * l.blockSize / 8);
    if (std::abs(grey - kGreyY) > kGreyTolerance) {
        return std::nullopt;
    }

    std::uint32_t number = 0;
    // Only the inner half of each block in both directions is averaged, so edges blurred by
    // scaling do not count.
    const int quarter = l.blockSize / 4;
    for (int bit = 0; bit < kFrameNumberBits; ++bit) {
        const int left = l.blocksLeft + bit * l.blockSize;
        const double mean =
            meanOver(left + quarter, l.blocksTop + quarter, left + l.blockSize - quarter,
                     l.blocksTop + l.blockSize - quarter);
        // Comparing with the measured grey instead of a fixed level cancels an overall brightness
        // shift. With grey at 128, a mean of 80 reads as 0, while 100 is too close to call, and
        // one such block rejects the whole number.
        if (std::abs(mean - grey) < kDecisionMargin) {
            return std::nullopt;
        }
        number = (number << 1) | (mean > grey ? 1u : 0u);
    }
    return number;
}

} // namespace lumo::decklink
