// The sound output's contract without a sound card: error codes, the queue and its bound, play
// and restart, routing onto the speakers, volume and mixing (through mix() on an output that
// opens no device), and the SDL paths with SDL's dummy driver.
#include "fixtures/ScopedEnv.h"
#include "fixtures/ScratchDir.h"
#include "platform/audio_out/SdlAudioOutput.h"

#include <SDL2/SDL.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace lumo::audio_out {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

constexpr int kRate = 48000;
constexpr float kFold = 0.70710678f;

struct Format {
    int channels;
    SampleType type;
    std::uint32_t frameBytes() const { return channels * (type == SampleType::int16 ? 2 : 4); }
};
constexpr Format kStereo{2, SampleType::int16};
constexpr Format kQuad{4, SampleType::int16};
constexpr Format kSurround{6, SampleType::float32};

std::string formatName(const Format& f) {
    return std::to_string(f.channels) + (f.type == SampleType::int16 ? "x16" : "xfloat");
}

// `frames` frames of the format with channel c at level levels[c] (-1..1; missing channels 0).
std::vector<std::uint8_t> framesOf(const Format& format, int frames, std::vector<float> levels) {
    levels.resize(format.channels, 0.0f);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(frames) * format.frameBytes());
    std::uint8_t* p = bytes.data();
    for (int f = 0; f < frames; ++f) {
        for (int c = 0; c < format.channels; ++c) {
            if (format.type == SampleType::int16) {
                const auto s = static_cast<std::int16_t>(
                    std::clamp(levels[c] * 32768.0f, -32768.0f, 32767.0f));
                std::memcpy(p, &s, 2);
                p += 2;
            } else {
                std::memcpy(p, &levels[c], 4);
                p += 4;
            }
        }
    }
    return bytes;
}

std::int64_t pushBytes(SdlAudioOutput& out, StreamHandle s, const std::vector<std::uint8_t>& b) {
    return out.push(s, b.data(), static_cast<std::uint32_t>(b.size()));
}

std::vector<float> mixed(SdlAudioOutput& out, int frames) {
    std::vector<float> samples(static_cast<std::size_t>(frames) * out.mixChannels(), -99.0f);
    out.mix(samples.data(), frames);
    return samples;
}

// An initialised output that opens no device, with one stream of each format the renderer
// uses; consumption happens only through mix().
class AudioMixer : public ::testing::Test {
protected:
    void build(int channels = 6) {
        output_.emplace(SdlAudioOutput::Options{channels, false});
        ASSERT_TRUE(output_->initialize(kRate));
        stereo_ = output_->createStream(kRate, 2, SampleType::int16);
        quad_ = output_->createStream(kRate, 4, SampleType::int16);
        surround_ = output_->createStream(kRate, 6, SampleType::float32);
        ASSERT_NE(stereo_, 0u);
        ASSERT_NE(quad_, 0u);
        ASSERT_NE(surround_, 0u);
    }
    void SetUp() override { build(); }
    StreamHandle handleOf(const Format& f) const {
        return f.channels == 2 ? stereo_ : f.channels == 4 ? quad_ : surround_;
    }

    std::optional<SdlAudioOutput> output_;
    StreamHandle stereo_ = 0;
    StreamHandle quad_ = 0;
    StreamHandle surround_ = 0;
};

// --- Error codes ----------------------------------------------------------------------------

struct ErrorCase {
    const char* name;
    std::function<std::int64_t(SdlAudioOutput&, StreamHandle stereo, StreamHandle surround)> call;
    std::int64_t result;
    int error;
};

TEST(AudioOutputErrors, EveryCallBeforeInitialiseFailsWithInit) {
    const std::uint8_t bytes[4] = {};
    const ErrorCase cases[] = {
        {"createStream",
         [](SdlAudioOutput& o, StreamHandle, StreamHandle) {
             return o.createStream(kRate, 2, SampleType::int16);
         },
         0, kErrorInit},
        {"push", [&](SdlAudioOutput& o, StreamHandle, StreamHandle) { return o.push(1, bytes, 4); },
         -1, kErrorInit},
        {"bufferedBytes",
         [](SdlAudioOutput& o, StreamHandle, StreamHandle) { return o.bufferedBytes(1); }, -1,
         kErrorInit},
        {"play",
         [](SdlAudioOutput& o, StreamHandle, StreamHandle) {
             return static_cast<std::int64_t>(o.play(1, true));
         },
         0, kErrorInit},
    };
    SdlAudioOutput output(SdlAudioOutput::Options{6, false});
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(output, 1, 1), c.result);
        EXPECT_EQ(output.lastError(), c.error);
    }
}

