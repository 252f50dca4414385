// The DTS path: finds DTS frames in the bytes of 16-bit stereo packets (as a source sends them
// over its digital audio), decodes them to 5.1 with libdca and pushes the blocks to the
// six-channel stream.
//
// A stream is found by searching a packet at the even offsets 2 to 3000 for a frame header
// (the sync word in any of libdca's forms; the carrying format's own burst headers are not
// parsed). From then on the stream is followed: after a frame of length L the next one is first
// looked for L + 17 bytes after the start of the last, and when none starts there, at every
// second byte forward from the last frame's end, across packet boundaries, for up to
// kMaxGapBytes. Standard streams space their frames more widely than 17 bytes (1,884-byte
// frames in bursts 2,048 bytes apart), so without that search the stream would be lost after
// every frame. Only when no frame follows within kMaxGapBytes is the stream lost, and the next
// packet is searched again.
//
// A frame that does not end in its packet is carried over: its first remBytes bytes are held
// in dtsBuffer, and the first getBytes bytes of the next packet (the rest of the frame and the
// 17 bytes after it) complete it. While a stream is followed every packet is consumed, also one
// that only carries the gap between two frames: bitstream bytes played as PCM would be
// full-scale noise. A packet in which a frame was decoded is consumed even when the stream is
// lost after it.
//
// A packet in which no stream is found is not consumed; the renderer plays the IEC 61937 bursts
// in it as silence (BurstDetector), also those of a stream that begins past offset 3000.
//
// Reads never pass the packet's end: the search and the gap search look only at places with a
// whole header (kHeaderBytes) inside the packet or the carried bytes, and every frame is decoded
// from a copy in dtsBuffer, behind which lies room for everything libdca may read for it.
//
// Threads: decodeDTS runs on the capture thread only. Construction and destruction (which make
// and free the libdca state) run on the main thread.
#pragma once

#include "audio/SurroundOutput.h"

#include <array>
#include <cstdint>

struct dca_state_s;

namespace lumo {

class DTSDecoder {
public:
    static constexpr std::int32_t kBufferBytes = 32000;
    static constexpr std::int32_t kFrameSpacing = 17;
    static constexpr std::int32_t kFirstSearchOffset = 2;
    static constexpr std::int32_t kLastSearchOffset = 3000;
    // Bytes a frame header needs to be recognised (dca_syncinfo reads 12 of them, in 32-bit
    // words).
    static constexpr std::int32_t kHeaderBytes = 16;
    // How far past a frame's end the next one is looked for: the burst spacing of the largest
    // DTS frames (2,048 sample frames of 16-bit stereo).
    static constexpr std::int32_t kMaxGapBytes = 8192;
    // libdca reads a frame as its headers describe it, without regard to the frame's length, so
    // a damaged frame (or PCM that happens to look like a frame header) makes it read far past
    // the frame's end. The most it takes per 256-frame block is a subframe's side information
    // and one subsubframe of five channels, 32 subbands and 8 samples of 24 bits (about 6 KB),
    // for at most 16 blocks: about 100 KB. Frames are decoded with this much room behind them.
    static constexpr std::int32_t kLibraryReadBytes = 128 * 1024;

    // Makes the libdca state (no CPU acceleration flags). `output` outlives the decoder.
    explicit DTSDecoder(SurroundOutput& output);
    ~DTSDecoder();
    DTSDecoder(const DTSDecoder&) = delete;
    DTSDecoder& operator=(const DTSDecoder&) = delete;

    // One packet of sampleFrameCount stereo 16-bit frames. True when the packet was consumed as
    // part of a DTS stream and must not play as PCM. The decoded samples are multiplied by
    // boostFactor. A frame whose layout is not 5.1 (3 front, 2 rear, LFE) and a failed push are
    // failed checks of source "Audio" (RTAssertException).
    bool decodeDTS(std::int32_t sampleFrameCount, void* samples, float boostFactor);

    // Forgets the followed stream and what is held of it: the renderer calls this when the
    // source sends another kind of bitstream, so that none of it is read as DTS.
    void reset() { lose(); }

    // The followed stream's state, for tests and diagnostics.
    bool followingStream() const { return following_; }
    // dtsBuffer holds the beginning of a frame (remBytes of its bytes; getBytes more complete it
    // and the 17 bytes after it), as opposed to the last bytes of a gap still to be searched.
    bool holdingFrameStart() const { return following_ && pendingFrame_; }
    std::int32_t remBytes() const { return remBytes_; }
    std::int32_t getBytes() const { return getBytes_; }

private:
    struct Call;
    struct Span;
    struct Next;

    Next continueFrame(const Span& span, Call& call);
    Next continueGap(const Span& span);
    Next afterFrame(const Span& span, std::int64_t frameEnd);
    Next searchGap(const Span& span, std::int64_t from, std::int64_t expected);
    void holdFrameStart(const Span& span, std::int64_t position, std::int32_t frameLength);
    void holdGap(const Span& span, std::int64_t from, std::int64_t expected);
    void decodeFrame(std::uint8_t* frame, Call& call);
    void pushDTSBlocks(float boostFactor);
    void lose();

    SurroundOutput& output_;
    dca_state_s* const dtsState_;

    // Capture thread only, kept for the whole run (also while the switch is off).
    bool following_ = false;
    // What dtsBuffer holds while a stream is followed: the start of a frame, or the unsearched
    // last bytes of a gap (the first of them a place to look at).
    bool pendingFrame_ = false;
    std::int32_t remBytes_ = 0;
    std::int32_t getBytes_ = 0;
    // For a held gap: where, counted from its first byte, the next frame is first looked for
    // (-1 when that place has been looked at).
    std::int32_t expectedInGap_ = -1;
    // Bytes searched since the last frame's end.
    std::int32_t gapSearched_ = 0;
    SurroundOutput::Block bassBuffer_{};
    // A frame, at most 16,384 bytes (18,724 in the 14-bit form), and its spacing fit in the
    // first kBufferBytes; the room behind them takes libdca's reads past a frame's end.
    std::array<std::uint8_t, kBufferBytes + kLibraryReadBytes> dtsBuffer_{};
};

} // namespace lumo
