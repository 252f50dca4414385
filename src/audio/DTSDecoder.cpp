#include "audio/DTSDecoder.h"

#include "base/RTAssert.h"
#include "base/stuff.h"

#include <algorithm>
#include <array>
#include <cstring>

extern "C" {
#include <dca.h>
}

namespace lumo {
namespace {

constexpr const char* kSource = "Audio";
constexpr int kLayout5Point1 = DCA_3F2R | DCA_LFE;
static_assert(kLayout5Point1 == 137);
constexpr level_t kLevel = 0.8f;

} // namespace

// What one call carries from frame to frame: the layout and level libdca is asked for (it may
// change both; every frame of the call is passed the same two variables), the gain, and
// whether a frame was taken from the stream (decoded, or refused by libdca as damaged).
struct DTSDecoder::Call {
    int myFlags = kLayout5Point1;
    level_t level = kLevel;
    float boostFactor = 1.0f;
    bool tookFrame = false;
};

// The stream as one run of positions: position p is byte p of the packet for p >= 0, and for
// p < 0 byte (carried + p) of the bytes held from earlier packets, which dtsBuffer holds
// followed by a copy of the packet's first `copied` bytes, so that a header across the
// boundary reads as one piece.
struct DTSDecoder::Span {
    std::uint8_t* packet = nullptr;
    std::int64_t size = 0;
    std::uint8_t* held = nullptr;
    std::int64_t carried = 0;
    std::int64_t copied = 0;

    // `need` contiguous bytes from position p, or null when they are not all there.
    std::uint8_t* at(std::int64_t p, std::int64_t need) const {
        if (p >= 0) {
            return p + need <= size ? packet + p : nullptr;
        }
        if (p < -carried || p + need > copied) {
            return nullptr;
        }
        return held + carried + p;
    }