TEST_F(AudioMixer, FailedCallsSetTheirCodesAndSuccessClearsThem) {
    const std::uint8_t bytes[24] = {};
    const auto pushOf = [&](std::uint32_t length) {
        return [&bytes, length](SdlAudioOutput& o, StreamHandle s, StreamHandle) {
            return o.push(s, bytes, length);
        };
    };
    const ErrorCase cases[] = {
        {"stereo push of 3 bytes", pushOf(3), -1, kErrorIllParam},
        {"stereo push of 6 bytes", pushOf(6), -1, kErrorIllParam},
        {"four-channel push of 12 bytes (whole samples, not frames)",
         [&](SdlAudioOutput& o, StreamHandle, StreamHandle) { return o.push(quad_, bytes, 12); },
         -1, kErrorIllParam},
        {"surround push of 12 bytes",
         [&](SdlAudioOutput& o, StreamHandle, StreamHandle s) { return o.push(s, bytes, 12); }, -1,
         kErrorIllParam},
        {"push of no data",
         [](SdlAudioOutput& o, StreamHandle s, StreamHandle) { return o.push(s, nullptr, 4); }, -1,
         kErrorIllParam},
        {"push to handle 0",
         [&](SdlAudioOutput& o, StreamHandle, StreamHandle) { return o.push(0, bytes, 4); }, -1,
         kErrorHandle},
        {"push to the handle after the last stream",
         [&](SdlAudioOutput& o, StreamHandle, StreamHandle s) { return o.push(s + 1, bytes, 4); },
         -1, kErrorHandle},
        {"bufferedBytes of an unknown stream",
         [](SdlAudioOutput& o, StreamHandle, StreamHandle) { return o.bufferedBytes(12345); }, -1,
         kErrorHandle},
        {"play of an unknown stream",
         [](SdlAudioOutput& o, StreamHandle, StreamHandle) {
             return static_cast<std::int64_t>(o.play(0, false));
         },
         0, kErrorHandle},
        {"stream at another rate",
         [](SdlAudioOutput& o, StreamHandle, StreamHandle) {
             return o.createStream(44100, 2, SampleType::int16);
         },
         0, kErrorIllParam},
        {"stream of 1 channel",
         [](SdlAudioOutput& o, StreamHandle, StreamHandle) {
             return o.createStream(kRate, 1, SampleType::int16);
         },
         0, kErrorIllParam},
        {"stream of 8 channels",
         [](SdlAudioOutput& o, StreamHandle, StreamHandle) {
             return o.createStream(kRate, 8, SampleType::float32);
         },
         0, kErrorIllParam},
        {"second initialise",
         [](SdlAudioOutput& o, StreamHandle, StreamHandle) {
             return static_cast<std::int64_t>(o.initialize(kRate));
         },
         0, kErrorAlready},
        {"push of 0 bytes succeeds", pushOf(0), 0, kOk},
        {"stereo push of 4 bytes succeeds", pushOf(4), 4, kOk},
        {"surround push of 24 bytes succeeds",
         [&](SdlAudioOutput& o, StreamHandle, StreamHandle s) { return o.push(s, bytes, 24); }, 24,
         kOk},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A failure first, so that a success must overwrite the code.
        output_->push(0, bytes, 4);
        ASSERT_EQ(output_->lastError(), kErrorHandle);
        EXPECT_EQ(c.call(*output_, stereo_, surround_), c.result);
        EXPECT_EQ(output_->lastError(), c.error);
    }
}

TEST_F(AudioMixer, HandlesDieWithReleaseAndStayDeadAfterReinitialising) {
    const std::uint8_t bytes[4] = {};
    output_->release();
    output_->release(); // a second release is harmless
    EXPECT_EQ(output_->push(stereo_, bytes, 4), -1);
    EXPECT_EQ(output_->lastError(), kErrorInit);

    ASSERT_TRUE(output_->initialize(kRate));
    EXPECT_EQ(output_->push(stereo_, bytes, 4), -1) << "a handle of the earlier run";
    EXPECT_EQ(output_->lastError(), kErrorHandle);
    const StreamHandle fresh = output_->createStream(kRate, 2, SampleType::int16);
    ASSERT_NE(fresh, 0u);
    EXPECT_NE(fresh, stereo_);
    EXPECT_EQ(output_->push(fresh, bytes, 4), 4);
}

TEST_F(AudioMixer, LastErrorBelongsToTheCallingThread) {
    const std::uint8_t bytes[4] = {};
    output_->push(0, bytes, 4);
    ASSERT_EQ(output_->lastError(), kErrorHandle);
    int otherBefore = -1;
    int otherAfter = -1;
    std::thread other([&] {
        otherBefore = output_->lastError();
        output_->push(stereo_, bytes, 3);
        otherAfter = output_->lastError();
    });
    other.join();
    EXPECT_EQ(otherBefore, kOk);
    EXPECT_EQ(otherAfter, kErrorIllParam);
    EXPECT_EQ(output_->lastError(), kErrorHandle);
}

