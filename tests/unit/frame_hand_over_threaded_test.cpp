#include "video/FrameHandOver.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <thread>

namespace lumo {
namespace {

// A writer much faster than the reader: every frame the reader takes is whole (all its bytes
// from one frame), newer than the one before, and the last frame written is the last taken.
TEST(FrameHandOverThreads, AFastWriterNeverTearsAFrame) {
    constexpr std::size_t kBytes = 8192;
    constexpr std::uint64_t kFrames = 3000;
    FrameHandOver handOver(kBytes);
    std::atomic<bool> done{false};

    std::thread writer([&] {
        for (std::uint64_t n = 1; n <= kFrames; ++n) {
            std::uint8_t* buffer = handOver.writeBuffer();
            std::memset(buffer, static_cast<int>(n & 0xFF), kBytes);
            std::memcpy(buffer, &n, sizeof n);
            handOver.publish(n);
            std::this_thread::sleep_for(std::chrono::microseconds(10)); // still far faster
        }
        done.store(true, std::memory_order_release);
    });

    std::uint64_t taken = 0;
    std::uint64_t last = 0;
    std::uint64_t torn = 0;
    std::uint64_t backwards = 0;
    auto check = [&](const std::uint8_t* frame) {
        std::uint64_t number = 0;
        std::memcpy(&number, frame, sizeof number);
        const auto value = static_cast<std::uint8_t>(number & 0xFF);
        for (std::size_t i = sizeof number; i < kBytes; ++i) {
            if (frame[i] != value) {
                ++torn;
                break;
            }
        }
        if (number <= last || number != handOver.takenFrameNumber()) {
            ++backwards;
        }
        last = number;
        ++taken;
    };
    while (!done.load(std::memory_order_acquire)) {
        if (const std::uint8_t* frame = handOver.takeNewest()) {
            check(frame);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    writer.join();
    if (const std::uint8_t* frame = handOver.takeNewest()) {
        check(frame);
    }
    EXPECT_EQ(torn, 0u);
    EXPECT_EQ(backwards, 0u);
    EXPECT_EQ(last, kFrames);
    EXPECT_GT(taken, 1u);
    EXPECT_LT(taken, kFrames); // the reader really was slower: frames were overtaken
}

} // namespace
} // namespace lumo
