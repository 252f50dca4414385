// The media device's sound queue: samples pass untouched while timestamps only jitter, and the
// queue follows the timestamps (silence, drops, catching up) when they say more.
#include "platform/decklink/media/MediaAudioQueue.h"

#include <gtest/gtest.h>
#include <numeric>
#include <vector>

namespace lumo::decklink {
namespace {

// count stereo frames whose left and right samples are value, value + 1, ...
std::vector<std::int16_t> ramp(int first, std::size_t count) {
    std::vector<std::int16_t> samples(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        samples[2 * i] = static_cast<std::int16_t>(first + static_cast<int>(i));
        samples[2 * i + 1] = static_cast<std::int16_t>(-(first + static_cast<int>(i)));
    }
    return samples;
}

std::vector<std::int16_t> left(const std::vector<std::int16_t>& samples) {
    std::vector<std::int16_t> out;
    for (std::size_t i = 0; i < samples.size(); i += 2) {
        out.push_back(samples[i]);
    }
    return out;
}

std::vector<std::int16_t> expected(std::initializer_list<std::pair<int, int>> runs) {
    // Each run is (first value, count); a first value of 0 is silence.
    std::vector<std::int16_t> out;
    for (const auto& [first, count] : runs) {
        for (int i = 0; i < count; ++i) {
            out.push_back(static_cast<std::int16_t>(first == 0 ? 0 : first + i));
        }
    }
    return out;
}

TEST(MediaAudioQueue, PacedReadingFollowsThePositions) {
    struct Push {
        std::int64_t position;
        int first;
        std::size_t count;
    };
    struct Case {
        const char* name;
        std::vector<Push> pushes;
        std::int64_t readAt;
        std::size_t readCount;
        std::vector<std::int16_t> want;
    };
    const Case cases[] = {
        // Chunks whose timestamps jitter by less than the tolerance (10) are one stream.
        {"jitter", {{0, 1, 30}, {33, 31, 30}, {57, 61, 30}}, 0, 90, expected({{1, 90}})},
        // A reader position within the tolerance reads from the head, sample for sample.
        {"reader within tolerance", {{5, 1, 40}}, 0, 40, expected({{1, 40}})},
        // A gap beyond the tolerance is silence.
        {"gap", {{0, 1, 20}, {50, 21, 20}}, 0, 70, expected({{1, 20}, {0, 30}, {21, 20}})},
        // An overlap beyond the tolerance drops the new samples for what is already queued.
        {"overlap", {{0, 1, 40}, {20, 100, 40}}, 0, 60, expected({{1, 40}, {120, 20}})},
        // The queue holds 100 frames: the oldest go.
        {"full", {{0, 1, 80}, {80, 81, 80}}, 60, 100, expected({{61, 100}})},
        // Sound that starts late: silence until it comes, and after it ends.
        {"late start", {{30, 1, 20}}, 0, 60, expected({{0, 30}, {1, 20}, {0, 10}})},
        // A reader past the head drops the stale samples.
        {"stale head", {{0, 1, 50}}, 30, 20, expected({{31, 20}})},
        {"nothing", {}, 0, 5, expected({{0, 5}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MediaAudioQueue queue(100, 10);
        for (const Push& p : c.pushes) {
            const std::vector<std::int16_t> samples = ramp(p.first, p.count);
            queue.push(p.position, samples.data(), p.count);
        }
        std::vector<std::int16_t> out(c.readCount * 2, 77);
        queue.readExact(c.readAt, c.readCount, out.data());
        EXPECT_EQ(left(out), c.want);
    }
}

TEST(MediaAudioQueue, PacedReadsInCadenceAreContinuousAndBitExact) {
    MediaAudioQueue queue(4000, 801);
    std::vector<std::int16_t> source = ramp(1, 3204);
    // Pushed in chunks of 1024 with timestamps rounded to a 1 ms clock (48 frames).
    for (std::size_t at = 0; at < 3204; at += 1024) {
        const std::size_t count = std::min<std::size_t>(1024, 3204 - at);
        const auto position = static_cast<std::int64_t>(at / 48 * 48);
        queue.push(position, source.data() + at * 2, count);
    }
    std::vector<std::int16_t> all;
    std::int64_t position = 0;
    for (const std::size_t count : {801u, 801u, 801u, 801u}) {
        std::vector<std::int16_t> out(count * 2);
        queue.readExact(position, count, out.data());
        all.insert(all.end(), out.begin(), out.end());
        position += static_cast<std::int64_t>(count);
    }
    EXPECT_EQ(all, source);
    EXPECT_EQ(queue.droppedFrames(), 0u);
    EXPECT_EQ(queue.silenceFrames(), 0u);
}

TEST(MediaAudioQueue, LiveReadingTakesWhatHasArrivedAndCatchesUp) {
    MediaAudioQueue queue(1000, 10);
    std::vector<std::int16_t> out(400 * 2);

    // Nothing yet: nothing, the cursor stays.
    std::int64_t cursor = 100;
    EXPECT_EQ(queue.readAvailable(cursor, 150, 400, out.data()), 0u);
    EXPECT_EQ(cursor, 100);

    // Sound older than the cursor by more than the tolerance is dropped; what lies up to the
    // frame's end is read; the rest waits for the next frame.
    std::vector<std::int16_t> samples = ramp(1, 200);
    queue.push(0, samples.data(), 200);
    EXPECT_EQ(queue.readAvailable(cursor, 150, 400, out.data()), 50u);
    EXPECT_EQ(cursor, 150);
    EXPECT_EQ(out[0], 101);
    EXPECT_EQ(queue.readAvailable(cursor, 300, 400, out.data()), 50u); // only 50 have come
    EXPECT_EQ(out[0], 151);
    EXPECT_EQ(cursor, 200);

    // A gap in the timestamps is silence, so the sound after it keeps its time.
    samples = ramp(1000, 100);
    queue.push(400, samples.data(), 100);
    EXPECT_EQ(queue.readAvailable(cursor, 450, 400, out.data()), 250u);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[2 * 200], 1000);
    EXPECT_EQ(cursor, 450);

    // A cursor before the head (sound that never came, at the start) moves to the head.
    MediaAudioQueue fresh(1000, 10);
    fresh.push(500, samples.data(), 100);
    std::int64_t early = 300;
    EXPECT_EQ(fresh.readAvailable(early, 550, 400, out.data()), 50u);
    EXPECT_EQ(out[0], 1000);
    EXPECT_EQ(early, 550);

    // More behind than a packet may carry: the packet is full and the rest up to the
    // tolerance before the frame's end is dropped, so the next frame is in sync again.
    samples = ramp(2000, 600);
    queue.push(500, samples.data(), 600);
    EXPECT_EQ(queue.readAvailable(cursor, 1050, 300, out.data()), 300u);
    EXPECT_EQ(out[0], 1050); // the 50 left from before, then the new sound
    EXPECT_EQ(queue.head(), 1040);
    EXPECT_EQ(cursor, 1040);
    EXPECT_EQ(queue.readAvailable(cursor, 1100, 300, out.data()), 60u);
    EXPECT_EQ(out[0], 2540);
}

} // namespace
} // namespace lumo::decklink