// --- The queue --------------------------------------------------------------------------------

TEST_F(AudioMixer, BufferedBytesCountWhatIsQueuedIncludingDataJustPushed) {
    for (const Format& format : {kStereo, kQuad, kSurround}) {
        SCOPED_TRACE(formatName(format));
        const StreamHandle s = handleOf(format);
        const std::int64_t fb = format.frameBytes();
        EXPECT_EQ(pushBytes(*output_, s, framesOf(format, 800, {0.5f})), 800 * fb);
        EXPECT_EQ(output_->bufferedBytes(s), 800 * fb);
        EXPECT_EQ(pushBytes(*output_, s, framesOf(format, 801, {0.5f})), 1601 * fb);
        EXPECT_EQ(output_->bufferedBytes(s), 1601 * fb);
        ASSERT_TRUE(output_->play(s, false));
        mixed(*output_, 600);
        EXPECT_EQ(output_->bufferedBytes(s), 1001 * fb);
        mixed(*output_, 2000);
        EXPECT_EQ(output_->bufferedBytes(s), 0);
    }
}

TEST_F(AudioMixer, QueueHoldsItsBoundAndDiscardsTheOldestSoundBeyondIt) {
    constexpr int kBound = kRate * SdlAudioOutput::kQueueBoundMs / 1000; // frames
    for (const Format& format : {kStereo, kQuad, kSurround}) {
        SCOPED_TRACE(formatName(format));
        build();
        const StreamHandle s = handleOf(format);
        const std::int64_t fb = format.frameBytes();
        // The first frame stands out, so that its loss can be seen.
        std::vector<std::uint8_t> full = framesOf(format, kBound, {0.125f});
        const auto first = framesOf(format, 1, {0.5f});
        std::copy(first.begin(), first.end(), full.begin());
        ASSERT_EQ(pushBytes(*output_, s, full), kBound * fb) << "exactly the bound fits";
        EXPECT_EQ(output_->discardedBytes(s), 0u);

        EXPECT_EQ(pushBytes(*output_, s, framesOf(format, 1, {0.25f})), kBound * fb)
            << "a push beyond the bound succeeds and the queue stays at the bound";
        EXPECT_EQ(output_->lastError(), kOk);
        ASSERT_TRUE(output_->play(s, false));
        EXPECT_EQ(mixed(*output_, 1)[0], 0.125f) << "the oldest frame went";
        EXPECT_EQ(output_->discardedBytes(s), static_cast<std::uint64_t>(fb));
        std::vector<float> rest = mixed(*output_, kBound);
        EXPECT_EQ(rest[static_cast<std::size_t>(kBound - 2) * 6], 0.25f) << "the newest plays last";
        EXPECT_EQ(output_->bufferedBytes(s), 0);

        // Of a push longer than the bound, its newest part is held.
        std::vector<std::uint8_t> longer = framesOf(format, kBound + 100, {0.125f});
        const auto last = framesOf(format, 1, {0.75f});
        std::copy(first.begin(), first.end(), longer.begin() + 99 * fb);
        std::copy(first.begin(), first.end(), longer.begin() + 100 * fb);
        std::copy(last.begin(), last.end(), longer.end() - fb);
        EXPECT_EQ(pushBytes(*output_, s, longer), kBound * fb);
        EXPECT_EQ(output_->discardedBytes(s), static_cast<std::uint64_t>(101 * fb));
        rest = mixed(*output_, kBound);
        EXPECT_EQ(rest[0], 0.5f) << "frame 100 of the push is the oldest one held";
        EXPECT_EQ(rest[6], 0.125f);
        EXPECT_EQ(rest[static_cast<std::size_t>(kBound - 1) * 6], 0.75f);
    }
}

// Frames come out in the order they went in, across the ring's end: a counting pattern in the
// left channel, pushed in packets of 801 and mixed in periods of 512 for two seconds.
TEST_F(AudioMixer, FramesComeOutInOrderAcrossTheRingsEnd) {
    ASSERT_TRUE(output_->play(stereo_, false));
    int next = 0;
    int expected = 0;
    std::vector<std::int16_t> packet(801 * 2);
    for (int period = 0; period < 2 * kRate / 512; ++period) {
        if (output_->bufferedBytes(stereo_) < 4 * 4000) {
            for (int f = 0; f < 801; ++f) {
                packet[2 * f] = static_cast<std::int16_t>(next++ % 30000 + 1);
                packet[2 * f + 1] = 0;
            }
            ASSERT_GE(output_->push(stereo_, packet.data(), 801 * 4), 0);
        }
        const std::vector<float> out = mixed(*output_, 512);
        for (int f = 0; f < 512; ++f) {
            ASSERT_EQ(out[f * 6], static_cast<float>(expected % 30000 + 1) / 32768.0f)
                << "frame " << expected;
            ++expected;
        }
    }
    EXPECT_GT(expected, kRate) << "the ring went round";
}

