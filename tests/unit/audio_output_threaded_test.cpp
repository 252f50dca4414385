// The sound output's three threads meeting: packets pushed on one thread, the volume set on
// another, the mixer consuming on a third. Every stream carries a counting pattern with a marker
// channel beside it; the ratio of the two survives any volume, so what comes out can be read
// back frame by frame and checked for loss and order.
#include "fixtures/ScopedEnv.h"
#include "fixtures/ScratchDir.h"
#include "platform/audio_out/SdlAudioOutput.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <gmock/gmock.h>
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
constexpr int kPacketFrames = 801;
constexpr int kCycle = 16000; // counts run 1..kCycle and start again
constexpr float kMarker = 0.5f;

// Count n of a stream as a sample level: n / 32768, exact in both 16-bit and float.
float levelOf(int count) {
    return static_cast<float>(count % kCycle + 1) / 32768.0f;
}

// Reads the count back from a counted speaker and its marker speaker, whatever the gain.
int countOf(float counted, float marker) {
    return static_cast<int>(std::lround(counted / marker * kMarker * 32768.0f)) - 1;
}

using lumo::test::ScopedEnv;

// The log without the line that says the mixing thread could not have real-time priority,
// which depends on what the machine allows.
std::string withoutRealtimeRefusal(const std::string& log) {
    const std::string refusal = "Warning: The sound threads run without real-time priority";
    std::string out;
    std::size_t pos = 0;
    while (pos < log.size()) {
        std::size_t end = log.find('\n', pos);
        end = end == std::string::npos ? log.size() : end + 1;
        if (log.compare(pos, refusal.size(), refusal) != 0) {
            out.append(log, pos, end - pos);
        }
        pos = end;
    }
    return out;
}

// Follows one stream's counts through the output and notes the first fault.
class CountChecker {
public:
    // One mixed frame; a frame whose marker is silent is a gap (the stream ran dry).
    void take(float counted, float marker) {
        if (marker == 0.0f) {
            return;
        }
        const int count = countOf(counted, marker);
        if (count != next % kCycle && fault.empty()) {
            fault = "expected count " + std::to_string(next % kCycle) + " at frame " +
                    std::to_string(next) + ", got " + std::to_string(count);
        }
        ++next;
    }
    int next = 0;
    std::string fault;
};

struct CountedStream {
    int channels;
    SampleType type;
    int counted; // channel carrying the count; the next one carries the marker
    StreamHandle handle = 0;
    int pushed = 0;
    std::vector<std::uint8_t> packet = {};

    std::uint32_t frameBytes() const { return channels * (type == SampleType::int16 ? 2 : 4); }

    // Fills the packet with the next counts; every other channel is silent.
    void fill() {
        packet.assign(static_cast<std::size_t>(kPacketFrames) * frameBytes(), 0);
        for (int f = 0; f < kPacketFrames; ++f) {
            const float levels[2] = {levelOf(pushed + f), kMarker};
            for (int i = 0; i < 2; ++i) {
                std::uint8_t* p = packet.data() + f * frameBytes();
                if (type == SampleType::int16) {
                    const auto s = static_cast<std::int16_t>(levels[i] * 32768.0f);
                    std::memcpy(p + (counted + i) * 2, &s, 2);
                } else {
                    std::memcpy(p + (counted + i) * 4, &levels[i], 4);
                }
            }
        }
    }
};

