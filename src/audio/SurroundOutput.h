// The six-channel float stream the bitstream decoders feed, one block of 256 sample frames at a
// time, in the output's order: front left, front right, centre, LFE, rear left, rear right.
//
// The renderer fills this stream with silence after every packet a decoder consumed while it
// holds less than 72,000 bytes (62.5 ms). A block is dropped, with a log line, while the stream
// holds more than kOverrunLimitBytes: 48,000 bytes (41.7 ms) above that fill level. The room
// has to be counted from the fill level: a limit below it (48,000 bytes buffered) would drop
// every decoded block of a steady stream, since the fill leaves at least 72,000 bytes queued
// after each packet and the next packet comes 16.7 ms later, with 52,800 bytes still queued.
// 41.7 ms of room holds the largest lump a packet brings (one AC-3 frame, 1,536 sample frames,
// 36,864 bytes) on top of the fill level, so that a steady stream is neither filled nor trimmed.
//
// Those are the figures of the default window (SoundBufferWindow). Another window moves the fill
// level with it and scales the room in proportion, but never below the 48,000 bytes that hold
// an AC-3 frame: a lump does not shrink with the window.
//
// Threads: the capture thread only (constructed and destroyed on the main thread).
#pragma once

#include "platform/audio_out/AudioOutput.h"

#include <array>
#include <cstdint>

namespace lumo {

class SurroundOutput {
public:
    static constexpr int kChannels = 6;
    // The channels of a frame, in the output's order.
    static constexpr int kFrontLeft = 0;
    static constexpr int kFrontRight = 1;
    static constexpr int kCentre = 2;
    static constexpr int kLfe = 3;
    static constexpr int kRearLeft = 4;
    static constexpr int kRearRight = 5;
    static constexpr int kBlockFrames = 256;
    // Floats in one block.
    static constexpr int BBUFFER_LENGTH = kBlockFrames * kChannels;
    static constexpr std::uint32_t kBlockBytes = BBUFFER_LENGTH * sizeof(float);
    // The level below which the renderer fills the stream with silence (12 words per frame
    // times 6,000 bytes) and the room above it before blocks are dropped.
    static constexpr std::uint32_t kFillLevelBytes = 72000;
    static constexpr std::uint32_t kOverrunRoomBytes = 48000;
    static constexpr std::uint32_t kOverrunLimitBytes = kFillLevelBytes + kOverrunRoomBytes;

    using Block = std::array<float, BBUFFER_LENGTH>;

    // `stream` is a six-channel float stream of `output`; both outlive this object.
    SurroundOutput(audio_out::AudioOutput& output, audio_out::StreamHandle stream);

    // Pushes one block, or drops it with the overrun line while the stream holds more than
    // kOverrunLimitBytes. A failed push is the failed check of source "Audio" with
    // `failureMessage` (RTAssertException).
    void pushBlock(const Block& block, const char* failureMessage);

    // Blocks dropped for overrun since construction.
    std::uint64_t droppedBlocks() const { return dropped_; }

    // The fill level the renderer holds the stream at (kFillLevelBytes until set); the limit
    // above which blocks are dropped follows it. The room is scaled as the window is: 2/3 of the
    // fill level (the trim level of the 16-bit streams times their ratio of words per frame),
    // never less than kOverrunRoomBytes.
    void setFillLevel(std::uint32_t fillBytes);
    std::uint32_t overrunLimitBytes() const { return limit_; }

private:
    audio_out::AudioOutput& output_;
    const audio_out::StreamHandle stream_;
    std::uint64_t dropped_ = 0;
    std::uint32_t fill_ = kFillLevelBytes;
    std::uint32_t limit_ = kOverrunLimitBytes;
};

} // namespace lumo