// --- The level reading -----------------------------------------------------------------------

// A device on a fake clock: each mix() stands for the device taking one period at the clock's
// time, which it plays during the next period, and the level in between is read at chosen
// instants.
class LevelOnAFakeClock : public ::testing::Test {
protected:
    static constexpr int kPeriod = 256;

    void SetUp() override {
        output_.emplace(SdlAudioOutput::Options{2, false, [this] { return now_; }});
        ASSERT_TRUE(output_->initialize(kRate));
        stereo_ = output_->createStream(kRate, 2, SampleType::int16);
        ASSERT_TRUE(output_->play(stereo_, false));
    }
    // The first instant at which `frames` frames of time have passed since `from`.
    static std::chrono::steady_clock::time_point after(std::chrono::steady_clock::time_point from,
                                                       std::int64_t frames) {
        return from + std::chrono::nanoseconds((frames * 1000000000 + kRate - 1) / kRate);
    }
    void mixAt(std::chrono::steady_clock::time_point when, int frames = kPeriod) {
        now_ = when;
        mixed(*output_, frames);
    }
    std::int64_t levelAt(std::chrono::steady_clock::time_point when) {
        now_ = when;
        return output_->bufferedBytes(stereo_);
    }

    std::chrono::steady_clock::time_point now_ =
        std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    std::optional<SdlAudioOutput> output_;
    StreamHandle stereo_ = 0;
};

TEST_F(LevelOnAFakeClock, ReadingsMoveSmoothlyBetweenPeriodsAndMatchWhatWasPlayedAtEachEnd) {
    constexpr std::int64_t kQueued = 4800;
    ASSERT_EQ(pushBytes(*output_, stereo_, framesOf(kStereo, kQueued, {0.5f})), kQueued * 4);
    const auto start = now_;
    mixAt(start);
    // The first period's frames lie in the device until the next period begins.
    EXPECT_EQ(levelAt(after(start, kPeriod / 2)), kQueued * 4);
    for (int k = 1; k < 6; ++k) {
        SCOPED_TRACE("period " + std::to_string(k));
        const auto periodStart = after(start, std::int64_t{k} * kPeriod);
        mixAt(periodStart);
        // Every frame's time: the reading falls by one frame per frame of time, from what was
        // queued when the period began to what the device had played at its end, which is
        // what the mixer had consumed when it began.
        for (int f = 0; f <= kPeriod; ++f) {
            ASSERT_EQ(levelAt(after(periodStart, f)),
                      (kQueued - std::int64_t{k - 1} * kPeriod - f) * 4)
                << "frame " << f;
        }
        // A device that is late for its next period has played no more than it was given.
        EXPECT_EQ(levelAt(after(periodStart, 3 * kPeriod)), (kQueued - k * kPeriod) * 4);
        EXPECT_GE(levelAt(after(periodStart, 3 * kPeriod)), (kQueued - (k + 1) * kPeriod) * 4)
            << "never ahead of what the mixer consumed";
    }
}

TEST_F(LevelOnAFakeClock, APushCountsAtOnceAndTheReadingNeverGoesBelowEmpty) {
    pushBytes(*output_, stereo_, framesOf(kStereo, 100, {0.5f}));
    const auto start = now_;
    mixAt(start); // takes the 100 frames there are
    const auto second = after(start, kPeriod);
    mixAt(second); // takes none; the 100 frames play
    EXPECT_EQ(levelAt(after(second, 0)), 400);
    EXPECT_EQ(levelAt(after(second, 64)), 36 * 4);
    EXPECT_EQ(levelAt(after(second, 128)), 0) << "the device ran dry after 100 frames";
    EXPECT_EQ(pushBytes(*output_, stereo_, framesOf(kStereo, 801, {0.5f})), 801 * 4);
    EXPECT_EQ(levelAt(after(second, 200)), 801 * 4) << "not taken before the next period";
    const auto third = after(second, kPeriod);
    mixAt(third);
    EXPECT_EQ(levelAt(after(third, 10)), 801 * 4) << "in the device's buffer";
    const auto fourth = after(third, kPeriod);
    mixAt(fourth);
    EXPECT_EQ(levelAt(after(fourth, 10)), (801 - 10) * 4);
    // Without a clock, an output that opens no device counts a mixed period as played at once.
    SdlAudioOutput untimed(SdlAudioOutput::Options{2, false});
    ASSERT_TRUE(untimed.initialize(kRate));
    const StreamHandle s = untimed.createStream(kRate, 2, SampleType::int16);
    ASSERT_TRUE(untimed.play(s, false));
    pushBytes(untimed, s, framesOf(kStereo, 801, {0.5f}));
    mixed(untimed, kPeriod);
    EXPECT_EQ(untimed.bufferedBytes(s), (801 - kPeriod) * 4);
}

