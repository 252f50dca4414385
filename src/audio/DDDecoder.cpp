#include "audio/DDDecoder.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <a52dec/a52.h>
}

namespace lumo {
namespace {

using Out = SurroundOutput;

// Where the channels of each of liba52's layouts go in the output, in the order liba52 delivers
// them (after the LFE, which comes first when the stream has one). A single surround channel
// feeds both rear speakers 3 dB down, so that it keeps its power; everything the stream does not
// carry stays silent. Dual mono (two independent channels) plays on the front pair.
struct Place {
    int channel;
    float gain;
};
struct Layout {
    int count;
    Place places[5];
};
constexpr float kSplitGain = 0.70710678f;
constexpr Place kSurround = {-1, kSplitGain}; // both rears
constexpr Layout layoutOf(int mode) {
    switch (mode) {
    case A52_CHANNEL:
    case A52_STEREO:
    case A52_DOLBY:
        return {2, {{Out::kFrontLeft, 1}, {Out::kFrontRight, 1}}};
    case A52_MONO:
    case A52_CHANNEL1:
    case A52_CHANNEL2:
        return {1, {{Out::kCentre, 1}}};
    case A52_3F:
        return {3, {{Out::kFrontLeft, 1}, {Out::kCentre, 1}, {Out::kFrontRight, 1}}};
    case A52_2F1R:
        return {3, {{Out::kFrontLeft, 1}, {Out::kFrontRight, 1}, kSurround}};
    case A52_3F1R:
        return {4, {{Out::kFrontLeft, 1}, {Out::kCentre, 1}, {Out::kFrontRight, 1}, kSurround}};
    case A52_2F2R:
        return {4,
                {{Out::kFrontLeft, 1},
                 {Out::kFrontRight, 1},
                 {Out::kRearLeft, 1},
                 {Out::kRearRight, 1}}};
    default: // A52_3F2R
        return {5,
                {{Out::kFrontLeft, 1},
                 {Out::kCentre, 1},
                 {Out::kFrontRight, 1},
                 {Out::kRearLeft, 1},
                 {Out::kRearRight, 1}}};
    }
}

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

void DDDecoder::reset() {
    ddReadPos_ = 0;
    ddWritePos_ = 0;
    following_ = false;
    searchedSinceFrame_ = 0;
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
            ddReadPos_ += 2;
            searchedSinceFrame_ += 2;
            if (searchedSinceFrame_ > kLostAfterBytes) {
                following_ = false;
            }
        } else {
            // The stream's own layout is asked for, so that liba52 neither mixes down nor
            // spreads channels; the renderer places them (pushDDBlocks).
            flags &= A52_CHANNEL_MASK | A52_LFE;
            sample_t level = 1.0f;
            a52_frame(a52(a52State_), at, &flags, &level, 0);
            a52_dynrng(a52(a52State_), nullptr, nullptr);
            pushDDBlocks(flags, boostFactor);
            decoded = true;
            following_ = true;
            searchedSinceFrame_ = 0;
            ddReadPos_ += length;
        }
        if (ddReadPos_ > kShiftBytes) {
            // Only the bytes up to the write position mean anything.
            std::memcpy(ddBuffer_.data(), ddBuffer_.data() + kShiftBytes,
                        static_cast<std::size_t>(ddWritePos_ - kShiftBytes));
            ddReadPos_ -= kShiftBytes;
            ddWritePos_ -= kShiftBytes;
        }
    } while (ddWritePos_ - ddReadPos_ > kMaxFrameBytes);
    return decoded;
}

void DDDecoder::pushDDBlocks(int flags, float boostFactor) {
    const Layout layout = layoutOf(flags & A52_CHANNEL_MASK);
    const bool lfe = (flags & A52_LFE) != 0;
    constexpr int kFrames = SurroundOutput::kBlockFrames;
    constexpr int kStride = SurroundOutput::kChannels;
    for (int b = 0; b < 6; ++b) {
        a52_block(a52(a52State_));
        // 256 samples per channel, channel after channel: the LFE (if any), then the layout's.
        const sample_t* s = a52_samples(a52(a52State_));
        bassBuffer_.fill(0.0f);
        float* out = bassBuffer_.data();
        if (lfe) {
            for (int j = 0; j < kFrames; ++j) {
                out[j * kStride + SurroundOutput::kLfe] = s[j] * boostFactor;
            }
            s += kFrames;
        }
        for (int k = 0; k < layout.count; ++k, s += kFrames) {
            const Place place = layout.places[k];
            const float gain = place.gain * boostFactor;
            if (place.channel >= 0) {
                for (int j = 0; j < kFrames; ++j) {
                    out[j * kStride + place.channel] = s[j] * gain;
                }
                continue;
            }
            for (int j = 0; j < kFrames; ++j) {
                out[j * kStride + SurroundOutput::kRearLeft] = s[j] * gain;
                out[j * kStride + SurroundOutput::kRearRight] = s[j] * gain;
            }
        }
        output_.pushBlock(bassBuffer_, "Failed to forward DD audio to BASS");
    }
}

} // namespace lumo
