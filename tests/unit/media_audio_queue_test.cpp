// The media device's sound queue and clock: samples pass untouched while timestamps only jitter,
// the queue follows the timestamps (silence, drops) when they say more, and a live source's
// sound is timed by the clock, its delay measured from the sound itself.
#include "platform/decklink/media/MediaAudioQueue.h"
#include "platform/decklink/media/MediaClock.h"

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

TEST(MediaAudioQueue, LiveReadingKeepsTheClocksPaceWithSilenceWhereNoSoundIs) {
    MediaAudioQueue queue(1000, 10);
    std::vector<std::int16_t> out(400 * 2);

    // Nothing yet: silence of the whole count, and the cursor moves on by it.
    std::int64_t cursor = 100;
    queue.readLive(cursor, 50, out.data());
    EXPECT_EQ(cursor, 150);
    EXPECT_EQ(left(std::vector<std::int16_t>(out.begin(), out.begin() + 100)), expected({{0, 50}}));

    // Sound older than the cursor is late and dropped; the rest is read in place.
    std::vector<std::int16_t> samples = ramp(1, 200);
    queue.push(100, samples.data(), 200); // positions 100 .. 299
    queue.readLive(cursor, 100, out.data());
    EXPECT_EQ(cursor, 250);
    EXPECT_EQ(out[0], 51); // position 150
    EXPECT_EQ(out[2 * 99], 150);

    // Continuing sound a sample or two off the cursor (timestamps that round) is read from its
    // head, untouched: the cursor moves to it. Further off, the clock rules: silence first.
    std::int64_t nearby = 248;
    queue.readLive(nearby, 10, out.data());
    EXPECT_EQ(out[0], 151);
    EXPECT_EQ(nearby, 260);
    std::int64_t early = 255;
    queue.readLive(early, 10, out.data());
    EXPECT_EQ(left(std::vector<std::int16_t>(out.begin(), out.begin() + 20)),
              expected({{0, 5}, {161, 5}}));
    EXPECT_EQ(early, 265);

    // A gap in the timestamps is silence, so the sound after it keeps its time; what has not
    // come yet is silence too, and comes late (dropped) if it ever does.
    samples = ramp(1000, 100);
    queue.push(400, samples.data(), 100); // positions 400 .. 499
    std::int64_t gap = 350;
    queue.readLive(gap, 200, out.data());
    EXPECT_EQ(left(std::vector<std::int16_t>(out.begin(), out.begin() + 400)),
              expected({{0, 50}, {1000, 100}, {0, 50}}));
    EXPECT_EQ(gap, 550);
    const std::uint64_t droppedBefore = queue.droppedFrames();
    samples = ramp(3000, 40);
    queue.push(520, samples.data(), 40); // positions 520 .. 559: 30 of them late
    queue.readLive(gap, 20, out.data());
    EXPECT_EQ(out[0], 3030);
    EXPECT_EQ(queue.droppedFrames() - droppedBefore, 30u);
}