// --- Play and restart -------------------------------------------------------------------------

TEST_F(AudioMixer, AStreamPlaysOnlyOnceStarted) {
    pushBytes(*output_, stereo_, framesOf(kStereo, 480, {0.5f, 0.5f}));
    std::vector<float> out = mixed(*output_, 480);
    EXPECT_EQ(out, std::vector<float>(out.size(), 0.0f)) << "not started: silent";
    EXPECT_EQ(output_->bufferedBytes(stereo_), 480 * 4) << "not started: not consumed";

    ASSERT_TRUE(output_->play(stereo_, false));
    out = mixed(*output_, 480);
    EXPECT_EQ(out[0], 0.5f);
    EXPECT_EQ(out[479 * 6 + 1], 0.5f);
    EXPECT_EQ(output_->bufferedBytes(stereo_), 0);
}

TEST_F(AudioMixer, PlayWithoutRestartKeepsTheQueue) {
    ASSERT_TRUE(output_->play(stereo_, false));
    pushBytes(*output_, stereo_, framesOf(kStereo, 480, {0.5f}));
    ASSERT_TRUE(output_->play(stereo_, false));
    EXPECT_EQ(output_->bufferedBytes(stereo_), 480 * 4);
    EXPECT_EQ(mixed(*output_, 1)[0], 0.5f);
}

TEST_F(AudioMixer, RestartEmptiesTheQueueAndPlaysOnlyWhatFollows) {
    for (bool playingBefore : {false, true}) {
        SCOPED_TRACE(playingBefore ? "playing before" : "not playing before");
        build();
        if (playingBefore) {
            ASSERT_TRUE(output_->play(stereo_, false));
        }
        pushBytes(*output_, stereo_, framesOf(kStereo, 480, {0.5f, 0.5f}));
        ASSERT_TRUE(output_->play(stereo_, true));
        EXPECT_EQ(output_->bufferedBytes(stereo_), 0);
        EXPECT_EQ(pushBytes(*output_, stereo_, framesOf(kStereo, 300, {0.25f, 0.25f})), 300 * 4);
        const std::vector<float> out = mixed(*output_, 480);
        for (int f = 0; f < 480; ++f) {
            ASSERT_EQ(out[f * 6], f < 300 ? 0.25f : 0.0f) << "frame " << f;
        }
        EXPECT_EQ(output_->bufferedBytes(stereo_), 0);
    }
}

TEST_F(AudioMixer, RestartOfAFullQueueDiscardsNothingOfWhatFollows) {
    constexpr int kBound = kRate * SdlAudioOutput::kQueueBoundMs / 1000;
    ASSERT_EQ(pushBytes(*output_, stereo_, framesOf(kStereo, kBound, {0.5f})), kBound * 4);
    ASSERT_TRUE(output_->play(stereo_, true));
    EXPECT_EQ(pushBytes(*output_, stereo_, framesOf(kStereo, kBound, {0.25f})), kBound * 4);
    EXPECT_EQ(output_->discardedBytes(stereo_), 0u) << "a restart is not an overflow";
    EXPECT_EQ(mixed(*output_, 1)[0], 0.25f);
}

TEST_F(AudioMixer, ARunDryStreamIsSilentAndResumesWhenDataComes) {
    ASSERT_TRUE(output_->play(stereo_, false));
    pushBytes(*output_, stereo_, framesOf(kStereo, 100, {0.5f}));
    std::vector<float> out = mixed(*output_, 480);
    EXPECT_EQ(out[99 * 6], 0.5f);
    EXPECT_EQ(out[100 * 6], 0.0f);
    EXPECT_EQ(out[479 * 6], 0.0f);
    out = mixed(*output_, 480);
    EXPECT_EQ(out, std::vector<float>(out.size(), 0.0f));

    pushBytes(*output_, stereo_, framesOf(kStereo, 100, {0.25f}));
    out = mixed(*output_, 480);
    EXPECT_EQ(out[0], 0.25f) << "resumes at the first frame of the next mix";
    EXPECT_EQ(out[99 * 6], 0.25f);
    EXPECT_EQ(out[100 * 6], 0.0f);
}

// --- Routing, volume, mixing ------------------------------------------------------------------

struct RouteCase {
    int deviceChannels;
    Format format;
    int streamChannel;
    std::vector<float> expected; // per device channel, for a level of 1 in the stream channel
};

