// The console's message stack frame by frame, without drawing: which messages show, where,
// how they ease and expire, and how the band follows. Time is the test's own clock.
#include "base/Timer.h"
#include "text/Console.h"

#include <atomic>
#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace lumo {
namespace {

std::atomic<std::int64_t> gNowNanoseconds{0};
std::int64_t testNow() {
    return gNowNanoseconds.load();
}

class ConsoleLayoutTest : public ::testing::Test {
protected:
    void SetUp() override {
        gNowNanoseconds = 1000000000000; // any start: only differences count
        Timer::setClockForTesting(testNow);
    }
    void TearDown() override { Timer::setClockForTesting(nullptr); }

    static void advanceMicroseconds(std::int64_t microseconds) {
        gNowNanoseconds += microseconds * 1000;
    }

    struct Shown {
        std::string text;
        float baseline;
    };
    std::vector<Shown> frame() {
        const Console::Frame f = console_.layoutMessages();
        std::vector<Shown> shown;
        for (std::size_t i = 0; i < f.count; ++i) {
            shown.push_back({*f.lines[i].text, f.lines[i].baseline});
        }
        return shown;
    }

    Console console_;
};

constexpr float kTolerance = 1e-3f;

TEST_F(ConsoleLayoutTest, SixMessagesAtOnceShowTheLastFiveInTheirSlots) {
    for (const char* text : {"one", "two", "three", "four", "five", "six"}) {
        console_.addMessage(text);
    }
    struct Expected {
        const char* text;
        float offset;
        float baseline;
    };
    const std::vector<Expected> expected = {{"two", 0, 46},
                                            {"three", 47, 93},
                                            {"four", 94, 140},
                                            {"five", 141, 187},
                                            {"six", 188, 234}};
    // The second frame is the same: the messages are in their slots already.
    for (int f = 0; f < 2; ++f) {
        const std::vector<Shown> shown = frame();
        ASSERT_EQ(shown.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(shown[i].text, expected[i].text);
            EXPECT_FLOAT_EQ(shown[i].baseline, expected[i].baseline) << expected[i].text;
            EXPECT_FLOAT_EQ(console_.allMessages()[i + 1].y, expected[i].offset);
        }
        EXPECT_EQ(console_.firstVisibleMessage(), 1u);
        EXPECT_FLOAT_EQ(console_.bandHeight(), 188 + 47 + 14);
    }
    EXPECT_FLOAT_EQ(console_.allMessages()[0].y, -1.0f) << "the pushed-out message was never drawn";
}

// A new message on a full stack pushes the oldest out at once, young as it is, and the rest
// ease up from their slots while the newcomer takes its slot at once.
TEST_F(ConsoleLayoutTest, ASixthMessageLaterPushesTheOldestOutAndTheRestEaseUp) {
    for (const char* text : {"one", "two", "three", "four", "five"}) {
        console_.addMessage(text);
    }
    frame();
    advanceMicroseconds(1000);
    console_.addMessage("six");
    const std::vector<Shown> shown = frame();
    ASSERT_EQ(shown.size(), 5u);
    EXPECT_EQ(shown[0].text, "two");
    EXPECT_EQ(console_.firstVisibleMessage(), 1u);
    // two: 47 -> 0.8 * 47; each later one eases towards the slot below the one before.
    const std::vector<float> offsets = {37.6f, 92.12f, 140.624f, 187.9248f, 234.9248f};
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        EXPECT_NEAR(console_.allMessages()[i + 1].y, offsets[i], kTolerance) << i;
        EXPECT_NEAR(shown[i].baseline, offsets[i] + 46, kTolerance) << i;
    }
}

TEST_F(ConsoleLayoutTest, OneMessageGivesABandOf61ThatShrinksAwayAfterExpiry) {
    console_.addMessage("Volume: 75%");
    // Alive: ages 0, 5 s and exactly 10 s (not yet expired).
    for (const std::int64_t advance : {0, 5000000, 5000000}) {
        advanceMicroseconds(advance);
        EXPECT_EQ(frame().size(), 1u) << "after " << advance;
        EXPECT_FLOAT_EQ(console_.bandHeight(), 61.0f);
    }
    // 10 s + 1 us: drawn once more, then gone; the band shrinks by 0.6 per frame while it is
    // above 0.2 and becomes 0 on the first frame at which it is not.
    advanceMicroseconds(1);
    const std::vector<float> bands = {
        36.6f,       21.96f,       13.176f,      7.9056f,      4.74336f,     2.846016f, 1.7076096f,
        1.02456576f, 0.614739456f, 0.368843674f, 0.221306204f, 0.132783722f, 0.0f,      0.0f};
    for (std::size_t i = 0; i < bands.size(); ++i) {
        EXPECT_EQ(frame().size(), i == 0 ? 1u : 0u) << "frame " << i << " after expiry";
        EXPECT_NEAR(console_.bandHeight(), bands[i], 1e-4f) << "frame " << i << " after expiry";
    }
    advanceMicroseconds(20000000);
    EXPECT_TRUE(frame().empty()) << "an expired message never returns";
    EXPECT_EQ(console_.firstVisibleMessage(), 1u);
}