    // Copies the bytes from position `from` to the end to the start of dtsBuffer (where the
    // held ones already are, hence memmove). Returns the count.
    std::int32_t copyTail(std::int64_t from, std::uint8_t* to) const {
        std::int64_t count = 0;
        if (from < 0) {
            std::memmove(to, held + carried + from, static_cast<std::size_t>(-from));
            count = -from;
            from = 0;
        }
        std::memcpy(to + count, packet + from, static_cast<std::size_t>(size - from));
        return static_cast<std::int32_t>(count + size - from);
    }
};

// Where the stream goes on: a frame header at `position` (length `length`), bytes held for
// the next packet, or the stream lost.
struct DTSDecoder::Next {
    enum Kind { frame, held, lost };
    Kind kind = lost;
    std::int64_t position = 0;
    std::int32_t length = 0;
};

DTSDecoder::DTSDecoder(SurroundOutput& output)
    : output_(output)
    , dtsState_(dca_init(0)) {}

DTSDecoder::~DTSDecoder() {
    dca_free(dtsState_);
}

namespace {

// The length of the frame whose header (kHeaderBytes of it) is at `header`, or 0. libdca reads
// the 16-bit forms of the stream in whole words from an even address: at an odd one it takes
// the bytes of neighbouring words for one (measured: 12,237 bytes for a frame of 1,884, and a
// layout of 129). A header there is read from a copy at an even address.
std::int32_t frameLengthAt(dca_state_t* state, std::uint8_t* header) {
    alignas(4) std::array<std::uint8_t, DTSDecoder::kHeaderBytes> copy;
    if ((reinterpret_cast<std::uintptr_t>(header) & 1u) != 0) {
        std::memcpy(copy.data(), header, copy.size());
        header = copy.data();
    }
    int flags = 0;
    int sampleRate = 0;
    int bitRate = 0;
    int frameLength = 0;
    return dca_syncinfo(state, header, &flags, &sampleRate, &bitRate, &frameLength);
}

} // namespace

bool DTSDecoder::decodeDTS(std::int32_t sampleFrameCount, void* samples, float boostFactor) {
    if (sampleFrameCount <= 0) {
        return false;
    }
    Call call;
    call.boostFactor = boostFactor;
    Span span;
    span.packet = static_cast<std::uint8_t*>(samples);
    span.size = static_cast<std::int64_t>(sampleFrameCount) * 4;
    span.held = dtsBuffer_.data();

    Next next;
    if (!following_) {
        const std::int64_t last =
            std::min<std::int64_t>(kLastSearchOffset, span.size - kHeaderBytes);
        for (std::int64_t o = kFirstSearchOffset; o <= last; o += 2) {
            if (const std::int32_t length = frameLengthAt(dtsState_, span.packet + o)) {
                next = {Next::frame, o, length};
                break;
            }
        }
        if (next.kind != Next::frame) {
            return false;
        }
        logText(formatString("# New DTS data stream found at pos %d.\n",
                             static_cast<int>(next.position)));
        following_ = true;
        getBytes_ = next.length;
    } else if (pendingFrame_) {
        next = continueFrame(span, call);
    } else {
        span.carried = remBytes_;
        span.copied = std::min<std::int64_t>(span.size, kHeaderBytes);
        std::memcpy(dtsBuffer_.data() + remBytes_, span.packet, span.copied);
        next = continueGap(span);
    }

    while (next.kind == Next::frame) {
        if (next.position < 0) {
            // The frame begins in the held bytes: hold it from its start and complete it from
            // the packet.
            const auto inHeld = static_cast<std::int32_t>(-next.position);
            std::memmove(dtsBuffer_.data(), span.held + span.carried + next.position,
                         static_cast<std::size_t>(inHeld));
            remBytes_ = inHeld;
            getBytes_ = next.length + kFrameSpacing - inHeld;
            pendingFrame_ = true;
            span.carried = 0;
            span.copied = 0;
            next = continueFrame(span, call);
            continue;
        }
        const std::int64_t c = next.position;
        const std::int32_t length = next.length;
        const std::int64_t left = span.size - c;
        if (left <= length + kFrameSpacing) {
            holdFrameStart(span, c, length);
            next.kind = Next::held;
            break;
        }
        getBytes_ = length;
        // Decoded from a copy in dtsBuffer (see kLibraryReadBytes), with the 17 bytes after it.
        // Nothing held is needed any more: what follows lies behind this frame.
        std::memcpy(dtsBuffer_.data(), span.packet + c,
                    static_cast<std::size_t>(length + kFrameSpacing));
        decodeFrame(dtsBuffer_.data(), call);
        next = afterFrame(span, c + length);
    }
    return next.kind == Next::held || call.tookFrame;
}

// dtsBuffer holds remBytes bytes of a frame; the packet's first getBytes bytes complete it and
// the 17 bytes after it.
DTSDecoder::Next DTSDecoder::continueFrame(const Span& packet, Call& call) {
    RT_ASSERT(kSource, remBytes_ + getBytes_ < kBufferBytes, "remBytes + getBytes < 32000",
              "Error in DTS decoding, buffer overflow.");
    const std::int32_t carried = remBytes_;
    std::int64_t take = std::clamp<std::int64_t>(getBytes_, 0, packet.size);
    std::memcpy(dtsBuffer_.data() + carried, packet.packet, take);
    if (take < getBytes_) {
        // A packet shorter than the rest of the frame: hold it too.
        remBytes_ += static_cast<std::int32_t>(take);
        getBytes_ -= static_cast<std::int32_t>(take);
        return {Next::held};
    }
    const std::int32_t length = frameLengthAt(dtsState_, dtsBuffer_.data());
    getBytes_ = length;
    if (length == 0) {
        lose();
        return {Next::lost};
    }
    std::int64_t held = carried + take;
    if (held < length + kFrameSpacing) {
        // Longer than the frame the bytes were held for: take the rest as far as it is there.
        const std::int64_t more =
            std::min<std::int64_t>(length + kFrameSpacing - held, packet.size - take);
        std::memcpy(dtsBuffer_.data() + held, packet.packet + take, more);
        take += more;
        held += more;
        if (held < length + kFrameSpacing) {
            remBytes_ = static_cast<std::int32_t>(held);
            getBytes_ = static_cast<std::int32_t>(length + kFrameSpacing - held);
            return {Next::held};
        }
    }
    // The frame ends `length - carried` bytes into the packet, or up to 17 bytes before it. A
    // header that begins in those last held bytes reads on into the packet: enough of it
    // follows them in dtsBuffer.
    const std::int64_t copied =
        std::min<std::int64_t>(packet.size, std::max<std::int64_t>(take, kHeaderBytes));
    std::memcpy(dtsBuffer_.data() + held, packet.packet + take,
                static_cast<std::size_t>(copied - take));
    decodeFrame(dtsBuffer_.data(), call);
    pendingFrame_ = false;
    remBytes_ = 0;
    Span span = packet;
    span.held = dtsBuffer_.data();
    span.carried = carried;
    span.copied = copied;
    return afterFrame(span, length - carried);
}

// dtsBuffer holds the last remBytes bytes of a gap, each at a place still to be looked at, and
// a copy of the packet's first bytes behind them.
DTSDecoder::Next DTSDecoder::continueGap(const Span& span) {
    const std::int64_t start = -span.carried;
    const std::int64_t expected = expectedInGap_ >= 0 ? start + expectedInGap_ : -1;
    remBytes_ = 0;
    return searchGap(span, start, expected);
}

DTSDecoder::Next DTSDecoder::afterFrame(const Span& span, std::int64_t frameEnd) {
    gapSearched_ = 0;
    return searchGap(span, frameEnd, frameEnd + kFrameSpacing);
}

// Looks for the next frame: first at `expected` (unless it is -1), then at every second byte
// from `from` on. Places without a whole header in the span are held for the next packet.
DTSDecoder::Next DTSDecoder::searchGap(const Span& span, std::int64_t from, std::int64_t expected) {
    if (expected != -1) {
        std::uint8_t* header = span.at(expected, kHeaderBytes);
        if (header == nullptr) {
            holdGap(span, from, expected);
            return {Next::held};
        }
        if (const std::int32_t length = frameLengthAt(dtsState_, header)) {
            return {Next::frame, expected, length};
        }
    }
    for (std::int64_t p = from;; p += 2) {
        if (gapSearched_ > kMaxGapBytes) {
            lose();
            return {Next::lost};
        }
        std::uint8_t* header = span.at(p, kHeaderBytes);
        if (header == nullptr) {
            holdGap(span, p, -1);
            return {Next::held};
        }
        if (p != expected) {
            if (const std::int32_t length = frameLengthAt(dtsState_, header)) {
                return {Next::frame, p, length};
            }
        }
        gapSearched_ += 2;
    }
}

void DTSDecoder::holdFrameStart(const Span& span, std::int64_t position, std::int32_t length) {
    remBytes_ = span.copyTail(position, dtsBuffer_.data());
    getBytes_ = length + kFrameSpacing - remBytes_;
    pendingFrame_ = true;
}

void DTSDecoder::holdGap(const Span& span, std::int64_t from, std::int64_t expected) {
    remBytes_ = span.copyTail(from, dtsBuffer_.data());
    expectedInGap_ = expected == -1 ? -1 : static_cast<std::int32_t>(expected - from);
    pendingFrame_ = false;
}

void DTSDecoder::lose() {
    following_ = false;
    pendingFrame_ = false;
    remBytes_ = 0;
    expectedInGap_ = -1;
    gapSearched_ = 0;
}

void DTSDecoder::decodeFrame(std::uint8_t* frame, Call& call) {
    call.tookFrame = true;
    // A frame libdca refuses (a damaged one) plays nothing: decoding blocks after a refusal
    // reads libdca's unset state (measured: a fault in dca_block).
    if (dca_frame(dtsState_, frame, &call.myFlags, &call.level, 0) != 0) {
        return;
    }
    RT_ASSERT(kSource, kLayout5Point1 == call.myFlags, "(DCA_3F2R | DCA_LFE) == myFlags",
              "DTS audio decode failed. Not 5.1 format?");
    pushDTSBlocks(call.boostFactor);
}

void DTSDecoder::pushDTSBlocks(float boostFactor) {
    const int blocks = dca_blocks_num(dtsState_);
    for (int b = 0; b < blocks; ++b) {
        dca_block(dtsState_);
        const sample_t* s = dca_samples(dtsState_);
        // libdca's order: centre, left, right, left surround, right surround, LFE.
        for (int j = 0; j < SurroundOutput::kBlockFrames; ++j) {
            float* frame = bassBuffer_.data() + j * SurroundOutput::kChannels;
            frame[0] = s[256 + j] * boostFactor;
            frame[1] = s[512 + j] * boostFactor;
            frame[2] = s[j] * boostFactor;
            frame[3] = s[1280 + j] * boostFactor;
            frame[4] = s[768 + j] * boostFactor;
            frame[5] = s[1024 + j] * boostFactor;
        }
        output_.pushBlock(bassBuffer_, "Failed to forward DTS audio to BASS");
    }
}

} // namespace lumo