TEST(AudioOutputRouting, EachStreamChannelReachesItsSpeakers) {
    // The folds of the standard downmix (see the fold table below), normalised: a channel
    // folded in at -3 dB beside a channel at 0 dB weighs 1/sqrt(2) against 1, and the weights
    // of each speaker then sum to 1.
    const float a = kFold;
    const float two = 1.0f / (1.0f + a);       // front and one folded channel
    const float three = 1.0f / (1.0f + 2 * a); // front, centre and rear
    const RouteCase cases[] = {
        // 5.1 device: one to one in the stream's channel order.
        {6, kStereo, 0, {1, 0, 0, 0, 0, 0}},
        {6, kStereo, 1, {0, 1, 0, 0, 0, 0}},
        {6, kQuad, 0, {1, 0, 0, 0, 0, 0}},
        {6, kQuad, 2, {0, 0, 0, 0, 1, 0}},
        {6, kQuad, 3, {0, 0, 0, 0, 0, 1}},
        {6, kSurround, 1, {0, 1, 0, 0, 0, 0}},
        {6, kSurround, 2, {0, 0, 1, 0, 0, 0}},
        {6, kSurround, 3, {0, 0, 0, 1, 0, 0}},
        {6, kSurround, 4, {0, 0, 0, 0, 1, 0}},
        {6, kSurround, 5, {0, 0, 0, 0, 0, 1}},
        // Stereo device: rears and centre folded in, LFE left out.
        {2, kStereo, 0, {1, 0}},
        {2, kStereo, 1, {0, 1}},
        {2, kQuad, 0, {two, 0}},
        {2, kQuad, 2, {a * two, 0}},
        {2, kQuad, 3, {0, a * two}},
        {2, kSurround, 0, {three, 0}},
        {2, kSurround, 2, {a * three, a * three}},
        {2, kSurround, 3, {0, 0}},
        {2, kSurround, 4, {a * three, 0}},
        {2, kSurround, 5, {0, a * three}},
        // 2.1 device: the same, with the LFE on its own speaker.
        {3, kSurround, 3, {0, 0, 1}},
        {3, kSurround, 4, {a * three, 0, 0}},
        // Quad device: centre into the front pair, rears kept, LFE left out.
        {4, kStereo, 1, {0, 1, 0, 0}},
        {4, kQuad, 2, {0, 0, 1, 0}},
        {4, kSurround, 0, {two, 0, 0, 0}},
        {4, kSurround, 2, {a * two, a * two, 0, 0}},
        {4, kSurround, 3, {0, 0, 0, 0}},
        {4, kSurround, 5, {0, 0, 0, 1}},
        // 4.1 device: the same, with the LFE on its own speaker.
        {5, kSurround, 3, {0, 0, 1, 0, 0}},
        {5, kSurround, 4, {0, 0, 0, 1, 0}},
        // Mono: half of each side of the stereo fold.
        {1, kStereo, 0, {0.5f}},
        {1, kQuad, 2, {0.5f * a * two}},
        {1, kSurround, 2, {a * three}},
        {1, kSurround, 4, {0.5f * a * three}},
        // 6.1: the rear pair on the side pair, the back centre silent.
        {7, kSurround, 4, {0, 0, 0, 0, 0, 1, 0}},
        {7, kQuad, 3, {0, 0, 0, 0, 0, 0, 1}},
        // 7.1: the 5.1 channels in place, the side pair silent.
        {8, kSurround, 4, {0, 0, 0, 0, 1, 0, 0, 0}},
        {8, kSurround, 5, {0, 0, 0, 0, 0, 1, 0, 0}},
    };
    for (const RouteCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.deviceChannels) + " speakers, " + formatName(c.format) +
                     " channel " + std::to_string(c.streamChannel));
        SdlAudioOutput output(SdlAudioOutput::Options{c.deviceChannels, false});
        ASSERT_TRUE(output.initialize(kRate));
        const StreamHandle s = output.createStream(kRate, c.format.channels, c.format.type);
        ASSERT_TRUE(output.play(s, true));
        std::vector<float> levels(c.format.channels, 0.0f);
        levels[c.streamChannel] = 0.5f;
        pushBytes(output, s, framesOf(c.format, 4, levels));
        const std::vector<float> out = mixed(output, 4);
        ASSERT_EQ(output.mixChannels(), c.deviceChannels);
        for (int f = 0; f < 4; ++f) {
            for (int d = 0; d < c.deviceChannels; ++d) {
                EXPECT_NEAR(out[f * c.deviceChannels + d], 0.5f * c.expected[d], 1e-6f)
                    << "frame " << f << ", speaker " << d;
            }
        }
    }
}

