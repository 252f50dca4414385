// The renderer where three threads meet: packets arrive on one thread, the controls (volume,
// mute, the switches, the gain) and the drawing of the statistics text come from another, and
// the output consumes on a third: an in-process output drained by a thread of the test, the
// sound output's mixer called by a thread of the test, or the sound output on SDL's dummy
// device, whose own callback thread consumes.
#include "audio/AudioRenderer.h"
#include "capture/DeckLinkCapture.h"
#include "fixtures/CaptureFixtures.h"
#include "platform/audio_out/AudioOutput.h"
#include "platform/audio_out/SdlAudioOutput.h"
#include "platform/decklink/testsignal/TestSignalDevice.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace lumo {
namespace {

using audio_out::SampleType;
using audio_out::StreamHandle;

constexpr std::int16_t kSignal = 100;

// An output whose every call takes one lock. It checks each push as it arrives: whole sample
// frames, and one packet's samples all boosted by one and the same factor.
class LockedOutput final : public audio_out::AudioOutput {
public:
    bool initialize(int) override { return true; }
    StreamHandle createStream(int, int channels, SampleType type) override {
        std::lock_guard lock(mutex);
        const StreamHandle handle = static_cast<StreamHandle>(streams.size()) + 1;
        streams[handle].bytesPerFrame = channels * (type == SampleType::int16 ? 2 : 4);
        return handle;
    }
    bool play(StreamHandle, bool) override { return true; }
    std::int64_t bufferedBytes(StreamHandle stream) override {
        std::lock_guard lock(mutex);
        return streams.at(stream).level;
    }
    std::int64_t push(StreamHandle stream, const void* data, std::uint32_t length) override {
        std::lock_guard lock(mutex);
        Stream& s = streams.at(stream);
        if (length % s.bytesPerFrame != 0) {
            ++partialFrames;
        }
        std::vector<std::int16_t> samples(length / 2);
        std::memcpy(samples.data(), data, samples.size() * 2);
        for (std::int16_t sample : samples) {
            if (sample != samples.front()) {
                ++mixedPushes;
                break;
            }
        }
        if (!samples.empty()) {
            if (samples.front() == 2 * kSignal) {
                ++boostedPushes;
            } else if (samples.front() != 0 && samples.front() != kSignal) {
                ++unexpectedValues;
            }
            if (samples.front() != 0) {
                ++s.packetPushes;
            }
        }
        s.level += length;
        return s.level;
    }
    int lastError() const override { return 0; }
    void setStreamVolume(int volume) override {
        std::lock_guard lock(mutex);
        streamVolume = volume;
    }
    void release() override {}

    // Consumer thread: takes `frames` frames from every stream.
    void consume(std::int64_t frames) {
        std::lock_guard lock(mutex);
        for (auto& [handle, s] : streams) {
            s.level = std::max<std::int64_t>(0, s.level - frames * s.bytesPerFrame);
        }
    }