// Sound that reaches the queue in bursts plays evenly once its offset is measured: during the
// start the offset follows the most delayed chunk, at its end it is set from the start's second
// half (a backlog read at the very start does not stay in it), then it grows only when a chunk
// comes later than it allows; a chunk far outside what was seen is a jump.
TEST(LiveSoundTimer, MeasuresTheOffsetOfBurstsAndFollowsTheClock) {
    constexpr std::int64_t ms = 1000000;
    constexpr std::int64_t margin = LiveSoundTimer::kMarginNs;
    LiveSoundTimer timer;
    EXPECT_EQ(timer.due(0), 0) << "nothing before the first sound";

    // A backlog at t = 1000 ms: sound from 0 ms on, 1000 ms late at its start...
    EXPECT_EQ(timer.arrived(0, 1000 * ms), LiveSoundTimer::Arrival::First);
    // With room for what the start may still show, and playing on from now: the room before
    // the first sound is silence.
    EXPECT_EQ(timer.offsetNs(), 1000 * ms + LiveSoundTimer::kStartMarginNs);
    EXPECT_EQ(timer.cursor(), nsToSamples(-LiveSoundTimer::kStartMarginNs));
    EXPECT_EQ(timer.due(1000 * ms), 0);
    // ... played on the clock whenever the callbacks come.
    const std::int64_t at1100 = timer.due(1100 * ms);
    EXPECT_EQ(at1100, nsToSamples(100 * ms));
    timer.setCursor(timer.cursor() + at1100);
    EXPECT_EQ(timer.due(1133 * ms), nsToSamples(33 * ms));
    timer.setCursor(timer.cursor() + timer.due(1133 * ms));

    // Then the stream's steady interleave: bursts up to 150 ms late behind their time.
    EXPECT_EQ(timer.arrived(1250 * ms, 1300 * ms), LiveSoundTimer::Arrival::Kept);
    EXPECT_EQ(timer.arrived(1500 * ms, 1650 * ms), LiveSoundTimer::Arrival::Kept);
    EXPECT_EQ(timer.arrived(1700 * ms, 1840 * ms), LiveSoundTimer::Arrival::Kept);
    EXPECT_FALSE(timer.settle(1900 * ms)) << "the start lasts a second";
    const std::int64_t cursorBefore = timer.cursor();
    EXPECT_TRUE(timer.settle(2000 * ms));
    EXPECT_FALSE(timer.settle(2100 * ms)) << "said once";
    // The offset is the steady one; the cursor skipped what it no longer needs, so the
    // callbacks go on at the clock's pace from the steady offset's position.
    EXPECT_EQ(timer.offsetNs(), 150 * ms + margin);
    EXPECT_EQ(timer.latestNs(), 150 * ms);
    EXPECT_EQ(timer.cursor() - cursorBefore,
              nsToSamples(1000 * ms + LiveSoundTimer::kStartMarginNs - 170 * ms));
    EXPECT_EQ(timer.due(2000 * ms), nsToSamples(2000 * ms - timer.offsetNs()) - timer.cursor());

    // Chunks within the offset keep it; one too late to play whole is a hiccup; a second within
    // the window makes it grow.
    EXPECT_EQ(timer.arrived(2900 * ms, 3060 * ms), LiveSoundTimer::Arrival::Kept);
    // Each says the silence it leaves: the late part of the chunk, or the pause of the growth.
    EXPECT_EQ(timer.arrived(3000 * ms, 3175 * ms), LiveSoundTimer::Arrival::Late);
    EXPECT_EQ(timer.offsetNs(), 150 * ms + margin);
    EXPECT_EQ(timer.gapNs(), 175 * ms - (150 * ms + margin));
    EXPECT_EQ(timer.arrived(3100 * ms, 3280 * ms), LiveSoundTimer::Arrival::StillLate)
        << "close behind: the same hold-up";
    EXPECT_EQ(timer.offsetNs(), 150 * ms + margin);
    EXPECT_EQ(timer.arrived(3600 * ms, 3790 * ms), LiveSoundTimer::Arrival::Grew);
    EXPECT_EQ(timer.offsetNs(), 190 * ms + margin);
    EXPECT_EQ(timer.gapNs(), 40 * ms);
    EXPECT_EQ(timer.arrived(3800 * ms + LiveSoundTimer::kLateWindowNs,
                            4050 * ms + LiveSoundTimer::kLateWindowNs),
              LiveSoundTimer::Arrival::Late)
        << "long after the last: a hiccup again";

    // Sound far off what it did so far, either way: its timestamps jumped.
    EXPECT_EQ(timer.arrived(2000 * ms, 3300 * ms), LiveSoundTimer::Arrival::Jumped);
    EXPECT_EQ(timer.arrived(9000 * ms, 3300 * ms), LiveSoundTimer::Arrival::Jumped);
    timer.reset();
    EXPECT_EQ(timer.arrived(3250 * ms, 3300 * ms), LiveSoundTimer::Arrival::First);
    EXPECT_FALSE(timer.settle(9000 * ms)) << "the start's measure is said only once";
}

