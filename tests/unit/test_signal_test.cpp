/*
 * Compares the generated test signal with values worked out separately from the exact frame rate,
 * for timing, audio and picture alike. Rates are fractions such as 60000/1001, so expectations use
 * integer arithmetic, and the timing checks also use very large frame numbers to expose rounding
 * drift or overflow. Pictures are rendered for a frame number k into packed buffers of two bytes
 * per pixel and checked by reading bytes back. Audio is rendered frame by frame and joined, then
 * checked by frequency, level and absolute sample index. The frame number drawn in the picture is
 * finally decoded again, from clean, damaged and unreadable pictures.
 */
#include "capture/CaptureModes.h"
#include "platform/decklink/testsignal/TestSignal.h"

#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <numbers>
#include <numeric>
#include <vector>

namespace lumo::decklink {
namespace {

const SignalFormat& formatOf(BMDDisplayMode mode) {
    const SignalFormat* format = findSignalFormat(mode);
    EXPECT_NE(format, nullptr);
    return *format;
}

std::vector<std::uint8_t> renderFrame(const TestSignalRenderer& renderer, std::uint64_t k) {
    std::vector<std::uint8_t> frame(renderer.frameBytes());
    renderer.render(k, frame.data());
    return frame;
}

// Luma sits in the odd bytes, because pixels are packed in pairs as Cb Y Cr Y. With a width of
// 1280, pixel (3, 0) is byte 7 and pixel (0, 1) is byte 2561.
int lumaAt(const std::vector<std::uint8_t>& frame, int width, int x, int y) {
    return frame[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                  static_cast<std::size_t>(x)) *
                     2 +
                 1];
}

// Power of one frequency in a block of samples (Goertzel).
double powerAt(const std::vector<double>& samples, double hertz) {
    // The phase the frequency advances by in one sample, in radians.
    const double w = 2.0 * std::numbers::pi * hertz / kAudioSampleRate;
    const double coefficient = 2.0 * std::cos(w);
    double s1 = 0;
    double s2 = 0;
    for (double x : samples) {
        const double s0 = x + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    // The squared magnitude, not divided by the block length. It grows with the number of samples,
    // so only values from the same block are comparable.
    return s1 * s1 + s2 * s2 - coefficient * s1 * s2;
}

struct Channels {
    std::vector<double> left;
    std::vector<double> right;
};

// Joins the audio of frames first to end - 1 and separates the interleaved channels. The packet is
// sized for the longest frame, times two channels; the returned count says how much of it this
// frame filled, so leftovers from a longer frame are not read.
Channels audioOfFrames(const SignalFormat& format, std::uint64_t first, std::uint64_t end) {
    Channels channels;
    std::vector<std::int16_t> packet(maxAudioSampleFramesPerFrame(format) * 2);
    for (std::uint64_t k = first; k < end; ++k) {
        const std::uint32_t count = renderAudio(format, k, packet.data());
        for (std::uint32_t i = 0; i < count; ++i) {
            channels.left.push_back(packet[2 * i]);
            channels.right.push_back(packet[2 * i + 1]);
        }
    }
    return channels;
}

TEST(TestSignalFormat, EveryCaptureModeHasItsExactFormat) {
    for (const CaptureMode& mode : kCaptureModes) {
        SCOPED_TRACE(mode.displayName);
        const SignalFormat& format = formatOf(mode.code);
        EXPECT_EQ(format.width, mode.frameWidth);
        EXPECT_EQ(format.height, mode.frameHeight);
        // The whole-hertz rate the presenter gets is the exact rate rounded down.
        EXPECT_EQ(format.rateNumerator / format.rateDenominator,
                  static_cast<std::uint32_t>(mode.frameRate));
        // The display name tells which modes run at a fractional rate: 60000 / 1001 is 59.94, and
        // integer division makes it 59.
        const bool fractional = mode.displayName.find("59.94") != std::string_view::npos;
        EXPECT_EQ(format.rateDenominator, fractional ? 1001u : 1u);
        EXPECT_EQ(format.rateNumerator,
                  fractional ? 60000u : static_cast<std::uint32_t>(mode.frameRate));
    }
    // An unknown mode code is answered with a null pointer, not with a default format.
    EXPECT_EQ(findSignalFormat(fourCC('x', 'x', 'x', 'x')), nullptr);
    EXPECT_EQ(findSignalFormat(bmdModeNTSCp)->height, 480);
    EXPECT_EQ(findSignalFormat(bmdModePALp)->height, 576);
}

TEST(TestSignalTiming, FrameStartsAreExactAndDoNotOverflow) {
    const SignalFormat& ntsc = formatOf(bmdModeNTSCp);
    EXPECT_EQ(frameStartNanoseconds(ntsc, 0), 0u);
    // One frame lasts 1001 / 60000 s, which is 16,683,333.33 ns, and the start is rounded down.
    EXPECT_EQ(frameStartNanoseconds(ntsc, 1), 16'683'333u);
    EXPECT_EQ(frameStartNanoseconds(ntsc, 60000), 1001'000'000'000u);
    for (std::uint64_t k = 0; k < 1000; ++k) {
        // Rounding each start by itself makes the periods run 333, 333, 334 in their last digits,
        // so that three frames take exactly 50,050,000 ns. Adding a rounded period frame by frame
        // would drift instead.
        const std::uint64_t period =
            frameStartNanoseconds(ntsc, k + 1) - frameStartNanoseconds(ntsc, k);
        ASSERT_TRUE(period == 16'683'333u || period == 16'683'334u) << k;
    }
    // A year of frames in: a whole 1001 s cycle still spans exactly 1001 s.
    const std::uint64_t yearOfFrames = 60ull * 60 * 24 * 365 * 60;
    // The frame number here is 1,892,160,000. Multiplied by 1001 and by 1,000,000,000 it would be
    // about 1.9e21, beyond 64 bits, so the calculation cannot be one plain product.
    EXPECT_EQ(frameStartNanoseconds(ntsc, yearOfFrames + 60000) -
                  frameStartNanoseconds(ntsc, yearOfFrames),
              1001'000'000'000u);
    // Thirty days at 25 frames per second, where the frame starts fall on exact nanoseconds.
    EXPECT_EQ(frameStartNanoseconds(formatOf(bmdModeHD1080p25), 25 * 86400 * 30),
              86400ull * 30 * 1'000'000'000);
}

// A frame's stream time names its number: time / duration is k in every mode with the capture
// source's scale (kModeTimeScale), also a year of frames in; another scale gives the floor of
// k / rate.
TEST(TestSignalTiming, StreamTimeNamesTheFrameNumber) {
    const std::uint64_t yearOfFrames = 60ull * 60 * 24 * 365 * 60;
    for (const SignalFormat& format : kSignalFormats) {
        SCOPED_TRACE(format.mode);
        for (std::uint64_t k : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{59},
                                std::uint64_t{1001}, yearOfFrames}) {
            // Both start at -1, which fails the checks below if the call returns S_OK without
            // storing a result.
            BMDTimeValue time = -1;
            BMDTimeValue duration = -1;
            ASSERT_EQ(frameStreamTime(format, k, kModeTimeScale, &time, &duration), S_OK);
            ASSERT_GT(duration, 0);
            EXPECT_EQ(time % duration, 0) << k;
            EXPECT_EQ(static_cast<std::uint64_t>(time / duration), k);
        }
    }
    const SignalFormat& ntsc = formatOf(bmdModeNTSCp);
    BMDTimeValue time = 0;
    BMDTimeValue duration = 0;
    ASSERT_EQ(frameStreamTime(ntsc, 3, 1000, &time, &duration), S_OK);
    EXPECT_EQ(time, 50); // floor(3 * 1000 * 1001 / 60000)
    // A frame lasts 16.68 units at this scale and is cut to 16. Time divided by duration is then
    // no longer exact, since 50 / 16 leaves a remainder, so frame numbers need the finer scale
    // used above.
    EXPECT_EQ(duration, 16);
    // A scale of zero or below is an invalid argument, and a missing place for the time is a
    // pointer error.
    EXPECT_EQ(frameStreamTime(ntsc, 3, 0, &time, &duration), E_INVALIDARG);
    EXPECT_EQ(frameStreamTime(ntsc, 3, -60000, &time, &duration), E_INVALIDARG);
    EXPECT_EQ(frameStreamTime(ntsc, 3, 60000, nullptr, &duration), E_POINTER);
}

TEST(TestSignalAudio, CadenceGivesExactly48000SampleFramesPerSecondInEveryMode) {
    for (const SignalFormat& format : kSignalFormats) {
        SCOPED_TRACE(format.mode);
        // Sample frames in rateNumerator frames of video. Dividing by rateNumerator gives the mean
        // per frame: 48,048,000 / 60,000 = 800.8 at 59.94.
        const std::uint64_t perCycleNumerator = 48000ull * format.rateDenominator;
        // The cadence repeats after this many frames.
        const std::uint64_t cycle =
            format.rateNumerator / std::gcd<std::uint64_t>(format.rateNumerator, perCycleNumerator);
        // The mean rounded down. A single frame may carry this many sample frames or one more, so
        // at 59.94 that is 800 or 801.
        const std::uint64_t floorCount = perCycleNumerator / format.rateNumerator;
        // A full cycle has to give the same sum wherever it begins, so the starts include one that
        // is not a multiple of five and one far into the signal.
        for (std::uint64_t start :
             {std::uint64_t{0}, std::uint64_t{7}, std::uint64_t{50'000'000'000}}) {
            std::uint64_t sum = 0;
            for (std::uint64_t k = start; k < start + cycle; ++k) {
                const std::uint32_t count = audioSampleFramesInFrame(format, k);
                EXPECT_TRUE(count == floorCount || count == floorCount + 1) << k;
                EXPECT_LE(count, maxAudioSampleFramesPerFrame(format));
                sum += count;
            }
            // Both sides are multiplied out to avoid a division that could hide a remainder. At
            // 59.94 a cycle has 5 frames and 4004 sample frames: 4004 * 60,000 = 5 * 48,048,000.
            EXPECT_EQ(sum * format.rateNumerator, cycle * perCycleNumerator) << start;
        }
        // rateNumerator frames last rateDenominator seconds.
        EXPECT_EQ(audioSampleFramesBefore(format, format.rateNumerator),
                  48000ull * format.rateDenominator);
    }

    const SignalFormat& p5994 = formatOf(bmdModeHD720p5994);
    std::vector<std::uint32_t> cadence;
    for (std::uint64_t k = 0; k < 10; ++k) {
        cadence.push_back(audioSampleFramesInFrame(p5994, k));
    }
    // The running total is k * 800.8 rounded up: 801, 1602, 2403, 3204, 4004. The differences give
    // four frames of 801 and then one of 800.
    EXPECT_EQ(cadence,
              (std::vector<std::uint32_t>{801, 801, 801, 801, 800, 801, 801, 801, 801, 800}));
    EXPECT_EQ(audioSampleFramesBefore(p5994, 5), 4004u);
    EXPECT_EQ(maxAudioSampleFramesPerFrame(p5994), 801u);
    EXPECT_EQ(audioSampleFramesBefore(formatOf(bmdModeHD1080p25), 25), 25u * 1920);
    EXPECT_EQ(audioSampleFramesInFrame(formatOf(bmdModeHD1080p30), 12345), 1600u);
}

TEST(TestSignalTiming, FlashMarksExactlyTheFirstFrameOfEachSecond) {
    for (const SignalFormat& format : kSignalFormats) {
        SCOPED_TRACE(format.mode);
        std::vector<std::uint64_t> flashes;
        // Long enough to include the flash of second 3 and short enough to stop before that of
        // second 4. At 59.94 this is 179 + 5 = 184 frames, with flashes at 0, 60, 120 and 180.
        const std::uint64_t frames = 3 * format.rateNumerator / format.rateDenominator + 5;
        for (std::uint64_t k = 0; k < frames; ++k) {
            if (isFlashFrame(format, k)) {
                flashes.push_back(k);
            }
        }
        // Second s begins with the first frame starting at or after s: ceil(s * rate).
        std::vector<std::uint64_t> expected;
        for (std::uint64_t s = 0; s <= 3; ++s) {
            // Adding the denominator less one makes the integer division round up. For second 1 at
            // 59.94, (60,000 + 1000) / 1001 = 60.
            expected.push_back((s * format.rateNumerator + format.rateDenominator - 1) /
                               format.rateDenominator);
        }
        EXPECT_EQ(flashes, expected);
    }
}

TEST(TestSignalPicture, FlashAreaIsWhiteOnlyOnFlashFrames) {
    const SignalFormat& format = formatOf(bmdModeHD720p5994);
    const TestSignalRenderer renderer(format);
    const SignalLayout& l = renderer.layout();
    const int x = (l.flashLeft + format.width) / 2;
    const int y = (l.motionTop + format.height) / 2;
    // One buffer serves all the frames, so the area must be painted black again after a flash;
    // white left over from the frame before would be seen.
    std::vector<std::uint8_t> frame(renderer.frameBytes());
    for (std::uint64_t k = 0; k < 125; ++k) {
        renderer.render(k, frame.data());
        const bool flash = k == 0 || k == 60 || k == 120;
        EXPECT_EQ(lumaAt(frame, format.width, x, y), flash ? kWhiteY : kBlackY) << k;
        // Besides the centre, the area's left edge on the bottom row is read, which catches an
        // area that ends too early or starts too far right.
        EXPECT_EQ(lumaAt(frame, format.width, l.flashLeft, format.height - 1),
                  flash ? kWhiteY : kBlackY)
            << k;
    }
}

TEST(TestSignalPicture, BarsHaveBt709LimitedRangeLevels) {
    // The published 8-bit BT.709 values of 100% colour bars.
    const Ycbcr expected[kBarCount] = {{235, 128, 128}, {219, 16, 138}, {188, 154, 16},
                                       {173, 42, 26},   {78, 214, 230}, {63, 102, 240},
                                       {32, 240, 118},  {16, 128, 128}};
    for (int bar = 0; bar < kBarCount; ++bar) {
        EXPECT_EQ(barColour(bar).y, expected[bar].y) << bar;
        EXPECT_EQ(barColour(bar).cb, expected[bar].cb) << bar;
        EXPECT_EQ(barColour(bar).cr, expected[bar].cr) << bar;
    }

    for (BMDDisplayMode mode : {bmdModeHD1080p25, bmdModeHD720p50, bmdModeNTSCp}) {
        const SignalFormat& format = formatOf(mode);
        SCOPED_TRACE(format.width);
        const TestSignalRenderer renderer(format);
        const std::vector<std::uint8_t> frame = renderFrame(renderer, 77);
        const SignalLayout& l = renderer.layout();
        for (int bar = 0; bar < kBarCount; ++bar) {
            // Both ends of each bar, on the top and the last row of the bars.
            const int first = l.barEdges[static_cast<std::size_t>(bar)];
            // The first pixel of the bar's last pair. Two neighbouring pixels share one Cb and one
            // Cr, so the sampled x must be even; the & ~1 below does the same for the middle.
            const int last = l.barEdges[static_cast<std::size_t>(bar) + 1] - 2;
            for (int x : {first, (first + last) / 2 & ~1, last}) {
                for (int y : {0, l.barsBottom - 1}) {
                    // Points at one pair, four bytes in the order Cb, Y, Cr, Y. The second luma
                    // value belongs to the pixel at x + 1, so the bar's very last pixel is covered
                    // too.
                    const std::uint8_t* p =
                        &frame[(static_cast<std::size_t>(y) * format.width + x) * 2];
                    EXPECT_EQ(p[0], expected[bar].cb) << bar << " " << x << " " << y;
                    EXPECT_EQ(p[1], expected[bar].y);
                    EXPECT_EQ(p[2], expected[bar].cr);
                    EXPECT_EQ(p[3], expected[bar].y);
                }
            }
        }
        // Nothing anywhere in the picture leaves the limited range.
        for (std::size_t i = 0; i < frame.size(); ++i) {
            // Limited range ends at 235 for luma and at 240 for chroma, hence a different upper
            // bound for odd and even bytes.
            const bool lumaByte = i % 2 == 1;
            ASSERT_GE(frame[i], 16) << i;
            ASSERT_LE(frame[i], lumaByte ? 235 : 240) << i;
        }
    }
}

TEST(TestSignalPicture, FineDetailIsOnePixelLinesAndCheckerboard) {
    const SignalFormat& format = formatOf(bmdModeHD1080p50);
    const TestSignalRenderer renderer(format);
    const std::vector<std::uint8_t> frame = renderFrame(renderer, 3);
    const SignalLayout& l = renderer.layout();
    const int w = format.width;
    // Accepts only full white next to full black, so detail softened to grey fails even if it
    // still alternates.
    const auto opposite = [](int a, int b) {
        return (a == kWhiteY && b == kBlackY) || (a == kBlackY && b == kWhiteY);
    };
    // Stops one row early, because each pixel is compared with the one below it, which must still
    // lie in the detail zone. The inner loops stop one column early for the same reason.
    for (int y = l.detailTop; y + 1 < l.detailBottom; ++y) {
        // Vertical lines: neighbours in a row differ, and a column keeps its value from row to
        // row.
        for (int x = 0; x + 1 < l.horizontalLinesLeft; ++x) {
            ASSERT_TRUE(opposite(lumaAt(frame, w, x, y), lumaAt(frame, w, x + 1, y))) << x;
            ASSERT_EQ(lumaAt(frame, w, x, y), lumaAt(frame, w, x, y + 1)) << x;
        }
        // Horizontal lines are the reverse: a row is uniform and the next one is the opposite.
        for (int x = l.horizontalLinesLeft; x + 1 < l.checkerboardLeft; ++x) {
            ASSERT_EQ(lumaAt(frame, w, x, y), lumaAt(frame, w, x + 1, y)) << x;
            ASSERT_TRUE(opposite(lumaAt(frame, w, x, y), lumaAt(frame, w, x, y + 1))) << x;
        }
        // On the checkerboard both neighbours differ.
        for (int x = l.checkerboardLeft; x + 1 < w; ++x) {
            ASSERT_TRUE(opposite(lumaAt(frame, w, x, y), lumaAt(frame, w, x + 1, y))) << x;
            ASSERT_TRUE(opposite(lumaAt(frame, w, x, y), lumaAt(frame, w, x, y + 1))) << x;
        }
    }
}

TEST(TestSignalPicture, DiagonalMovesEveryFrame) {
    const SignalFormat& format = formatOf(bmdModePALp);
    const TestSignalRenderer renderer(format);
    const SignalLayout& l = renderer.layout();
    // The left edge of the diagonal in a row of the motion zone, read from the pixels.
    const auto edgeIn = [&](const std::vector<std::uint8_t>& frame, int y) {
        for (int x = 0; x < l.motionRight; ++x) {
            // The neighbour on the left wraps round to the end of the zone. Without this, a
            // diagonal split across the right border would show a false second edge at column 0.
            const int before = (x + l.motionRight - 1) % l.motionRight;
            if (lumaAt(frame, format.width, x, y) == kWhiteY &&
                lumaAt(frame, format.width, before, y) == kBlackY) {
                return x;
            }
        }
        // No edge found; the ASSERT_GE below turns this into a failure before the value is used.
        return -1;
    };
    int previous = -1;
    for (std::uint64_t k = 1; k < 6; ++k) {
        const std::vector<std::uint8_t> frame = renderFrame(renderer, k);
        const int top = edgeIn(frame, l.motionTop);
        ASSERT_GE(top, 0);
        // Ties the pixels to the function that computes the position, so both must agree on where
        // the diagonal is.
        EXPECT_EQ(top, diagonalColumn(l, k, 0));
        // One column to the right per row: a 45-degree diagonal.
        EXPECT_EQ(edgeIn(frame, l.motionTop + 10), (top + 10) % l.motionRight);
        // Counting white pixels over the whole row gives the thickness even when the diagonal
        // wraps round.
        int white = 0;
        for (int x = 0; x < l.motionRight; ++x) {
            white += lumaAt(frame, format.width, x, l.motionTop) == kWhiteY ? 1 : 0;
        }
        EXPECT_EQ(white, kDiagonalThickness);
        // The first frame has nothing before it to compare with. After that the edge moves on by a
        // fixed step, modulo the width of the zone.
        if (previous >= 0) {
            EXPECT_EQ(top, (previous + kDiagonalStepPerFrame) % l.motionRight);
        }
        previous = top;
    }
}

TEST(TestSignalPicture, RenderWritesTheWholeFrame) {
    // Pool buffers are reused: whatever a buffer held before, the frame comes out the same.
    const TestSignalRenderer renderer(formatOf(bmdModeNTSCp));
    std::vector<std::uint8_t> clean(renderer.frameBytes(), 0);
    // Frame 60 has the flash area white and frame 61 has it black, so an area that render() left
    // alone would differ between the two buffers. The other buffer starts at zero, a value that
    // the limited range does not contain.
    std::vector<std::uint8_t> dirty = renderFrame(renderer, 60); // a flash frame
    renderer.render(61, clean.data());
    renderer.render(61, dirty.data());
    EXPECT_EQ(clean, dirty);
}

TEST(TestSignalFrameNumber, RoundTripsInEveryMode) {
    // Chosen for their bits: alternating patterns in both phases, all ones, the top bit alone and
    // small values. The last one exceeds 32 bits and has to come back as 5, since the picture
    // carries only the low 32 bits.
    const std::uint64_t numbers[] = {
        0, 1, 2, 0x55555555, 0xAAAAAAAA, 123456789, 0xFFFFFFFF, 0x8000'0000, (1ull << 32) + 5};
    for (const SignalFormat& format : kSignalFormats) {
        SCOPED_TRACE(format.mode);
        const TestSignalRenderer renderer(format);
        std::vector<std::uint8_t> frame(renderer.frameBytes());
        for (std::uint64_t number : numbers) {
            renderer.render(number, frame.data());
            const auto decoded = decodeFrameNumber(frame.data(), format.width, format.height);
            ASSERT_TRUE(decoded.has_value()) << number;
            EXPECT_EQ(*decoded, static_cast<std::uint32_t>(number));
        }
        EXPECT_GE(renderer.layout().blockSize, kMinFrameNumberBlock);
    }
}

TEST(TestSignalFrameNumber, SurvivesNoiseScalingAndFullRangeConversion) {
    const SignalFormat& format = formatOf(bmdModeHD720p60);
    const TestSignalRenderer renderer(format);
    const int w = format.width;
    const int h = format.height;
    // A fixed seed makes the noise the same on each run, so a failure can be repeated. The
    // unsigned multiplication is meant to wrap.
    std::uint32_t seed = 12345;
    const auto noise = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<int>((seed >> 16) % 49) - 24; // -24 .. 24
    };
    for (std::uint64_t number :
         {std::uint64_t{0}, std::uint64_t{0xDEADBEEF}, std::uint64_t{987654}}) {
        std::vector<std::uint8_t> frame = renderFrame(renderer, number);
        // Starts at 1 and steps by 2, which disturbs luma alone.
        for (std::size_t i = 1; i < frame.size(); i += 2) {
            // Without the clamp, 16 - 24 would wrap to 248 in a byte and turn a dark pixel bright.
            frame[i] = static_cast<std::uint8_t>(std::clamp(frame[i] + noise(), 0, 255));
        }
        EXPECT_EQ(decodeFrameNumber(frame.data(), w, h), static_cast<std::uint32_t>(number));

        // Halved in each direction by averaging 2x2 pixels and expanded to full range, as a
        // scaled RGB read-back would be.
        std::vector<int> small(static_cast<std::size_t>(w / 2) * (h / 2));
        for (int y = 0; y < h / 2; ++y) {
            for (int x = 0; x < w / 2; ++x) {
                int sum = 0;
                for (int dy = 0; dy < 2; ++dy) {
                    for (int dx = 0; dx < 2; ++dx) {
                        sum += lumaAt(frame, w, 2 * x + dx, 2 * y + dy);
                    }
                }
                const double limited = sum / 4.0;
                // Maps 16 to 0 and 235 to 255. The clamp is needed because noise can leave an
                // average outside that range, and the formula then gives a value below 0 or above
                // 255.
                small[static_cast<std::size_t>(y) * (w / 2) + x] = static_cast<int>(
                    std::clamp(std::lround((limited - 16.0) * 255.0 / 219.0), 0L, 255L));
            }
        }
        // This form of the decoder asks for luma by position in the full-size picture. Halving
        // both coordinates answers from the small copy, so four neighbouring positions get the
        // same value.
        const auto decoded = decodeFrameNumber(w, h, [&](int x, int y) {
            return small[static_cast<std::size_t>(y / 2) * (w / 2) + x / 2];
        });
        EXPECT_EQ(decoded, static_cast<std::uint32_t>(number));
    }
}

TEST(TestSignalFrameNumber, RefusesPicturesWithoutAReadableNumber) {
    const SignalFormat& format = formatOf(bmdModeHD1080p30);
    const int w = format.width;
    const int h = format.height;
    // A plain black picture must be refused and not read as number 0, which is itself a valid
    // number that the round-trip test decodes.
    EXPECT_FALSE(decodeFrameNumber(w, h, [](int, int) { return 16; }).has_value());
    EXPECT_FALSE(decodeFrameNumber(w, h, [](int, int) { return 128; }).has_value());

    // One block turned grey is neither bit.
    const TestSignalRenderer renderer(format);
    std::vector<std::uint8_t> frame = renderFrame(renderer, 42);
    const SignalLayout& l = renderer.layout();
    // Block 20, counted from 0 at the left end of the row of blocks.
    const int left = l.blocksLeft + 20 * l.blockSize;
    for (int y = l.blocksTop; y < l.blocksTop + l.blockSize; ++y) {
        for (int x = left; x < left + l.blockSize; ++x) {
            // Only luma is changed, and the rest of the picture still carries number 42. One
            // undecidable block is therefore enough to refuse the whole number.
            frame[(static_cast<std::size_t>(y) * w + x) * 2 + 1] = kGreyY;
        }
    }
    EXPECT_FALSE(decodeFrameNumber(frame.data(), w, h).has_value());
    EXPECT_FALSE(decodeFrameNumber(w, 100, [](int, int) { return 128; }).has_value());
}

TEST(TestSignalAudio, TonesAreOnTheirChannelsAtTheirLevel) {
    const SignalFormat& format = formatOf(bmdModeHD1080p25);
    // Frame 0 holds the burst and frame 25 would hold the next one, so this range has only the
    // steady tones.
    const Channels tones = audioOfFrames(format, 1, 25); // frames 1..24 carry no burst
    ASSERT_EQ(tones.left.size(), 24u * 1920);
    const double leftTone = powerAt(tones.left, kLeftToneHz);
    const double rightTone = powerAt(tones.right, kRightToneHz);
    // A factor of 10,000 in power is 40 dB. The other channel's tone and the burst frequency have
    // to lie at least that far below.
    EXPECT_GT(leftTone, 1e4 * powerAt(tones.left, kRightToneHz));
    EXPECT_GT(leftTone, 1e4 * powerAt(tones.left, kBurstHz));
    EXPECT_GT(rightTone, 1e4 * powerAt(tones.right, kLeftToneHz));
    EXPECT_GT(rightTone, 1e4 * powerAt(tones.right, kBurstHz));

    // Zero crossings from below: one per cycle.
    const auto upCrossings = [](const std::vector<double>& s) {
        int n = 0;
        for (std::size_t i = 1; i < s.size(); ++i) {
            // Going from below zero to zero or above counts a sample of exactly 0 once and not
            // twice.
            n += s[i - 1] < 0 && s[i] >= 0 ? 1 : 0;
        }
        return n;
    };
    // The 24 frames last 24/25 of a second. The tolerance of one allows for a cycle cut off at
    // either end.
    EXPECT_NEAR(upCrossings(tones.left), kLeftToneHz * 24 / 25, 1);
    EXPECT_NEAR(upCrossings(tones.right), kRightToneHz * 24 / 25, 1);

    const auto peak = [](const std::vector<double>& s) {
        double m = 0;
        for (double x : s) {
            m = std::max(m, std::abs(x));
        }
        return m;
    };
    // Sample values are whole numbers, and no sample need fall exactly on the crest, so one step
    // of difference is allowed.
    EXPECT_NEAR(peak(tones.left), kToneAmplitude, 1);
    EXPECT_NEAR(peak(tones.right), kToneAmplitude, 1);
    // Levels are relative to 32767, the largest 16-bit sample; half of that would be about -6.02
    // dB.
    EXPECT_NEAR(20 * std::log10(kToneAmplitude / 32767.0), kToneLevelDbfs, 0.01);
    EXPECT_NEAR(20 * std::log10(kBurstAmplitude / 32767.0), kBurstLevelDbfs, 0.01);

    const Channels burst = audioOfFrames(format, 0, 1);
    ASSERT_EQ(burst.left.size(), 1920u);
    // Unlike the two tones, the burst is identical on both channels.
    EXPECT_EQ(burst.left, burst.right);
    EXPECT_GT(powerAt(burst.left, kBurstHz), 1e4 * powerAt(burst.left, kLeftToneHz));
    EXPECT_GT(powerAt(burst.left, kBurstHz), 1e4 * powerAt(burst.left, kRightToneHz));
    EXPECT_NEAR(peak(burst.left), kBurstAmplitude, 1);
    EXPECT_GT(kBurstAmplitude, kToneAmplitude);
}

TEST(TestSignalAudio, SoundIsPhaseContinuousAndBurstsOnlyInFlashFrames) {
    const SignalFormat& format = formatOf(bmdModeHD720p5994);
    std::vector<std::int16_t> packet(maxAudioSampleFramesPerFrame(format) * 2);
    // Counts sample frames across packets and is not reset, so it is the absolute position in the
    // signal.
    std::uint64_t sample = 0;
    for (std::uint64_t k = 0; k < 200; ++k) {
        // The total computed for frame k must equal the samples really delivered before it; a gap
        // or an overlap between packets would show here.
        ASSERT_EQ(audioSampleFramesBefore(format, k), sample);
        const std::uint32_t count = renderAudio(format, k, packet.data());
        ASSERT_EQ(count, audioSampleFramesInFrame(format, k));
        bool anyBurst = false;
        bool anyTone = false;
        for (std::uint32_t i = 0; i < count; ++i, ++sample) {
            // Comparing with the value for the absolute index is what proves continuity: a phase
            // that restarted with each packet would match neither sound.
            const bool burst =
                packet[2 * i] == burstSample(sample) && packet[2 * i + 1] == burstSample(sample);
            const bool tone = packet[2 * i] == leftToneSample(sample) &&
                              packet[2 * i + 1] == rightToneSample(sample);
            ASSERT_TRUE(burst || tone) << k << " " << i;
            // Where both agree (zero crossings of both) the sample says nothing.
            anyBurst |= burst && !tone;
            anyTone |= tone && !burst;
        }
        // Requiring the one sound and forbidding the other means that a burst fills its flash
        // frame from the first sample to the last and does not spill into the next frame.
        EXPECT_EQ(anyBurst, isFlashFrame(format, k)) << k;
        EXPECT_EQ(anyTone, !isFlashFrame(format, k)) << k;
    }

    // The tones are the sines of the absolute sample index, however far into the signal.
    for (std::uint64_t n : {std::uint64_t{0}, std::uint64_t{7}, std::uint64_t{47999},
                            std::uint64_t{1'000'000'000'003}}) {
        // The index is reduced to its position within one second before the conversion, which
        // keeps the sine's argument small and precise for huge n. This is valid for tones that
        // complete a whole number of cycles per second.
        const double t = static_cast<double>(n % kAudioSampleRate) / kAudioSampleRate;
        EXPECT_NEAR(leftToneSample(n),
                    kToneAmplitude * std::sin(2 * std::numbers::pi * kLeftToneHz * t), 1.0);
        EXPECT_NEAR(rightToneSample(n),
                    kToneAmplitude * std::sin(2 * std::numbers::pi * kRightToneHz * t), 1.0);
        EXPECT_NEAR(burstSample(n), kBurstAmplitude * std::sin(2 * std::numbers::pi * kBurstHz * t),
                    1.0);
    }
}

} // namespace
} // namespace lumo::decklink
