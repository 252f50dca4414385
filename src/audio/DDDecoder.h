// The Dolby Digital (AC-3) path: stages the bytes of 16-bit stereo packets, finds AC-3 frames
// in them by their sync bytes, decodes them with liba52 in the layout the stream carries (front
// and rear channels 1/0, 2/0, 3/0, 2/1, 3/1, 2/2 or 3/2, each with or without LFE, or dual mono)
// and pushes the blocks to the six-channel stream with every channel in its place: the centre
// of a mono stream on the centre speaker, a single surround channel on both rear speakers 3 dB
// down, and whatever the stream does not carry silent.
//
// Each packet is appended to the staging area ddBuffer with the two bytes of every 16-bit word
// exchanged, so that the bitstream's bytes stand in stream order (the sync word 0x0B77, carried
// as one little-endian sample, becomes the bytes 0x0B 0x77). A frame is decoded only once more
// than 3,840 bytes (the largest AC-3 frame) are staged from its first byte on, so it is always
// whole; the search moves one 16-bit word at a time. The area is 15,360 bytes; a packet longer
// than 3,840 bytes is staged and searched in pieces of that size, which finds the same frames
// in the same order as one long staging would, and never writes past the area's end.
//
// The first packets of a stream, while 3,840 bytes or fewer are staged, are not consumed: they
// stay staged, and the renderer plays them as silence, since they hold the stream's first IEC
// 61937 burst (BurstDetector). From the first decoded frame on the stream is followed, and every
// packet is consumed, also one in which no frame starts (standard streams carry a 1,792-byte
// frame in every 6,144 bytes): bitstream bytes played as PCM would be full-scale noise. The
// stream is lost, and packets are no longer consumed, once the search has passed kLostAfterBytes
// without a frame.
//
// Threads: decodeDD runs on the capture thread only. Construction and destruction (which make
// and free the liba52 state) run on the main thread.
#pragma once

#include "audio/SurroundOutput.h"

#include <array>
#include <cstdint>

namespace lumo {

class DDDecoder {
public:
    static constexpr std::int32_t kBufferBytes = 15360;
    static constexpr std::int32_t kMaxFrameBytes = 3840;
    static constexpr std::int32_t kShiftBytes = 7680;
    // The burst spacing of AC-3 in 16-bit stereo (1,536 sample frames): the most bytes
    // between the starts of two frames of one stream.
    static constexpr std::int32_t kLostAfterBytes = 6144;

    // Makes the liba52 state (no CPU acceleration flags). `output` outlives the decoder.
    explicit DDDecoder(SurroundOutput& output);
    ~DDDecoder();
    DDDecoder(const DDDecoder&) = delete;
    DDDecoder& operator=(const DDDecoder&) = delete;

    // One packet of sampleFrameCount stereo 16-bit frames (read, not changed). True when the
    // packet was consumed as part of an AC-3 stream and must not play as PCM. The decoded
    // samples are multiplied by boostFactor. A failed push is the failed check of source
    // "Audio" (RTAssertException).
    bool decodeDD(std::int32_t sampleFrameCount, const void* samples, float boostFactor);

    // Forgets the followed stream and the staged bytes: the renderer calls this when the source
    // sends another kind of bitstream, so that none of it is read as AC-3 (its bytes hold
    // the AC-3 sync word often enough).
    void reset();

    // The staging state, for tests and diagnostics.
    std::int32_t ddWritePos() const { return ddWritePos_; }
    std::int32_t ddReadPos() const { return ddReadPos_; }
    bool followingStream() const { return following_; }

private:
    bool decodeStaged(float boostFactor);
    // The six blocks of the frame just started, whose layout liba52 reported in `flags`.
    void pushDDBlocks(int flags, float boostFactor);

    SurroundOutput& output_;
    void* const a52State_; // a52_state_t

    // Capture thread only, kept for the whole run (also while the switch is off).
    std::int32_t ddWritePos_ = 0;
    std::int32_t ddReadPos_ = 0;
    bool following_ = false;
    // Bytes the search has passed since the last frame's end.
    std::int32_t searchedSinceFrame_ = 0;
    SurroundOutput::Block bassBuffer_{};
    // A frame starts at most 7,680 bytes in. liba52 reads a frame as its headers describe it,
    // so a damaged one (or PCM that happens to look like a frame header) makes it read past
    // the frame's end: per block at most its side information, exponents, skipped data (511
    // bytes) and 16-bit mantissas for five channels, coupling and LFE (about 4.5 KB), for six
    // blocks. The room behind the staging area takes that.
    static constexpr std::int32_t kLibraryReadBytes = 32 * 1024;
    std::array<std::uint8_t, kBufferBytes + kLibraryReadBytes> ddBuffer_{};
};

} // namespace lumo