// Pushes `frames` counted frames into each stream in packets, as the capture thread does, never
// more than about 50 ms ahead of the consumer. A refused push, or a consumer that stops for
// good, counts as a failure.
void produce(SdlAudioOutput& output, std::vector<CountedStream>& streams, int frames,
             std::atomic<int>& failures) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (bool more = true; more;) {
        more = false;
        for (CountedStream& s : streams) {
            if (s.pushed >= frames) {
                continue;
            }
            more = true;
            if (output.bufferedBytes(s.handle) > 2400 * static_cast<std::int64_t>(s.frameBytes())) {
                continue;
            }
            s.fill();
            if (output.push(s.handle, s.packet.data(),
                            static_cast<std::uint32_t>(s.packet.size())) < 0) {
                failures.fetch_add(1);
            }
            s.pushed += kPacketFrames;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            failures.fetch_add(1000);
            return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
}

void turnTheVolume(SdlAudioOutput& output, const std::atomic<bool>& stop) {
    int volume = 5000;
    while (!stop.load()) {
        output.setStreamVolume(volume);
        volume = volume == 10000 ? 5000 : volume + 500;
        std::this_thread::yield();
    }
}

bool drained(SdlAudioOutput& output, const std::vector<CountedStream>& streams) {
    for (const CountedStream& s : streams) {
        if (output.bufferedBytes(s.handle) != 0) {
            return false;
        }
    }
    return true;
}

std::vector<CountedStream> createStreams(SdlAudioOutput& output,
                                         std::vector<CountedStream> streams) {
    for (CountedStream& s : streams) {
        s.handle = output.createStream(kRate, s.channels, s.type);
        EXPECT_NE(s.handle, 0u);
        EXPECT_TRUE(output.play(s.handle, true));
    }
    return streams;
}

// The mixer run directly on a thread of its own, against all three streams at full speed.
TEST(AudioOutputThreads, ThreeStreamsArriveWholeAndInOrderWhileTheVolumeChanges) {
    SdlAudioOutput output(SdlAudioOutput::Options{6, false});
    ASSERT_TRUE(output.initialize(kRate));
    // Counts on disjoint speakers: stereo on the front pair, four channels on the rear pair,
    // 5.1 on centre and LFE.
    std::vector<CountedStream> streams = createStreams(
        output,
        {{2, SampleType::int16, 0}, {4, SampleType::int16, 2}, {6, SampleType::float32, 2}});
    const int speakerOf[] = {0, 4, 2};
    constexpr int kFrames = 100 * kPacketFrames;

    std::atomic<bool> produced{false};
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    CountChecker checkers[3];
    std::thread consumer([&] {
        std::vector<float> out(512 * 6);
        for (;;) {
            const bool last = produced.load() && drained(output, streams);
            output.mix(out.data(), 512);
            for (int f = 0; f < 512; ++f) {
                for (int i = 0; i < 3; ++i) {
                    checkers[i].take(out[f * 6 + speakerOf[i]], out[f * 6 + speakerOf[i] + 1]);
                }
            }
            if (last) {
                return;
            }
        }
    });
    std::thread volume([&] { turnTheVolume(output, stop); });
    produce(output, streams, kFrames, failures);
    produced.store(true);
    consumer.join();
    stop.store(true);
    volume.join();

    EXPECT_EQ(failures.load(), 0);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(streams[i].channels);
        EXPECT_EQ(checkers[i].fault, "");
        EXPECT_EQ(checkers[i].next, streams[i].pushed);
    }
}

