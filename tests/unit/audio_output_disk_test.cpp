// The real output through SDL's disk driver, which writes what the device plays to a file of
// raw interleaved samples in the device's format (here six channels of 32-bit float), in real
// time. Tones go in, and what comes out is measured per speaker with the Goertzel algorithm.
#include "fixtures/ScopedEnv.h"
#include "fixtures/ScratchDir.h"
#include "platform/audio_out/SdlAudioOutput.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace lumo::audio_out {
namespace {

constexpr int kRate = 48000;
constexpr int kSpeakers = 6;
constexpr int kFramesPushed = kRate / 4; // 0.25 s per stream, within its bound
// Measured 100 ms into the sound, over 100 ms: every test frequency (a multiple of 10 Hz)
// makes whole cycles in it.
constexpr int kWindowOffset = 4800;
constexpr int kWindow = 4800;
constexpr double kPi = 3.14159265358979323846;

struct Tone {
    double frequency = 0;
    double amplitude = 0; // of full scale; 0 is silence
};

// One stream's content: a tone per channel (missing channels are silent). Empty: not fed.
using StreamTones = std::vector<Tone>;

std::vector<std::uint8_t> render(const StreamTones& tones, int channels, bool floats) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(kFramesPushed) * channels *
                                    (floats ? 4 : 2));
    std::uint8_t* p = bytes.data();
    for (int n = 0; n < kFramesPushed; ++n) {
        for (int c = 0; c < channels; ++c) {
            const Tone tone = c < static_cast<int>(tones.size()) ? tones[c] : Tone{};
            const double v = tone.amplitude * std::sin(2 * kPi * tone.frequency * n / kRate);
            if (floats) {
                const auto s = static_cast<float>(v);
                std::memcpy(p, &s, 4);
                p += 4;
            } else {
                const auto s = static_cast<std::int16_t>(std::lround(v * 32767.0));
                std::memcpy(p, &s, 2);
                p += 2;
            }
        }
    }
    return bytes;
}