// Every source the renderer sends, onto two, four and six speakers: the level of a tone in the
// source's front left against the same tone through the stereo stream, on the front left
// speaker, and the largest output of any speaker when every channel of the source is at full
// scale. No fold amplifies: that largest output never passes full scale, so the clipping at the
// end of the mix never has to act.
TEST(AudioOutputFolds, NoFoldAmplifiesAndExpandedStereoKeepsTheStereoLevel) {
    struct Source {
        const char* name;
        Format format;
        std::vector<float> tone; // per channel: 1 where the tone is
    };
    const Source sources[] = {
        {"stereo", kStereo, {1, 0}},
        {"expanded stereo", kQuad, {1, 0, 1, 0}},
        {"four channels", kQuad, {1, 0, 0, 0}},
        {"5.1", kSurround, {1, 0, 0, 0, 0, 0}},
    };
    struct Expected {
        const char* source;
        int speakers;
        double levelDb; // against the stereo stream
    };
    // -4.65 dB is 1 / (1 + 1/sqrt(2)), -7.66 dB is 1 / (1 + 2/sqrt(2)).
    const Expected table[] = {
        {"stereo", 2, 0.0},          {"stereo", 4, 0.0},          {"stereo", 6, 0.0},
        {"expanded stereo", 2, 0.0}, {"expanded stereo", 4, 0.0}, {"expanded stereo", 6, 0.0},
        {"four channels", 2, -4.65}, {"four channels", 4, 0.0},   {"four channels", 6, 0.0},
        {"5.1", 2, -7.66},           {"5.1", 4, -4.65},           {"5.1", 6, 0.0},
    };
    // What comes out of each speaker for `levels` of the source (a steady value per channel).
    const auto play = [](const Source& source, int speakers, const std::vector<float>& levels) {
        SdlAudioOutput output(SdlAudioOutput::Options{speakers, false});
        EXPECT_TRUE(output.initialize(kRate));
        const StreamHandle s =
            output.createStream(kRate, source.format.channels, source.format.type);
        EXPECT_TRUE(output.play(s, true));
        pushBytes(output, s, framesOf(source.format, 4, levels));
        const std::vector<float> out = mixed(output, 4);
        return std::vector<float>(out.begin() + 3 * speakers, out.end()); // the last frame
    };
    // A quarter of full scale, so that no amplification is hidden by the clipping.
    constexpr float kProbe = 0.25f;
    std::printf("source           speakers  level vs stereo  largest output at full scale\n");
    for (const Expected& e : table) {
        const Source& source =
            *std::find_if(std::begin(sources), std::end(sources),
                          [&](const Source& s) { return s.name == std::string(e.source); });
        SCOPED_TRACE(std::string(e.source) + " on " + std::to_string(e.speakers) + " speakers");
        std::vector<float> toneLevels;
        for (float t : source.tone) {
            toneLevels.push_back(t * kProbe);
        }
        const float reference = play(sources[0], e.speakers, {kProbe, 0})[0];
        const float heard = play(source, e.speakers, toneLevels)[0];
        const double levelDb = 20 * std::log10(static_cast<double>(heard) / reference);
        const std::vector<float> full =
            play(source, e.speakers, std::vector<float>(source.format.channels, kProbe));
        const double largest =
            static_cast<double>(*std::max_element(full.begin(), full.end())) / kProbe;
        std::printf("%-16s %8d  %+12.2f dB  %.3f\n", e.source, e.speakers, levelDb, largest);
        EXPECT_NEAR(levelDb, e.levelDb, 0.1);
        EXPECT_LE(largest, 1.0 + 1e-6);
    }
}

TEST_F(AudioMixer, VolumeIsALinearGainClampedToItsRange) {
    const struct {
        int volume;
        float gain;
    } cases[] = {{10000, 1.0f}, {7500, 0.75f}, {5000, 0.5f}, {1, 0.0001f},
                 {0, 0.0f},     {-5, 0.0f},    {20000, 1.0f}};
    ASSERT_TRUE(output_->play(surround_, false));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.volume);
        output_->setStreamVolume(c.volume);
        pushBytes(*output_, surround_, framesOf(kSurround, 2, {0.5f, -0.5f, 0.25f, 0.125f, 1.0f}));
        const std::vector<float> out = mixed(*output_, 2);
        const float expected[] = {0.5f, -0.5f, 0.25f, 0.125f, 1.0f, 0.0f};
        for (int d = 0; d < 6; ++d) {
            EXPECT_NEAR(out[6 + d], expected[d] * c.gain, 1e-7f) << "speaker " << d;
        }
    }
}

