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

DeviceOptions playing(const std::string& fixture) {
    DeviceOptions options;
    options.audioFile =
        std::make_shared<const WavFile>(WavFile::read(test::bitstreamFixture(fixture)));
    return options;
}

// Runs `seconds` of the test signal through the renderer into the mixer; returns the mixed
// six-channel output as bytes and the log.
struct ChainRun {
    std::vector<std::uint8_t> mixed;
    std::string log;
};

ChainRun runChain(const std::string& fixture, void (AudioRenderer::*toggle)(), int frames) {
    ManualCaptureSource capture(playing(fixture));
    audio_out::SdlAudioOutput::Options options;
    options.channels = 6;
    options.openDevice = false; // the test is the device
    audio_out::SdlAudioOutput output(options);
    ChainRun run;
    run.log = test::stdoutOf([&] {
        AudioRenderer renderer(capture.get(), output);
        (renderer.*toggle)();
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
        const ChainRun run = runChain(c.fixture, c.toggle, kFrames);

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
        // No noise burst but the first Dolby Digital packet, which plays as PCM while the
        // stream's first frame is staged (behind the silence that fills the empty stereo
        // stream, so within the first quarter of a second). The tones are at -12 dBFS, played
        // at 75 % volume; bitstream bytes played as PCM reach full scale.
        std::size_t loud = 0;
        std::size_t lastLoud = 0;
        for (int ch : {0, 1}) {
            const std::vector<float> front = test::channelOf(run.mixed, ch);
            for (std::size_t i = 0; i < front.size(); ++i) {
                if (std::fabs(front[i]) > 0.35f) {
                    ++loud;
                    lastLoud = std::max(lastLoud, i);
                }
            }
        }
        if (c.toggle == &AudioRenderer::toggleDDDecoding) {
            EXPECT_GT(loud, 0u);
            EXPECT_LE(loud, 2u * 801);
            EXPECT_LT(lastLoud, 12000u);
        } else {
            EXPECT_EQ(loud, 0u);
        }
        // The start-up fill (and its lines) come in the first packets; after them the level
        // holds without a correction.
        EXPECT_EQ(correctionsAfterTheStart(run.log, 40), 0) << run.log.substr(0, 4000);
    }
}

TEST(BitstreamChain, StereoDtsEndsTheProgramInOrderThroughTheCaptureSource) {
    test::ScratchDir scratch;
    ManualCaptureSource capture(playing("dts_stereo.wav"));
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