// Amplitude (of full scale) of `frequency` in one speaker over the window.
double amplitudeAt(const std::vector<float>& samples, std::size_t firstFrame, int speaker,
                   double frequency) {
    const double w = 2 * kPi * frequency / kRate;
    const double coefficient = 2 * std::cos(w);
    double s1 = 0;
    double s2 = 0;
    for (int n = 0; n < kWindow; ++n) {
        const double s0 = samples[(firstFrame + n) * kSpeakers + speaker] + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    return 2 * std::sqrt(std::max(power, 0.0)) / kWindow;
}

double decibels(double ratio) {
    return 20 * std::log10(ratio);
}

using lumo::test::ScopedEnv;

// The disk driver writing to a scratch directory of the test's own.
class DiskOutput : public ::testing::Test {
protected:
    // Opens the output, queues the tones on the streams, starts them, waits until the device
    // has consumed everything and closes it. Returns what the device played.
    std::vector<float> play(int volume, const StreamTones& stereo, const StreamTones& quad,
                            const StreamTones& surround) {
        SdlAudioOutput output;
        EXPECT_TRUE(output.initialize(kRate));
        EXPECT_EQ(output.mixChannels(), kSpeakers);
        output.setStreamVolume(volume);
        const struct {
            const StreamTones& tones;
            int channels;
            SampleType type;
        } feeds[] = {{stereo, 2, SampleType::int16},
                     {quad, 4, SampleType::int16},
                     {surround, 6, SampleType::float32}};
        std::vector<StreamHandle> fed;
        for (const auto& feed : feeds) {
            const StreamHandle s = output.createStream(kRate, feed.channels, feed.type);
            EXPECT_NE(s, 0u);
            if (!feed.tones.empty()) {
                const auto bytes =
                    render(feed.tones, feed.channels, feed.type == SampleType::float32);
                EXPECT_EQ(output.push(s, bytes.data(), static_cast<std::uint32_t>(bytes.size())),
                          static_cast<std::int64_t>(bytes.size()));
                fed.push_back(s);
            }
        }
        for (StreamHandle s : fed) {
            EXPECT_TRUE(output.play(s, false));
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (StreamHandle s : fed) {
            while (output.bufferedBytes(s) > 0 && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            EXPECT_EQ(output.bufferedBytes(s), 0) << "the device consumed the stream";
        }
        output.release(); // closing the device finishes the file
        const std::string bytes = test::slurp("played.raw");
        std::vector<float> samples(bytes.size() / sizeof(float));
        std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
        return samples;
    }

    static std::optional<std::size_t> firstSoundingFrame(const std::vector<float>& samples) {
        for (std::size_t i = 0; i < samples.size(); ++i) {
            if (samples[i] != 0.0f) {
                return i / kSpeakers;
            }
        }
        return std::nullopt;
    }

    test::ScratchDir scratch_;
    ScopedEnv driver_{"SDL_AUDIODRIVER", "disk"};
    ScopedEnv file_{"SDL_DISKAUDIOFILE", "played.raw"};
};

struct Heard {
    int speaker;
    double frequency;
    double amplitude; // expected, of full scale
};

struct DiskCase {
    const char* name;
    int volume;
    StreamTones stereo, quad, surround;
    std::vector<Heard> heard; // every other test frequency must be absent on every speaker
};

TEST_F(DiskOutput, TonesComeOutOnTheirSpeakersAtTheLevelTheVolumeSets) {
    const double g75 = 0.75; // volume 7500: -2.5 dB
    const DiskCase cases[] = {
        // Volume 7500 is a gain of 0.75, -2.5 dB: held to 0.1 dB like every level here.
        {"stereo at 7500",
         7500,
         {{1000, 0.5}, {1500, 0.5}},
         {},
         {},
         {{0, 1000, 0.5 * g75}, {1, 1500, 0.5 * g75}}},
        {"the three streams mix",
         10000,
         {{1000, 0.25}},
         {{1500, 0.25}, {}, {}, {2000, 0.25}},
         {{3000, 0.2}, {}, {2500, 0.3}, {100, 0.3}, {500, 0.2}},
         {{0, 1000, 0.25},
          {0, 1500, 0.25},
          {0, 3000, 0.2},
          {2, 2500, 0.3},
          {3, 100, 0.3},
          {4, 500, 0.2},
          {5, 2000, 0.25}}},
    };
    for (const DiskCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> samples = play(c.volume, c.stereo, c.quad, c.surround);
        const std::optional<std::size_t> start = firstSoundingFrame(samples);
        ASSERT_TRUE(start);
        const std::size_t first = *start + kWindowOffset;
        ASSERT_LE((first + kWindow) * kSpeakers, samples.size());

        std::set<double> frequencies;
        for (const Heard& h : c.heard) {
            frequencies.insert(h.frequency);
        }
        for (int speaker = 0; speaker < kSpeakers; ++speaker) {
            for (double f : frequencies) {
                double expected = 0;
                for (const Heard& h : c.heard) {
                    if (h.speaker == speaker && h.frequency == f) {
                        expected = h.amplitude;
                    }
                }
                const double measured = amplitudeAt(samples, first, speaker, f);
                if (expected > 0) {
                    EXPECT_NEAR(decibels(measured / expected), 0.0, 0.1)
                        << f << " Hz on speaker " << speaker << ": " << measured;
                } else {
                    EXPECT_LT(measured, 1e-3) << f << " Hz must not reach speaker " << speaker;
                }
            }
        }
    }
}

TEST_F(DiskOutput, TheFourChannelStreamsRearPairEqualsItsFrontPairWhenPushedSo) {
    const std::vector<float> samples =
        play(10000, {}, {{1000, 0.5}, {1500, 0.5}, {1000, 0.5}, {1500, 0.5}}, {});
    const std::optional<std::size_t> start = firstSoundingFrame(samples);
    ASSERT_TRUE(start);
    EXPECT_NEAR(amplitudeAt(samples, *start + kWindowOffset, 0, 1000), 0.5, 0.01);
    const std::size_t frames = samples.size() / kSpeakers;
    std::size_t differing = 0;
    std::size_t centreOrLfe = 0;
    for (std::size_t f = 0; f < frames; ++f) {
        const float* frame = &samples[f * kSpeakers];
        differing += frame[4] != frame[0] || frame[5] != frame[1];
        centreOrLfe += frame[2] != 0.0f || frame[3] != 0.0f;
    }
    EXPECT_EQ(differing, 0u);
    EXPECT_EQ(centreOrLfe, 0u);
}

TEST_F(DiskOutput, VolumeZeroIsSilence) {
    const std::vector<float> samples =
        play(0, {{1000, 0.5}, {1500, 0.5}}, {{1000, 0.5}, {1500, 0.5}, {1000, 0.5}, {1500, 0.5}},
             {{3000, 0.5}, {3000, 0.5}, {2500, 0.5}, {100, 0.5}, {500, 0.5}, {500, 0.5}});
    ASSERT_GE(samples.size(), static_cast<std::size_t>(kFramesPushed) * kSpeakers)
        << "the device played for as long as the streams lasted";
    EXPECT_FALSE(firstSoundingFrame(samples)) << "not a single sample above zero";
}

} // namespace
} // namespace lumo::audio_out
