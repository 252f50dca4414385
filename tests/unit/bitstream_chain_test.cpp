// The whole chain a user's compressed sound takes, on one thread and in step: a fixture WAV as
// the test signal's audio, the capture source, the audio renderer with a decoder switched on,
// and the sound output's mixer, consuming each packet's duration after the packet, as a device
// playing in real time does. The 5.1 output carries each tone in its place with no noise burst
// and, once the level has settled, no silence filled in and no block dropped; a stereo DTS
// stream ends the program in order through the capture source's hand-over.
#include "audio/AudioRenderer.h"
#include "base/RTAssert.h"
#include "fixtures/BitstreamFixtures.h"
#include "fixtures/CaptureFixtures.h"
#include "fixtures/CapturedOutput.h"
#include "fixtures/ScratchDir.h"
#include "platform/audio_out/SdlAudioOutput.h"
#include "platform/decklink/testsignal/TestSignal.h"
#include "platform/decklink/testsignal/WavFile.h"

#include <cmath>
#include <cstdio>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace lumo {
namespace {

using decklink::DeviceOptions;
using decklink::WavFile;
using test::ManualCaptureSource;

DeviceOptions playing(const std::string& wavPath) {
    DeviceOptions options;
    options.audioFile = std::make_shared<const WavFile>(WavFile::read(wavPath));
    return options;
}

// Runs `seconds` of the test signal through the renderer into the mixer; returns the mixed
// six-channel output as bytes and the log.
struct ChainRun {
    std::vector<std::uint8_t> mixed;
    std::string log;
};

using Toggle = void (AudioRenderer::*)();

ChainRun runChain(const std::string& wavPath, const std::vector<Toggle>& toggles, int frames) {
    ManualCaptureSource capture(playing(wavPath));
    audio_out::SdlAudioOutput::Options options;
    options.channels = 6;
    options.openDevice = false; // the test is the device
    audio_out::SdlAudioOutput output(options);
    ChainRun run;
    run.log = test::stdoutOf([&] {
        AudioRenderer renderer(capture.get(), output);
        for (Toggle toggle : toggles) {
            (renderer.*toggle)();
        }
        capture.capture->start();
        const decklink::SignalFormat format = *capture.input->enabledFormat();
        std::vector<float> period;
        for (int k = 0; k < frames; ++k) {
            ASSERT_EQ(capture.input->deliverFrame(0), decklink::S_OK);
            const auto sampleFrames =
                static_cast<int>(decklink::audioSampleFramesInFrame(format, k));
            period.resize(static_cast<std::size_t>(sampleFrames) * 6);
            output.mix(period.data(), sampleFrames);
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(period.data());
            run.mixed.insert(run.mixed.end(), bytes, bytes + period.size() * sizeof(float));
        }
        ASSERT_FALSE(capture.capture->captureFailed());
        capture.capture->stop();
    });
    return run;
}

// The log's underrun and overrun reports after the first second of the run.
int correctionsAfterTheStart(const std::string& log, std::size_t startLines) {
    std::istringstream lines(log);
    std::string line;
    int corrections = 0;
    for (std::size_t n = 0; std::getline(lines, line); ++n) {
        const bool correction =
            line.find("UNDERRUN") != std::string::npos || line.find("OVERRUN") != std::string::npos;
        if (correction && n >= startLines) {
            ++corrections;
        }
    }
    return corrections;
}

TEST(BitstreamChain, FixtureThroughTheTestSignalPlaysItsTonesInPlaceWithoutNoise) {
    struct Case {
        const char* fixture;
        void (AudioRenderer::*toggle)();
    };
    const Case cases[] = {
        {"ac3_51.wav", &AudioRenderer::toggleDDDecoding},
        {"dts_51.wav", &AudioRenderer::toggleDTSDecoding},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        constexpr int kFrames = 240; // 4 s at 59.94 Hz
        const ChainRun run = runChain(test::bitstreamFixture(c.fixture), {c.toggle}, kFrames);

        // From 1 s on: every channel's tone in its place.
        const std::size_t second = 48000 * 6 * sizeof(float);
        ASSERT_GT(run.mixed.size(), 3 * second);
        const std::vector<std::uint8_t> settled(
            run.mixed.begin() + static_cast<std::ptrdiff_t>(second), run.mixed.end());
        for (int ch = 0; ch < 6; ++ch) {
            SCOPED_TRACE(test::kChannelNames[ch]);
            std::vector<float> channel = test::channelOf(settled, ch);
            channel.resize(38400 * 2);
            EXPECT_EQ(test::dominantFrequency(channel), test::kFixtureTonesHz[ch]);
        }
        // No noise burst, also not at the stream's start, while the first frame is staged: the
        // tones are at -12 dBFS, played at 75 % volume; bitstream bytes played as PCM reach
        // full scale.
        std::size_t loud = 0;
        for (int ch : {0, 1}) {
            for (float x : test::channelOf(run.mixed, ch)) {
                loud += std::fabs(x) > 0.35f ? 1 : 0;
            }
        }
        EXPECT_EQ(loud, 0u);
        // The start-up fill (and its lines) come in the first packets; after them the level
        // holds without a correction.
        EXPECT_EQ(correctionsAfterTheStart(run.log, 40), 0) << run.log.substr(0, 4000);
    }
}

// A source that switches PCM, AC-3, silence, AC-3, DTS, PCM: each bitstream section starts
// with a burst and holds whole bursts, and every switch falls somewhere inside a capture
// packet. The silence is longer than a Dolby Digital stream may pause, so that the second AC-3
// section is a new onset.
struct SwitchingStream {
    std::vector<std::uint8_t> words;
    std::vector<std::size_t> starts; // each section's first sample frame
    std::vector<std::string> names;
};

SwitchingStream switchingStream() {
    const auto pcm = test::fixtureBytes("pcm_stereo.wav");
    const auto ac3 = test::fixtureBytes("ac3_51.wav");
    const auto dts = test::fixtureBytes("dts_51.wav");
    auto looped = [](const std::vector<std::uint8_t>& bytes, std::size_t frames) {
        std::vector<std::uint8_t> out(frames * 4);
        for (std::size_t i = 0; i < out.size(); ++i) {
            out[i] = bytes[i % bytes.size()];
        }
        return out;
    };
    const std::pair<const char*, std::vector<std::uint8_t>> sections[] = {
        {"PCM", looped(pcm, 24123)},
        {"AC-3", ac3},
        {"silence", std::vector<std::uint8_t>(24517 * 4, 0)},
        {"AC-3", ac3},
        {"DTS", dts},
        {"PCM", looped(pcm, 24000)},
    };
    SwitchingStream stream;
    for (const auto& [name, bytes] : sections) {
        stream.starts.push_back(stream.words.size() / 4);
        stream.names.emplace_back(name);
        stream.words.insert(stream.words.end(), bytes.begin(), bytes.end());
    }
    return stream;
}

TEST(BitstreamChain, NoBitstreamPlaysAsPcmAtAnySwitchWhicheverDecoderIsOn) {
    test::ScratchDir scratch;
    const SwitchingStream stream = switchingStream();
    test::writeStereoWav("switching.wav", stream.words);
    struct Case {
        const char* name;
        std::vector<Toggle> toggles;
    };
    const Case cases[] = {
        {"both decoders on", {&AudioRenderer::toggleDDDecoding, &AudioRenderer::toggleDTSDecoding}},
        {"Dolby Digital on", {&AudioRenderer::toggleDDDecoding}},
        {"DTS on", {&AudioRenderer::toggleDTSDecoding}},
        {"both off", {}},
    };
    // The tones are at -12 dBFS, played at 75 % volume (0.19): at a switch the end of one
    // stream sounds together with the start of the next, whose first decoded frame overshoots a
    // little (measured: 0.403). Bitstream bytes played as PCM reach 0.75, a third of them above
    // 0.5.
    constexpr float kBound = 0.5f;
    const std::size_t total = stream.words.size() / 4;
    std::string report;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        constexpr int kFrames = 240; // 4 s at 59.94 Hz: the whole stream and a little more
        const ChainRun run = runChain("switching.wav", c.toggles, kFrames);
        const std::size_t frames = run.mixed.size() / (6 * sizeof(float));
        ASSERT_GT(frames, total);
        std::vector<std::size_t> loud(stream.starts.size(), 0);
        float peak = 0;
        for (int ch = 0; ch < 6; ++ch) {
            const std::vector<float> channel = test::channelOf(run.mixed, ch);
            for (std::size_t i = 0; i < total; ++i) {
                const float x = std::fabs(channel[i]);
                peak = std::max(peak, x);
                if (x > kBound) {
                    // Counted against the section that was playing when it sounded.
                    std::size_t k = stream.starts.size() - 1;
                    while (stream.starts[k] > i) {
                        --k;
                    }
                    ++loud[k];
                }
            }
        }
        report += std::string(c.name) + ": peak " + std::to_string(peak) + ", samples above " +
                  std::to_string(kBound) + " per section:";
        for (std::size_t k = 0; k < loud.size(); ++k) {
            report += " " + stream.names[k] + " " + std::to_string(loud[k]);
            EXPECT_EQ(loud[k], 0u) << stream.names[k] << " from sample frame " << stream.starts[k];
        }
        report += "\n";
        if (c.toggles.size() == 2) {
            // Both decoders on: every compressed section plays its 5.1 tones (the centre's in
            // the middle of each).
            const std::vector<float> centre = test::channelOf(run.mixed, 2);
            for (std::size_t k : {1u, 3u, 4u}) {
                SCOPED_TRACE(stream.names[k]);
                const auto middle = static_cast<std::ptrdiff_t>(stream.starts[k] + 12000);
                const std::vector<float> part(centre.begin() + middle,
                                              centre.begin() + middle + 9600);
                EXPECT_EQ(test::dominantFrequency(part), test::kFixtureTonesHz[2]);
            }
        }
    }
    std::printf("%s", report.c_str());
}