// When the oldest message expires, the next ones close the gap by 20 % of the remaining
// distance per frame, each towards the slot below its (moving) predecessor.
TEST_F(ConsoleLayoutTest, MessagesEaseUpWhenTheOldestExpires) {
    console_.addMessage("old");
    advanceMicroseconds(1000000);
    console_.addMessage("second");
    console_.addMessage("third");
    frame();
    advanceMicroseconds(9000001); // "old" is 10 s + 1 us old
    struct Expected {
        std::size_t shown;
        float second;
        float third;
    };
    const std::vector<Expected> frames = {
        {3, 37.6f, 92.12f},   // "old" still drawn, at 0; its slot is the target of "second"
        {2, 30.08f, 89.112f}, // 37.6 + 0.2 (0 - 37.6); 92.12 + 0.2 (77.08 - 92.12)
        {2, 24.064f, 85.5024f},
        {2, 19.2512f, 81.65216f},
    };
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const std::vector<Shown> shown = frame();
        ASSERT_EQ(shown.size(), frames[i].shown) << "frame " << i;
        const std::vector<ConsoleMessage>& m = console_.allMessages();
        EXPECT_NEAR(m[1].y, frames[i].second, kTolerance) << "frame " << i;
        EXPECT_NEAR(m[2].y, frames[i].third, kTolerance) << "frame " << i;
        EXPECT_NEAR(shown.back().baseline, frames[i].third + 46, kTolerance) << "frame " << i;
        EXPECT_NEAR(console_.bandHeight(), frames[i].third + 47 + 14, kTolerance) << "frame " << i;
    }
    EXPECT_EQ(console_.firstVisibleMessage(), 1u);
}

TEST_F(ConsoleLayoutTest, ALineFeedInsideAMessageKeepsOneSlot) {
    console_.addMessage("Frame processing time (CPU): \n  1.23 ms avg");
    console_.addMessage("next");
    const std::vector<Shown> shown = frame();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_FLOAT_EQ(shown[0].baseline, 46);
    EXPECT_FLOAT_EQ(shown[1].baseline, 93);
    EXPECT_FLOAT_EQ(console_.bandHeight(), 108);
}

TEST_F(ConsoleLayoutTest, WithoutMessagesNothingShowsAndNoBandGrows) {
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(frame().empty());
        EXPECT_EQ(console_.bandHeight(), 0.0f);
    }
    EXPECT_EQ(console_.firstVisibleMessage(), 0u);
}

// A status line holds the first slot for as long as it is set, whatever its age; the messages
// lie below it, and the band covers both. Cleared, the messages take the top again.
TEST_F(ConsoleLayoutTest, AStatusLineStaysAboveTheMessagesUntilCleared) {
    console_.setStatusLine("No signal: udp://0.0.0.0:5000 (nothing arrived for 1 s)");
    std::vector<Shown> shown = frame();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, "No signal: udp://0.0.0.0:5000 (nothing arrived for 1 s)");
    EXPECT_FLOAT_EQ(shown[0].baseline, Console::kBaselineOffset);
    EXPECT_FLOAT_EQ(console_.bandHeight(), Console::kSlotHeight + Console::kBandPadding);

    console_.addMessage("one");
    shown = frame();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1].text, "one");
    EXPECT_FLOAT_EQ(shown[1].baseline, Console::kSlotHeight + Console::kBaselineOffset);
    EXPECT_FLOAT_EQ(console_.bandHeight(), 2 * Console::kSlotHeight + Console::kBandPadding);

    // Long after the message has gone, the status line stays.
    advanceMicroseconds(60'000'000);
    frame();
    shown = frame();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, console_.statusLine());

    console_.setStatusLine("");
    console_.addMessage("two");
    shown = frame();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, "two");
    EXPECT_FLOAT_EQ(shown[0].baseline, Console::kBaselineOffset);
}

} // namespace
} // namespace lumo
