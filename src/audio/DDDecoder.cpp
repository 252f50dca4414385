/*
 * Turns packets of 16-bit words carrying an AC-3 bitstream into six-channel float blocks using
 * liba52. Each packet is byte-swapped into a staging buffer, which is scanned for sync headers;
 * frames found there are decoded and handed to the surround output block by block. Staged bytes,
 * both positions and the following flag persist between calls, so a frame may span packets and
 * packets must arrive in order.
 */
#include "audio/DDDecoder.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <a52dec/a52.h>
}

namespace lumo {
namespace {

// 7 + 16 + 32 = 55: three front and two rear channels, the LFE channel, and level adjustment.
constexpr int kRequestedLayout = A52_3F2R | A52_LFE | A52_ADJUST_LEVEL;
static_assert(kRequestedLayout == 55);

a52_state_t* a52(void* state) {
    return static_cast<a52_state_t*>(state);
}

} // namespace

DDDecoder::DDDecoder(SurroundOutput& output)
    : output_(output)
    , a52State_(a52_init(0)) {}

DDDecoder::~DDDecoder() {
    a52_free(a52(a52State_));
}

bool DDDecoder::decodeDD(std::int32_t sampleFrameCount, const void* samples, float boostFactor) {
    const auto* bytes = static_cast<const std::uint8_t*>(samples);
    const std::int64_t total = std::max<std::int64_t>(sampleFrameCount, 0) * 2 * 2;
    bool consumed = false;
    for (std::int64_t done = 0; done < total;) {
        // After every piece at most 3,840 bytes are staged behind a read position of at most
        // 7,680, so a piece of 3,840 bytes always fits.
        const auto piece =
            static_cast<std::int32_t>(std::min<std::int64_t>(total - done, kMaxFrameBytes));
        std::uint8_t* to = ddBuffer_.data() + ddWritePos_;
        std::memcpy(to, bytes + done, static_cast<std::size_t>(piece));
        // liba52 reads the bitstream high byte first, so the bytes of each 16-bit word are
        // exchanged.
        for (std::int32_t i = 0; i + 1 < piece; i += 2) {
            std::swap(to[i], to[i + 1]);
        }
        ddWritePos_ += piece;
        done += piece;
        // With an empty buffer, a packet of 1,920 frames (7,680 bytes) makes two pieces: the first
        // stages exactly 3,840 bytes and decodes nothing, the second brings 7,680 and starts the
        // loop.
        if (ddWritePos_ - ddReadPos_ > kMaxFrameBytes) {
            // The call stands left of the || so that it still runs once consumed is true.
            consumed = decodeStaged(boostFactor) || consumed;
        }
    }
    // While a stream is being followed, a packet that completes no frame still counts as consumed
    // and is kept from playing as PCM.
    return consumed || following_;
}

// The frame loop over the staged bytes, until 3,840 bytes or fewer are left.
bool DDDecoder::decodeStaged(float boostFactor) {
    bool decoded = false;
    do {
        std::uint8_t* at = ddBuffer_.data() + ddReadPos_;
        int flags = 0;
        int sampleRate = 0;
        int bitRate = 0;
        const int length = a52_syncinfo(at, &flags, &sampleRate, &bitRate);
        if (length <= 0) {
            // No header here: move on one 16-bit word.
            ddReadPos_ += 2;
            searchedSinceFrame_ += 2;
            if (searchedSinceFrame_ > kLostAfterBytes) {
                following_ = false;
            }
        } else {
            flags = kRequestedLayout;
            sample_t level = 1.0f;
            a52_frame(a52(a52State_), at, &flags, &level, 0);
            // A null callback turns off liba52's dynamic range compression.
            a52_dynrng(a52(a52State_), nullptr, nullptr);
            pushDDBlocks(boostFactor);
            decoded = true;
            following_ = true;
            searchedSinceFrame_ = 0;
            ddReadPos_ += length;
        }
        if (ddReadPos_ > kShiftBytes) {
            // Only the bytes up to the write position mean anything.
            std::memcpy(ddBuffer_.data(), ddBuffer_.data() + kShiftBytes,
                        static_cast<std::size_t>(ddWritePos_ - kShiftBytes));
            // Both positions drop equally, so the staged byte count is unchanged.
            ddReadPos_ -= kShiftBytes;
            ddWritePos_ -= kShiftBytes;
        }
    } while (ddWritePos_ - ddReadPos_ > kMaxFrameBytes);
    return decoded;
}

void DDDecoder::pushDDBlocks(float boostFactor) {
    for (int b = 0; b < 6; ++b) {
        a52_block(a52(a52State_));
        const sample_t* s = a52_samples(a52(a52State_));
        // liba52's order: LFE, left, centre, right, left surround, right surround.
        for (int j = 0; j < SurroundOutput::kBlockFrames; ++j) {
            // Planes of 256 samples become interleaved frames ordered left, right, centre, LFE,
            // left surround, right surround; for j = 10, slot 1 takes s[778].
            float* frame = bassBuffer_.data() + j * SurroundOutput::kChannels;
            frame[0] = s[256 + j] * boostFactor;
            frame[1] = s[768 + j] * boostFactor;
            frame[2] = s[512 + j] * boostFactor;
            frame[3] = s[j] * boostFactor;
            frame[4] = s[1024 + j] * boostFactor;
            frame[5] = s[1280 + j] * boostFactor;
        }
        output_.pushBlock(bassBuffer_, "Failed to forward DD audio to BASS");
    }
}

} // namespace lumo
