// The built-in test signal: its picture and its sound, frame by frame, as pure functions of the
// frame index. No threads and no clock here; the device (TestSignalDevice.h) supplies those.
//
// The picture (8-bit UYVY, BT.709 limited range), from top to bottom:
//   colour bars        white, yellow, cyan, green, magenta, red, blue, black (100% bars)
//   fine detail        one-pixel vertical lines | one-pixel horizontal lines | checkerboard
//   frame number       32 black/white blocks (most significant bit first) on mid grey
//   motion zone        a white diagonal on black that moves every frame | the flash area,
//                      white on the first frame of each second of the signal, black otherwise
//
// The sound (48 kHz, 16-bit, stereo): a steady tone on each channel, and a louder burst on both
// channels that replaces the tones for exactly the audio of each flash frame, so that the flash
// and the burst mark the same instant.
#pragma once

#include "platform/decklink/SignalFormat.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace lumo::decklink {

// True for the first frame of each second of the signal (frame 0, then the first frame whose
// start lies in the next whole second).
bool isFlashFrame(const SignalFormat& format, std::uint64_t frameIndex);

// ---- Sound --------------------------------------------------------------------------------

inline constexpr int kLeftToneHz = 1000;
inline constexpr int kRightToneHz = 1500;
inline constexpr int kBurstHz = 3000;
inline constexpr double kToneLevelDbfs = -12.0;
inline constexpr std::int16_t kToneAmplitude = 8231; // 32767 * 10^(-12/20)
inline constexpr double kBurstLevelDbfs = -6.0;
inline constexpr std::int16_t kBurstAmplitude = 16422; // 32767 * 10^(-6/20)

// One sample of the steady tones at an absolute sample index (no burst).
std::int16_t leftToneSample(std::uint64_t sampleIndex);
std::int16_t rightToneSample(std::uint64_t sampleIndex);
// One sample of the burst (both channels carry the same).
std::int16_t burstSample(std::uint64_t sampleIndex);

// Writes the audio of frame k: audioSampleFramesInFrame(k) interleaved left/right 16-bit
// samples (native byte order, which is little endian here). Returns the sample frame count.
// Phase-continuous across frames: every sample is a function of its absolute index.
std::uint32_t renderAudio(const SignalFormat& format, std::uint64_t frameIndex,
                          std::int16_t* samples);

// ---- Picture ------------------------------------------------------------------------------

struct Ycbcr {
    std::uint8_t y;
    std::uint8_t cb;
    std::uint8_t cr;
};

inline constexpr std::uint8_t kBlackY = 16;
inline constexpr std::uint8_t kWhiteY = 235;
inline constexpr std::uint8_t kGreyY = 128;
inline constexpr std::uint8_t kNeutralChroma = 128;

inline constexpr int kBarCount = 8;
// Bar i (0 = white ... 7 = black): BT.709 Y'CbCr of the 100% colour, quantised to the limited
// range (Y 16..235, Cb and Cr 16..240).
Ycbcr barColour(int bar);

inline constexpr int kFrameNumberBits = 32;
inline constexpr int kMinFrameNumberBlock = 16;
inline constexpr int kDiagonalThickness = 4;    // pixels, measured along a row
inline constexpr int kDiagonalStepPerFrame = 8; // pixels the diagonal moves to the right

// Where each part of the picture lies, in pixels. Rows are [top, bottom), columns [left, right).
// Every column boundary is even, so no UYVY pixel pair straddles two parts.
struct SignalLayout {
    int width;
    int height;
    int barsBottom;                          // bars: rows [0, barsBottom)
    std::array<int, kBarCount + 1> barEdges; // bar i: columns [barEdges[i], barEdges[i+1])
    int detailTop;                           // fine detail: rows [detailTop, detailBottom)
    int detailBottom;
    int horizontalLinesLeft; // vertical lines left of this, horizontal lines from here
    int checkerboardLeft;    // checkerboard from here to the right edge
    int numberTop;           // grey number band: rows [numberTop, numberBottom)
    int numberBottom;
    int blockSize;   // each number block is blockSize x blockSize
    int blocksTop;   // the row of blocks: rows [blocksTop, blocksTop + blockSize)
    int blocksLeft;  // bit b (0 = most significant) starts at blocksLeft + b*blockSize
    int motionTop;   // motion zone: rows [motionTop, height)
    int motionRight; // the diagonal moves within columns [0, motionRight)
    int flashLeft;   // flash area: columns [flashLeft, width) of the motion zone
};

SignalLayout signalLayout(int width, int height);

// Column of the diagonal's left edge in row r of the motion zone (r counted from motionTop).
int diagonalColumn(const SignalLayout& layout, std::uint64_t frameIndex, int motionRow);

// Renders frames of one format. The static parts are drawn once, into a template, at
// construction; render() copies the template and draws the moving parts over it, so that it
// neither allocates nor touches more than the copy and a few thousand pixels.
class TestSignalRenderer {
public:
    explicit TestSignalRenderer(const SignalFormat& format);

    const SignalFormat& format() const { return signalFormat_; }
    const SignalLayout& layout() const { return pictureLayout_; }
    std::size_t frameBytes() const { return templateFrame_.size(); }
    long rowBytes() const { return static_cast<long>(signalFormat_.width) * 2; }

    // Writes frame k (frameBytes() bytes of UYVY) to frame.
    void render(std::uint64_t frameIndex, std::uint8_t* frame) const;

private:
    SignalFormat signalFormat_;
    SignalLayout pictureLayout_;
    std::vector<std::uint8_t> templateFrame_;
};

// Reads the frame number back from a picture of the test signal: the frame index modulo 2^32.
// Each block is judged by its mean luma over its central half against the grey around it, so
// noise, chroma subsampling, scaling and a change to full-range levels leave it readable.
// Returns nothing when the picture does not carry a readable number (no grey surround, or a
// block neither clearly dark nor clearly light).
std::optional<std::uint32_t> decodeFrameNumber(const std::uint8_t* uyvy, int width, int height);
// The same from any picture: luma(x, y) gives the luma 0..255 at pixel (x, y) of a picture of
// width x height, in the test signal's own coordinates.
std::optional<std::uint32_t> decodeFrameNumber(int width, int height,
                                               const std::function<int(int x, int y)>& luma);

} // namespace lumo::decklink