TEST_F(AudioMixer, StreamsSumAndTheSumIsClipped) {
    for (StreamHandle s : {stereo_, quad_, surround_}) {
        ASSERT_TRUE(output_->play(s, false));
    }
    // Front left gets 0.25 + 0.125 + 0.0625; the rear pair gets 0.5 from the four-channel
    // stream and 0.75 / -0.75 from the surround stream, past full scale.
    pushBytes(*output_, stereo_, framesOf(kStereo, 8, {0.25f, -0.25f}));
    pushBytes(*output_, quad_, framesOf(kQuad, 8, {0.125f, 0.0f, 0.5f, -0.5f}));
    pushBytes(*output_, surround_,
              framesOf(kSurround, 8, {0.0625f, 0.0f, 0.5f, 0.0f, 0.75f, -0.75f}));
    for (const auto& [volume, gain] : {std::pair{10000, 1.0f}, std::pair{5000, 0.5f}}) {
        SCOPED_TRACE(volume);
        output_->setStreamVolume(volume);
        const std::vector<float> out = mixed(*output_, 4);
        const float expected[] = {0.4375f * gain,
                                  -0.25f * gain,
                                  0.5f * gain,
                                  0.0f,
                                  std::min(1.25f * gain, 1.0f),
                                  std::max(-1.25f * gain, -1.0f)};
        for (int f = 0; f < 4; ++f) {
            for (int d = 0; d < 6; ++d) {
                EXPECT_NEAR(out[f * 6 + d], expected[d], 1e-6f)
                    << "frame " << f << " speaker " << d;
            }
        }
    }
}

// --- The SDL device, on SDL's dummy driver ----------------------------------------------------

using lumo::test::ScopedEnv;

// Waits (up to a generous bound) until the device has consumed the stream's queue.
bool drains(SdlAudioOutput& output, StreamHandle stream) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (output.bufferedBytes(stream) > 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(AudioDevice, TheDeviceOpensInFiveOneAndConsumesThePlayingStreams) {
    ScopedEnv driver("SDL_AUDIODRIVER", "dummy");
    SdlAudioOutput output;
    CaptureStdout();
    const bool opened = output.initialize(kRate);
    const std::string log = GetCapturedStdout();
    ASSERT_TRUE(opened);
    EXPECT_EQ(log, "");
    EXPECT_FALSE(output.usingFallback());
    EXPECT_EQ(output.mixChannels(), 6);
    EXPECT_EQ(output.devicesOpened(), 1);
    EXPECT_STREQ(SDL_GetCurrentAudioDriver(), "dummy");

    const StreamHandle s = output.createStream(kRate, 2, SampleType::int16);
    const StreamHandle idle = output.createStream(kRate, 4, SampleType::int16);
    ASSERT_NE(s, 0u);
    ASSERT_TRUE(output.play(s, true));
    ASSERT_EQ(pushBytes(output, s, framesOf(kStereo, 4800, {0.5f})), 4800 * 4);
    ASSERT_EQ(pushBytes(output, idle, framesOf(kQuad, 480, {0.5f})), 480 * 8);
    EXPECT_TRUE(drains(output, s));
    EXPECT_EQ(output.bufferedBytes(idle), 480 * 8) << "a stream not started is not consumed";

    output.release();
    EXPECT_EQ(SDL_WasInit(SDL_INIT_AUDIO), 0u) << "release shuts SDL's audio down";
    output.release();
}

TEST(AudioDevice, WithoutAUsableDeviceTheDummyOutputStandsInAfterOneWarning) {
    ScopedEnv driver("SDL_AUDIODRIVER", "no-such-driver");
    SdlAudioOutput output;
    CaptureStdout();
    const bool opened = output.initialize(kRate);
    const std::string log = GetCapturedStdout();
    ASSERT_TRUE(opened);
    EXPECT_TRUE(output.usingFallback());
    EXPECT_EQ(log.rfind("Warning: No sound device could be opened (", 0), 0u) << log;
    EXPECT_NE(log.find("sound goes to a silent output\n"), std::string::npos) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;

    const StreamHandle s = output.createStream(kRate, 6, SampleType::float32);
    ASSERT_TRUE(output.play(s, true));
    ASSERT_GT(pushBytes(output, s, framesOf(kSurround, 2400, {0.5f})), 0);
    EXPECT_TRUE(drains(output, s)) << "the stand-in consumes like a device";
    output.release();

    // The stand-in is not forced on the next initialisation: it uses the driver asked for.
    test::ScratchDir scratch;
    ScopedEnv disk("SDL_AUDIODRIVER", "disk");
    ScopedEnv file("SDL_DISKAUDIOFILE", "output.raw");
    ASSERT_TRUE(output.initialize(kRate));
    EXPECT_FALSE(output.usingFallback());
    EXPECT_STREQ(SDL_GetCurrentAudioDriver(), "disk");
    output.release();
}

} // namespace
} // namespace lumo::audio_out