// A stream held up as a whole, whose backlog then comes at once, loses the sound of the hold-up
// and plays on at its delay: it has not jumped, although its sound comes far later than ever,
// for each chunk goes on where the last ended. Lateness that lasts makes the delay grow; once
// two windows of arrival did not need the growth, it comes down again.
TEST(LiveSoundTimer, AHoldUpLeavesNoLastingDelay) {
    constexpr std::int64_t ms = 1000000;
    constexpr std::int64_t chunk = 100 * ms;
    LiveSoundTimer timer;
    std::int64_t cursor = 0;
    // Chunks of 100 ms, the one at atMs arriving at nowMs, after the whole source sent nothing
    // for heldUpMs; the delivery ends the start.
    const auto feed = [&](std::int64_t atMs, std::int64_t nowMs, std::int64_t heldUpMs = 0) {
        const LiveSoundTimer::Arrival arrival =
            timer.arrived(atMs * ms, nowMs * ms, chunk, heldUpMs * ms);
        timer.settle(nowMs * ms);
        return arrival;
    };
    for (std::int64_t t = 0; t < 2000; t += 100) {
        feed(t, t + 50);
    }
    const std::int64_t steady = 50 * ms + LiveSoundTimer::kMarginNs;
    ASSERT_EQ(timer.offsetNs(), steady);
    const LiveSoundTimer beforeHoldUp = timer;

    // Held up from 2050 to 2800 ms: the chunks from 2000 to 2700 come at once.
    EXPECT_EQ(feed(2000, 2800, 750), LiveSoundTimer::Arrival::Late);
    EXPECT_EQ(timer.gapNs(), 800 * ms - steady);
    for (std::int64_t t = 2100; t < 2700; t += 100) {
        EXPECT_EQ(feed(t, 2800), LiveSoundTimer::Arrival::StillLate) << t;
    }
    // The last of the backlog a little later: the sound is missing up to where the clock is.
    EXPECT_EQ(feed(2700, 2810), LiveSoundTimer::Arrival::StillLate);
    EXPECT_EQ(timer.gapNs(), 810 * ms - steady);
    for (std::int64_t t = 2800; t < 4000; t += 100) {
        EXPECT_EQ(feed(t, t + 50), LiveSoundTimer::Arrival::Kept) << t;
    }
    EXPECT_EQ(timer.offsetNs(), steady) << "no lasting delay";

    // Far off, but where the last chunk did not end: a jump (a sender started again).
    LiveSoundTimer jumped = timer;
    EXPECT_EQ(jumped.arrived(9000 * ms, 4050 * ms, chunk), LiveSoundTimer::Arrival::Jumped);

    // Held up again within the window: still a hiccup, for the whole source waited; sound as late
    // with the pictures going on would make the delay grow.
    for (std::int64_t t = 4000; t < 4500; t += 100) {
        feed(t, t + 50);
    }
    LiveSoundTimer soundAlone = timer;
    EXPECT_EQ(soundAlone.arrived(4500 * ms, 5000 * ms, chunk), LiveSoundTimer::Arrival::Grew);
    EXPECT_EQ(feed(4500, 5000, 550), LiveSoundTimer::Arrival::Late);
    for (std::int64_t t = 4600; t < 4900; t += 100) {
        EXPECT_EQ(feed(t, 5000), LiveSoundTimer::Arrival::StillLate) << t;
    }
    // Its backlog may take longer than half a second to come through (a busy machine): as long
    // as the hold-up, on top, is still the same hold-up.
    for (std::int64_t t = 4900; t < 5600; t += 100) {
        EXPECT_EQ(feed(t, 5600), LiveSoundTimer::Arrival::StillLate) << t;
    }
    EXPECT_EQ(feed(5600, 5650), LiveSoundTimer::Arrival::Kept);
    EXPECT_EQ(timer.offsetNs(), steady);

    // Without the hold-up, from 2000 ms on, 200 ms late for a second: after half a second of
    // it, the delay grows.
    timer = beforeHoldUp;
    std::vector<LiveSoundTimer::Arrival> late;
    for (std::int64_t t = 2000; t < 3000; t += 100) {
        late.push_back(feed(t, t + 200));
    }
    EXPECT_EQ(late.front(), LiveSoundTimer::Arrival::Late);
    EXPECT_EQ(std::count(late.begin(), late.end(), LiveSoundTimer::Arrival::Grew), 1);
    EXPECT_EQ(timer.offsetNs(), 200 * ms + LiveSoundTimer::kMarginNs);
    // Then on time again: once two whole windows were on time, the delay comes down, skipping
    // the sound it no longer needs.
    std::int64_t shrankAtMs = 0;
    // Two whole windows and the one under way when it ended.
    for (std::int64_t t = 3000; t < 3000 + 3 * LiveSoundTimer::kRecentNs / ms; t += 100) {
        cursor = timer.cursor();
        if (feed(t, t + 50) == LiveSoundTimer::Arrival::Shrank) {
            shrankAtMs = t + 50;
            break;
        }
    }
    ASSERT_GT(shrankAtMs, 0) << "the delay came down";
    EXPECT_GE(shrankAtMs * ms, 3000 * ms + LiveSoundTimer::kRecentNs) << "not before a window";
    EXPECT_EQ(timer.offsetNs(), steady);
    EXPECT_EQ(timer.cursor() - cursor, nsToSamples(150 * ms));
    EXPECT_EQ(timer.latestNs(), 50 * ms);
}

// The clock of a live source follows its least delayed packet, and jumps with its timestamps:
// at once when they move ahead, after a run of late packets when they move back (one packet
// held up on its way is not a jump).
TEST(SourceClock, FollowsTheLeastDelayedPacketAndItsJumps) {
    constexpr std::int64_t ms = 1000000;
    SourceClock clock;
    EXPECT_FALSE(clock.observeTime(1000 * ms, 10 * ms));
    EXPECT_EQ(clock.offsetNs, -990 * ms);
    EXPECT_FALSE(clock.observeTime(1020 * ms, 25 * ms)); // less delayed
    EXPECT_EQ(clock.offsetNs, -995 * ms);
    EXPECT_FALSE(clock.observeTime(1040 * ms, 60 * ms)); // more delayed: kept
    EXPECT_EQ(clock.offsetNs, -995 * ms);

    // One packet held up for a second is not a jump.
    EXPECT_FALSE(clock.observeTime(1060 * ms, 1100 * ms));
    EXPECT_FALSE(clock.observeTime(1080 * ms, 90 * ms));
    EXPECT_EQ(clock.offsetNs, -995 * ms);

    // A sender that starts again: its timestamps start again, every packet is "late".
    std::int64_t t = 120 * ms;
    bool jumped = false;
    for (int i = 0; i < SourceClock::kLateRunToJump && !jumped; ++i, t += 20 * ms) {
        jumped = clock.observeTime(20 * ms * i, t);
        EXPECT_EQ(jumped, i == SourceClock::kLateRunToJump - 1) << i;
    }
    EXPECT_EQ(clock.offsetNs, 120 * ms);

    // Timestamps that move ahead (a wrap, a cut) jump at once.
    EXPECT_TRUE(clock.observeTime(100000 * ms, t));
    EXPECT_EQ(clock.offsetNs, t - 100000 * ms);
}

} // namespace
} // namespace lumo::decklink
