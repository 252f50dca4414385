// What both bitstream fuzz targets share: an input cut into packets of arbitrary sizes, each
// placed so that it ends right before memory that must not be touched, and an output that
// takes every block.
//
// The decoders' own buffers are their last members; each decoder is placed so that it ends
// where a guard page begins, so that a read past its buffer (by the path or the decoder
// library, which the sanitizers do not see) stops the run as well.
//
// Input: 8 bytes of settings, then the stream's bytes.
//   bytes 0-3  seed of the packet sizes (0 to 12,000 sample frames, mostly capture-like ones)
//   bytes 4-5  the boost factor (little endian; 0 counts as 1)
//   byte 6     the six-channel stream's level in units of 1,000 bytes (0 to 255,000: below
//              the fill level, steady, and above the overrun limit)
//   byte 7     unused
#pragma once

#include "audio/SurroundOutput.h"
#include "platform/audio_out/AudioOutput.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>

namespace lumo::fuzz {

// Takes every block and reports a fixed level.
class LevelOutput final : public audio_out::AudioOutput {
public:
    explicit LevelOutput(std::int64_t level)
        : level_(level) {}
    bool initialize(int) override { return true; }
    audio_out::StreamHandle createStream(int, int, audio_out::SampleType) override { return 1; }
    bool play(audio_out::StreamHandle, bool) override { return true; }
    std::int64_t bufferedBytes(audio_out::StreamHandle) override { return level_; }
    std::int64_t push(audio_out::StreamHandle, const void* data, std::uint32_t length) override {
        // Touch every byte, so that a block pushed from outside its buffer is a report.
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        for (std::uint32_t i = 0; i < length; ++i) {
            sum_ += bytes[i];
        }
        return level_;
    }
    int lastError() const override { return 0; }
    void setStreamVolume(int) override {}
    void release() override {}

private:
    std::int64_t level_;
    std::uint64_t sum_ = 0;
};

// Readable memory of at least `bytes` bytes followed by a page that may not be touched; returns
// the end of the readable part.
inline std::uint8_t* guardedEnd(std::size_t bytes) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t readable = (bytes + page - 1) / page * page;
    void* map = ::mmap(nullptr, readable + page, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    auto* base = static_cast<std::uint8_t*>(map);
    ::mprotect(base + readable, page, PROT_NONE);
    return base + readable;
}

// A T made in memory that ends (but for its alignment) where a guard page begins. One
// mapping per type, made once and reused by every input.
template <typename T>
class Guarded {
public:
    template <typename... Args>
    explicit Guarded(Args&&... args) {
        static std::uint8_t* const end = guardedEnd(sizeof(T) + alignof(T));
        void* at = end - sizeof(T);
        at = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(at) & ~(alignof(T) - 1));
        object_ = new (at) T(std::forward<Args>(args)...);
    }
    ~Guarded() { object_->~T(); }
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;
    T& operator*() { return *object_; }
    T* operator->() { return object_; }

private:
    T* object_ = nullptr;
};

struct Settings {
    std::uint32_t seed = 1;
    float boostFactor = 1.0f;
    std::int64_t level = 0;
};

inline constexpr std::size_t kSettingsBytes = 8;

// The settings at the start of an input; false for an input too short to carry them.
inline bool readSettings(const std::uint8_t* data, std::size_t size, Settings& settings) {
    if (size < kSettingsBytes) {
        return false;
    }
    std::memcpy(&settings.seed, data, 4);
    const auto boost = static_cast<std::uint16_t>(data[4] | data[5] << 8);
    settings.boostFactor = boost == 0 ? 1.0f : static_cast<float>(boost);
    settings.level = static_cast<std::int64_t>(data[6]) * 1000;
    return true;
}

// The largest packet the targets make, in sample frames.
inline constexpr std::uint32_t kMaxPacketFrames = 12000;

// Calls decode(frames, packet) for consecutive packets of the stream bytes (whole sample
// frames; sizes drawn from `seed`), each ending where a page that may not be read begins.
inline void forEachPacket(const std::uint8_t* data, std::size_t size, std::uint32_t seed,
                          const std::function<void(std::int32_t, std::uint8_t*)>& decode) {
    // One mapping for the whole process: the packet area and a guard page behind it.
    static std::uint8_t* const end = guardedEnd(kMaxPacketFrames * 4);

    std::uint32_t state = seed | 1u;
    auto next = [&state] { // xorshift32
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    while (size >= 4) {
        const std::uint32_t r = next();
        std::uint32_t frames = 0;
        switch (r % 8) {
        case 0: // shorter than a header
            frames = r / 8 % 16;
            break;
        case 1: // the 59.94 Hz cadence
            frames = r / 8 % 2 == 0 ? 801 : 800;
            break;
        case 2: // anything up to three times the DTS carry buffer
            frames = r / 8 % kMaxPacketFrames;
            break;
        default: // around a frame's length
            frames = r / 8 % 1200;
            break;
        }
        frames = static_cast<std::uint32_t>(std::min<std::size_t>(frames, size / 4));
        std::uint8_t* packet = end - static_cast<std::size_t>(frames) * 4;
        std::memcpy(packet, data, static_cast<std::size_t>(frames) * 4);
        decode(static_cast<std::int32_t>(frames), packet);
        data += static_cast<std::size_t>(frames) * 4;
        size -= static_cast<std::size_t>(frames) * 4;
    }
}

// One input through a fresh decoder of type Decoder (made on a guarded SurroundOutput):
// decode(decoder, frames, packet, boostFactor) for each packet.
template <typename Decoder, typename Decode>
void fuzzPath(const std::uint8_t* data, std::size_t size, Decode decode) {
    Settings settings;
    if (!readSettings(data, size, settings)) {
        return;
    }
    LevelOutput output(settings.level);
    SurroundOutput surround(output, 1);
    Guarded<Decoder> decoder(surround);
    forEachPacket(data + kSettingsBytes, size - kSettingsBytes, settings.seed,
                  [&](std::int32_t frames, std::uint8_t* packet) {
                      decode(*decoder, frames, packet, settings.boostFactor);
                  });
}

} // namespace lumo::fuzz