// The SDL device's own thread consuming, recorded by the disk driver.
TEST(AudioOutputThreads, TheDevicePlaysEveryPushedFrameInOrderWhileTheVolumeChanges) {
    test::ScratchDir scratch;
    ScopedEnv driver("SDL_AUDIODRIVER", "disk");
    ScopedEnv file("SDL_DISKAUDIOFILE", "played.raw");
    SdlAudioOutput output;
    ASSERT_TRUE(output.initialize(kRate));
    ASSERT_EQ(output.mixChannels(), 6);
    std::vector<CountedStream> streams = createStreams(output, {{2, SampleType::int16, 0}});
    constexpr int kFrames = 30 * kPacketFrames; // 0.5 s

    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::thread volume([&] { turnTheVolume(output, stop); });
    std::thread producer([&] { produce(output, streams, kFrames, failures); });
    producer.join();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!drained(output, streams) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop.store(true);
    volume.join();
    output.release();

    const std::string bytes = test::slurp("played.raw");
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    CountChecker checker;
    for (std::size_t f = 0; f + 6 <= samples.size(); f += 6) {
        checker.take(samples[f], samples[f + 1]);
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(checker.fault, "");
    EXPECT_EQ(checker.next, streams[0].pushed);
}

// A device that goes away mid-run is replaced while packets keep coming; the capture side
// never sees a failure and the new device consumes where the old one stopped.
TEST(AudioOutputThreads, ALostDeviceIsReplacedWhilePacketsKeepComing) {
    ScopedEnv driver("SDL_AUDIODRIVER", "dummy");
    SdlAudioOutput output;
    ASSERT_TRUE(output.initialize(kRate));
    std::vector<CountedStream> streams = createStreams(
        output,
        {{2, SampleType::int16, 0}, {4, SampleType::int16, 2}, {6, SampleType::float32, 2}});
    std::atomic<int> failures{0};
    CaptureStdout();
    std::thread producer([&] { produce(output, streams, 40 * kPacketFrames, failures); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    output.simulateDeviceLoss();
    producer.join();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!drained(output, streams) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::string log = withoutRealtimeRefusal(GetCapturedStdout());
    EXPECT_TRUE(drained(output, streams)) << "the replacement consumes every stream";
    EXPECT_EQ(output.devicesOpened(), 2);
    EXPECT_EQ(log, "Warning: The sound device went away; reopening the default output\n"
                   "Sound output reopened with 6 channels\n");
    EXPECT_EQ(failures.load(), 0);
    output.release();
}

// While no device can be opened, the streams are consumed without sound and pushes go on as
// before; once a device opens again, it takes over.
TEST(AudioOutputThreads, WithoutAnyDeviceTheStreamsDrainUntilOneOpensAgain) {
    ScopedEnv driver("SDL_AUDIODRIVER", "dummy");
    SdlAudioOutput output;
    ASSERT_TRUE(output.initialize(kRate));
    std::vector<CountedStream> streams = createStreams(
        output,
        {{2, SampleType::int16, 0}, {4, SampleType::int16, 2}, {6, SampleType::float32, 2}});
    const auto waitFor = [](auto condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!condition() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return condition();
    };
    std::atomic<int> failures{0};
    CaptureStdout();
    output.simulateDeviceLoss(1000000); // no reopening works
    ASSERT_TRUE(waitFor([&] { return output.detached(); }));
    std::thread producer([&] { produce(output, streams, 20 * kPacketFrames, failures); });
    producer.join();
    EXPECT_TRUE(waitFor([&] { return drained(output, streams); }));
    EXPECT_TRUE(output.detached()) << "still without a device";
    EXPECT_EQ(output.devicesOpened(), 1);

    output.simulateDeviceLoss(0); // a device is there again
    EXPECT_TRUE(waitFor([&] { return !output.detached(); }));
    EXPECT_EQ(output.devicesOpened(), 2);
    std::thread more([&] { produce(output, streams, 30 * kPacketFrames, failures); });
    more.join();
    EXPECT_TRUE(waitFor([&] { return drained(output, streams); }));
    const std::string log = withoutRealtimeRefusal(GetCapturedStdout());
    EXPECT_EQ(log, "Warning: The sound device went away; reopening the default output\n"
                   "Sound output reopened with 6 channels\n");
    EXPECT_EQ(failures.load(), 0);
    output.release();
}

// A device that fails at once after every opening (the disk driver writing to a full disk) is
// opened at most once a second after the first reopening, and the trouble is said once, not
// at every attempt; meanwhile the streams are consumed without it. In 3.5 s: the first device,
// the reopening at once, and one a second after it (5 in all), where reopening at every look
// of the watchdog made 30. SDL's own lines on standard error come with each opening.
TEST(AudioOutputThreads, ADeviceThatFailsAtOnceIsReopenedOnceASecondAndSaidOnce) {
    ScopedEnv driver("SDL_AUDIODRIVER", "disk");
    ScopedEnv file("SDL_DISKAUDIOFILE", "/dev/full");
    SdlAudioOutput output;
    CaptureStdout();
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(output.initialize(kRate));
    const StreamHandle s = output.createStream(kRate, 2, SampleType::int16);
    const std::vector<std::int16_t> fifthOfASecond(9600 * 2, 1000);
    output.push(s, fifthOfASecond.data(), 9600 * 4);
    output.play(s, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    const int opened = output.devicesOpened();
    const std::int64_t left = output.bufferedBytes(s);
    output.release();
    const std::string errors = ::testing::internal::GetCapturedStderr();
    const std::string log = withoutRealtimeRefusal(GetCapturedStdout());
    EXPECT_GE(opened, 3) << "it goes on trying";
    EXPECT_LE(opened, 6);
    EXPECT_EQ(left, 0) << "the streams are consumed without a device";
    EXPECT_EQ(log, "Warning: The sound device went away; reopening the default output\n"
                   "Sound output reopened with 6 channels\n"
                   "Warning: The sound device fails as soon as it is opened; it is tried again "
                   "once a second\n");
    EXPECT_LE(errors.size(), 6 * 200u) << errors;
}

// A device that goes on reporting that it plays but calls for no data is taken for lost after
// half a second and the default output is opened anew. Packets keep coming at their real rate
// meanwhile, as from a capture card, and never see a failure: what piles up beyond the bound
// is discarded, oldest first, and said once a second at most (this producer, unlike the
// renderer, never trims, so its stream stays at the bound and may discard again later).
TEST(AudioOutputThreads, ADeviceThatPlaysButConsumesNothingIsReopened) {
    ScopedEnv driver("SDL_AUDIODRIVER", "dummy");
    SdlAudioOutput output;
    ASSERT_TRUE(output.initialize(kRate));
    std::vector<CountedStream> streams = createStreams(output, {{2, SampleType::int16, 0}});
    CountedStream& s = streams[0];
    int failures = 0;
    CaptureStdout();
    const auto start = std::chrono::steady_clock::now();
    for (int p = 0; p < 90; ++p) { // 1.5 s
        if (p == 6) {
            output.simulateStall();
        }
        s.fill();
        failures +=
            output.push(s.handle, s.packet.data(), static_cast<std::uint32_t>(s.packet.size())) < 0;
        s.pushed += kPacketFrames;
        std::this_thread::sleep_until(
            start +
            std::chrono::microseconds(std::int64_t{p + 1} * kPacketFrames * 1000000 / kRate));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!drained(output, streams) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The watchdog's next round says what was discarded.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string log = withoutRealtimeRefusal(GetCapturedStdout());
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(output.devicesOpened(), 2);
    EXPECT_TRUE(drained(output, streams)) << "the new device consumes";
    EXPECT_THAT(log, ::testing::MatchesRegex(
                         "Warning: The sound device stopped consuming; reopening the default "
                         "output\n"
                         "Sound output reopened with 6 channels\n"
                         "(Sound output discarded the oldest queued sound to hold at most 300 "
                         "ms \\(stream 1: [0-9]+\\.[0-9] ms\\)\n){1,2}"))
        << log;
    EXPECT_GT(output.discardedBytes(s.handle), 0u);
    output.release();
}

// While no device is open the watchdog consumes the streams by the output's clock: here a fake
// one, so that the amount can be held exactly whatever the machine's load.
TEST(AudioOutputThreads, WithoutADeviceTheStreamsAreConsumedAtTheRealRate) {
    ScopedEnv driver("SDL_AUDIODRIVER", "dummy");
    std::atomic<std::int64_t> fakeNs{3600'000'000'000};
    SdlAudioOutput output(SdlAudioOutput::Options{6, true, [&fakeNs] {
                                                      return std::chrono::steady_clock::time_point{
                                                          std::chrono::nanoseconds(fakeNs.load())};
                                                  }});
    ASSERT_TRUE(output.initialize(kRate));
    const StreamHandle s = output.createStream(kRate, 2, SampleType::int16);
    ASSERT_TRUE(output.play(s, true));
    CaptureStdout();
    output.simulateDeviceLoss(1000000);
    const auto waitUntil = [](auto condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!condition() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return condition();
    };
    ASSERT_TRUE(waitUntil([&] { return output.detached(); }));
    std::vector<std::int16_t> quarterSecond(12000 * 2, 1000);
    const std::int64_t queued = 12000 * 4;
    ASSERT_EQ(output.push(s, quarterSecond.data(), 12000 * 4), queued);
    for (const int milliseconds : {10, 100}) {
        SCOPED_TRACE(milliseconds);
        const std::int64_t before = output.bufferedBytes(s);
        fakeNs += std::int64_t{milliseconds} * 1'000'000;
        const std::int64_t expected = before - milliseconds * 48 * 4;
        EXPECT_TRUE(waitUntil([&] { return output.bufferedBytes(s) <= expected; }));
        // A few more rounds of the watchdog consume nothing more: the time has not moved.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(output.bufferedBytes(s), expected);
    }
    GetCapturedStdout();
    output.release();
}

// A producer that never waits keeps the stream at its bound while the mixer reads on another
// thread: every push succeeds, what comes out is in order and whole (never a frame the
// producer was overwriting), and what was played and what was discarded add up to what was
// pushed. A push made while the mixer is in the middle of a read keeps only what fits beside
// that read, so a flood may lose its newest packets to a mixer that was preempted mid-read;
// once the flood is over, the next packet is played whole and last. The counts ride on the 5.1
// float stream, exact up to 2^24 frames.
TEST(AudioOutputThreads, AProducerBeyondTheBoundDiscardsTheOldestWhileTheMixerReads) {
    SdlAudioOutput output(SdlAudioOutput::Options{6, false});
    ASSERT_TRUE(output.initialize(kRate));
    const StreamHandle s = output.createStream(kRate, 6, SampleType::float32);
    ASSERT_TRUE(output.play(s, true));
    constexpr int kPackets = 15000;
    constexpr float kUnit = 1.0f / 16777216.0f;
    const auto fill = [&](std::vector<float>& packet, int p) {
        for (int f = 0; f < kPacketFrames; ++f) {
            packet[f * 6] = static_cast<float>(p * kPacketFrames + f + 1) * kUnit;
            packet[f * 6 + 1] = kMarker;
        }
    };
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::thread producer([&] {
        std::vector<float> packet(static_cast<std::size_t>(kPacketFrames) * 6);
        for (int p = 0; p < kPackets; ++p) {
            fill(packet, p);
            if (output.push(s, packet.data(), kPacketFrames * 24) < 0) {
                failures.fetch_add(1);
            }
        }
        done.store(true);
    });
    std::int64_t played = 0;
    std::int64_t last = 0;
    std::string fault;
    std::vector<float> out(512 * 6);
    const auto mixUntilEmpty = [&](const std::function<bool()>& producing) {
        for (bool more = true; more;) {
            more = producing() || output.bufferedBytes(s) != 0;
            output.mix(out.data(), 512);
            for (int f = 0; f < 512; ++f) {
                const float marker = out[f * 6 + 1];
                if (marker == 0.0f) {
                    continue; // ran dry
                }
                const auto count = static_cast<std::int64_t>(out[f * 6] / kUnit);
                if (fault.empty() && (marker != kMarker || count <= last ||
                                      static_cast<float>(count) * kUnit != out[f * 6])) {
                    fault = "frame " + std::to_string(played) + ": count " + std::to_string(count) +
                            " after " + std::to_string(last) + ", marker " + std::to_string(marker);
                }
                last = count;
                ++played;
            }
        }
    };
    mixUntilEmpty([&] { return !done.load(); });
    producer.join();
    std::vector<float> packet(static_cast<std::size_t>(kPacketFrames) * 6);
    fill(packet, kPackets);
    EXPECT_GE(output.push(s, packet.data(), kPacketFrames * 24), 0);
    mixUntilEmpty([] { return false; });
    constexpr std::int64_t kPushed = std::int64_t{kPackets + 1} * kPacketFrames;
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(fault, "");
    EXPECT_EQ(last, kPushed) << "the packet after the flood played whole and last";
    EXPECT_GT(output.discardedBytes(s), 0u);
    EXPECT_EQ(played + static_cast<std::int64_t>(output.discardedBytes(s) / 24), kPushed);
}

} // namespace
} // namespace lumo::audio_out