TEST(BitstreamChain, StereoDtsEndsTheProgramInOrderThroughTheCaptureSource) {
    test::ScratchDir scratch;
    ManualCaptureSource capture(playing(test::bitstreamFixture("dts_stereo.wav")));
    test::RecordingOutput output;
    std::optional<AudioRenderer> renderer;
    test::stdoutOf([&] {
        renderer.emplace(capture.get(), output);
        renderer->toggleDTSDecoding();
    });
    capture.capture->start();
    ::testing::internal::CaptureStderr();
    test::stdoutOf([&] { EXPECT_EQ(capture.input->deliverFrame(0), decklink::S_OK); });
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string report = "Runtime assertion failed in Audio on line [0-9]+\n"
                               "# Check: \\(DCA_3F2R \\| DCA_LFE\\) == myFlags\n"
                               "# Message: DTS audio decode failed\\. Not 5\\.1 format\\?\n";
    EXPECT_THAT(err, ::testing::MatchesRegex(report));
    EXPECT_THAT(test::slurp("error.log"), ::testing::MatchesRegex(report));
    // The capture thread handed the failure over: the main thread raises it, and nothing more
    // is delivered to the renderer meanwhile.
    EXPECT_TRUE(capture.capture->captureFailed());
    EXPECT_THROW(capture.capture->raiseCaptureFailure(), RTAssertException);
    const std::size_t pushes = output.streams.at(test::kSurroundStream).pushes.size();
    EXPECT_EQ(capture.input->deliverFrame(0), decklink::S_OK);
    EXPECT_EQ(output.streams.at(test::kSurroundStream).pushes.size(), pushes);
    EXPECT_TRUE(output.streams.at(test::kBasicStream).pushes.empty());
    capture.capture->stop();
    renderer.reset();
}

} // namespace
} // namespace lumo
