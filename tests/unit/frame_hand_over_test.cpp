#include "video/FrameHandOver.h"

#include <cstring>
#include <gtest/gtest.h>

namespace lumo {
namespace {

void fill(FrameHandOver& handOver, std::uint8_t value, std::uint64_t number) {
    std::memset(handOver.writeBuffer(), value, handOver.frameBytes());
    handOver.publish(number);
}

TEST(FrameHandOverTest, HandsOverOnlyTheNewestFrameOnce) {
    FrameHandOver handOver(16);
    EXPECT_EQ(handOver.takeNewest(), nullptr);
    EXPECT_EQ(handOver.takenFrameNumber(), 0u);

    fill(handOver, 1, 1);
    fill(handOver, 2, 2); // overtakes frame 1 before the reader looks
    const std::uint8_t* frame = handOver.takeNewest();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame[0], 2);
    EXPECT_EQ(frame[15], 2);
    EXPECT_EQ(handOver.takenFrameNumber(), 2u);
    EXPECT_EQ(handOver.takeNewest(), nullptr);

    // The frame being read stays untouched while the writer goes on.
    fill(handOver, 3, 3);
    fill(handOver, 4, 4);
    fill(handOver, 5, 5);
    EXPECT_EQ(frame[0], 2);
    EXPECT_EQ(frame[15], 2);
    frame = handOver.takeNewest();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame[0], 5);
    EXPECT_EQ(handOver.takenFrameNumber(), 5u);
}

// The arrival time travels with its frame's buffer: the reader gets the one of the frame it
// took, not of a frame overtaken or published after.
TEST(FrameHandOverTest, TheArrivalTimeComesWithItsFrame) {
    FrameHandOver handOver(4);
    EXPECT_EQ(handOver.takenArrival(), 0);
    handOver.publish(1, 1100);
    handOver.publish(2, 2200); // overtakes frame 1
    ASSERT_NE(handOver.takeNewest(), nullptr);
    EXPECT_EQ(handOver.takenArrival(), 2200);
    handOver.publish(3); // not looked at
    EXPECT_EQ(handOver.takenArrival(), 2200) << "the frame taken is still frame 2";
    ASSERT_NE(handOver.takeNewest(), nullptr);
    EXPECT_EQ(handOver.takenFrameNumber(), 3u);
    EXPECT_EQ(handOver.takenArrival(), 0);
}

// publish names the frame it overtook, which is what the frame trace counts as dropped in the
// hand-over; a frame the reader took is never named.
TEST(FrameHandOverTest, PublishNamesTheFrameItOvertook) {
    FrameHandOver handOver(4);
    EXPECT_EQ(handOver.publish(1), 0u);
    EXPECT_EQ(handOver.publish(2), 1u);
    EXPECT_EQ(handOver.publish(3), 2u);
    ASSERT_NE(handOver.takeNewest(), nullptr);
    EXPECT_EQ(handOver.takenFrameNumber(), 3u);
    EXPECT_EQ(handOver.publish(4), 0u);
    ASSERT_NE(handOver.takeNewest(), nullptr);
    EXPECT_EQ(handOver.publish(5), 0u);
    EXPECT_EQ(handOver.publish(6), 5u);
}

} // namespace
} // namespace lumo