    struct Stream {
        std::int64_t bytesPerFrame = 0;
        std::int64_t level = 0;
        int packetPushes = 0;
    };
    std::mutex mutex;
    std::map<StreamHandle, Stream> streams; // guarded by mutex
    int streamVolume = -1;                  // guarded by mutex
    int partialFrames = 0;                  // guarded by mutex
    int mixedPushes = 0;                    // guarded by mutex
    int unexpectedValues = 0;               // guarded by mutex
    int boostedPushes = 0;                  // guarded by mutex
};

enum class Consumer { lockedFake, mixerThread, sdlDummyDevice };

TEST(AudioRendererThreads, PacketsControlsAndConsumptionOnThreeThreads) {
    // The sound output opens SDL's dummy device when no driver is chosen for the test.
    ::setenv("SDL_AUDIODRIVER", "dummy", 0);
    for (Consumer consumer :
         {Consumer::lockedFake, Consumer::mixerThread, Consumer::sdlDummyDevice}) {
        SCOPED_TRACE(static_cast<int>(consumer));
        decklink::DeviceOptions options;
        options.manualDelivery = true;
        test::InstalledDriver driver(test::oneDevice(options));

        std::unique_ptr<LockedOutput> fake;
        std::unique_ptr<audio_out::SdlAudioOutput> sdl;
        audio_out::AudioOutput* output = nullptr;
        if (consumer == Consumer::lockedFake) {
            fake = std::make_unique<LockedOutput>();
            output = fake.get();
        } else {
            audio_out::SdlAudioOutput::Options sdlOptions;
            sdlOptions.openDevice = consumer == Consumer::sdlDummyDevice;
            sdlOptions.channels = 2;
            sdl = std::make_unique<audio_out::SdlAudioOutput>(sdlOptions);
            output = sdl.get();
        }
        {
            DeckLinkCapture capture(decklink::bmdModeHD720p5994, false);
            AudioRenderer renderer(&capture, *output);
            std::atomic<bool> packetsDone{false};
            // Frames delivered and consumed so far. The test's own consumers follow the packets
            // closely, as a device does, and the packets wait for them, so that neither side
            // runs away from the other. The dummy device consumes in real time, so packets then
            // come at their real rate.
            std::atomic<std::int64_t> framesDelivered{0};
            std::atomic<std::int64_t> framesConsumed{0};
            const bool realTime = consumer == Consumer::sdlDummyDevice;
            const int packetCount = realTime ? 150 : 600;

            // Written by the control thread; the packets go on until two whole rounds were made
            // under them, however late the control thread gets to run.
            std::atomic<int> rounds{0};
            int mixedOutOfRange = 0; // written by the consumer thread
            std::fflush(stdout);
            ::testing::internal::CaptureStdout(); // the log lines of the run; checks come after
            std::thread packets([&] {
                std::vector<std::int16_t> samples(801 * 2);
                const auto start = std::chrono::steady_clock::now();
                for (int i = 0; i < packetCount || rounds.load() < 2; ++i) {
                    const std::int32_t frames = i % 5 == 4 ? 800 : 801;
                    std::fill(samples.begin(), samples.end(), kSignal);
                    renderer.onAudio(frames, samples.data());
                    const std::int64_t delivered = framesDelivered.load() + frames;
                    framesDelivered.store(delivered);
                    if (realTime) {
                        std::this_thread::sleep_until(
                            start + std::chrono::microseconds(delivered * 1000000 / 48000));
                    } else {
                        while (delivered - framesConsumed.load() > 1200) {
                            std::this_thread::yield();
                        }
                    }
                }
                packetsDone.store(true);
            });
            std::thread controls([&] {
                // Lets at least one whole packet through under the settings just made, so that
                // packets meet both sets of settings; the packets never wait for this thread.
                auto letAPacketThrough = [&] {
                    const std::int64_t from = framesDelivered.load();
                    while (framesDelivered.load() - from < 2 * 801 && !packetsDone.load()) {
                        std::this_thread::yield();
                    }
                };
                while (!packetsDone.load()) {
                    renderer.toggleExpandStereo();
                    renderer.adjustVolume(0.25);
                    renderer.toggleDTSDecoding();
                    renderer.toggleSound();
                    renderer.boostAudioLevels(1);
                    renderer.toggleDDDecoding();
                    (void)renderer.statisticsText()->text(); // as the console draws it
                    letAPacketThrough();
                    renderer.toggleDDDecoding();
                    renderer.boostAudioLevels(-1);
                    renderer.toggleSound();
                    renderer.toggleDTSDecoding();
                    renderer.adjustVolume(-0.25);
                    renderer.toggleExpandStereo();
                    (void)renderer.statisticsText()->text();
                    letAPacketThrough();
                    ++rounds;
                }
            });
            std::thread consumption;
            if (!realTime) {
                consumption = std::thread([&] {
                    constexpr int kPeriod = 267;
                    std::vector<float> mixed(kPeriod * 2);
                    while (!packetsDone.load()) {
                        if (framesConsumed.load() >= framesDelivered.load()) {
                            std::this_thread::yield();
                            continue;
                        }
                        if (fake) {
                            fake->consume(kPeriod);
                        } else {
                            sdl->mix(mixed.data(), kPeriod);
                            for (float v : mixed) {
                                mixedOutOfRange += (v < -1.0f || v > 1.0f) ? 1 : 0;
                            }
                        }
                        framesConsumed.fetch_add(kPeriod);
                    }
                });
            }
            packets.join();
            controls.join();
            if (consumption.joinable()) {
                consumption.join();
            }
            std::fflush(stdout);
            ::testing::internal::GetCapturedStdout();

            EXPECT_GT(rounds, 0);
            EXPECT_EQ(mixedOutOfRange, 0);

            // Every round put each setting back.
            EXPECT_FALSE(renderer.expandingStereo());
            EXPECT_FALSE(renderer.decodingDTS());
            EXPECT_FALSE(renderer.decodingDD());
            EXPECT_FALSE(renderer.isMuted());
            EXPECT_EQ(renderer.currentBoostFactor(), 1);
            EXPECT_EQ(renderer.currentVolume(), 0.75f);
            EXPECT_THAT(renderer.statisticsText()->text(),
                        ::testing::MatchesRegex(
                            "Audio data buffered: +[0-9]+ Byte \nAudio buffer time: +[0-9]+ ms\n"
                            "Sound behind picture: +[0-9]+\\.[0-9] ms"));
            if (realTime) {
                EXPECT_EQ(sdl->devicesOpened(), 1); // consumed by the device's own thread
            }
            if (fake) {
                std::lock_guard lock(fake->mutex);
                EXPECT_EQ(fake->partialFrames, 0);
                EXPECT_EQ(fake->mixedPushes, 0) << "a packet saw two settings";
                EXPECT_EQ(fake->unexpectedValues, 0);
                EXPECT_EQ(fake->streamVolume, 7500);
                // The settings really changed under the packets: both streams and both
                // factors were seen.
                EXPECT_GT(fake->streams.at(renderer.basicStream()).packetPushes, 0);
                EXPECT_GT(fake->streams.at(renderer.expandedStream()).packetPushes, 0);
                EXPECT_GT(fake->boostedPushes, 0);
            }
        }
    }
}

} // namespace
} // namespace lumo
