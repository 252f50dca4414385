// The whole chain for a Dolby Digital bitstream: an IEC 61937 AC-3 WAV made by ffmpeg, played as
// the sound of a media device beside a video file, decoded by the audio renderer once
// startup.ini switches the decoding on, comes out of SDL's disk output as 5.1 with each
// channel's own tone.
#include "fixtures/FFmpegProcess.h"
#include "fixtures/LumoProcess.h"
#include "fixtures/ScratchDir.h"
#include "fixtures/ToneMeasure.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>

namespace lumo {
namespace {

using namespace std::chrono_literals;
using lumo::test::LumoProcess;
using lumo::test::LumoRun;
using lumo::test::runFFmpeg;

TEST(MediaBitstreamEndToEnd, AnAc3WavThroughTheMediaDeviceComesOutAs51WithTheRightTones) {
    if (std::getenv("DISPLAY") == nullptr) {
        GTEST_SKIP() << "needs an X display (scripts/test starts one)";
    }
    lumo::test::ScratchDir scratch;
    const auto path = [&](const char* file) { return (scratch.path() / file).string(); };
    // One tone per channel, in the order of the output: front left, front right, centre, LFE,
    // rear (side) left, rear (side) right.
    const double tones[lumo::test::kDiskChannels] = {500, 700, 900, 80, 1100, 1300};
    std::string graph;
    for (int i = 0; i < lumo::test::kDiskChannels; ++i) {
        graph += "sine=frequency=" + std::to_string(static_cast<int>(tones[i])) +
                 ":sample_rate=48000:duration=12[c" + std::to_string(i) + "];";
    }
    // Each mono input is a centre channel to ffmpeg, which joins by name before order: the map
    // puts each input on its own speaker.
    graph += "[c0][c1][c2][c3][c4][c5]join=inputs=6:channel_layout=5.1(side):"
             "map=0.0-FL|1.0-FR|2.0-FC|3.0-LFE|4.0-SL|5.0-SR";
    ASSERT_TRUE(runFFmpeg({"-filter_complex", graph, "-c:a", "ac3", "-b:a", "448k", "-f", "spdif",
                           path("ac3.spdif")}));
    ASSERT_TRUE(runFFmpeg({"-f", "s16le", "-ar", "48000", "-ac", "2", "-i", path("ac3.spdif"), "-c",
                           "copy", path("ac3.wav")}));
    ASSERT_TRUE(runFFmpeg({"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=60000/1001", "-t",
                           "12", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                           path("clip.mkv")}));

    LumoRun run;
    run.env["LUMO_DEVICES"] = "media:" + path("clip.mkv") + " audio=" + path("ac3.wav");
    run.env["SDL_AUDIODRIVER"] = "disk";
    run.env["SDL_DISKAUDIOFILE"] = "sound.raw";
    run.startupIni = "toggleDDDecoding\n";
    LumoProcess lumo(run);
    ASSERT_NE(lumo.waitForWindow(), 0u) << lumo.standardError();
    std::this_thread::sleep_for(6s);
    lumo.requestClose();
    ASSERT_EQ(lumo.waitForExit(), std::optional<int>(0)) << lumo.standardError();
    // The bitstream reached the renderer as the PCM it is carried in.
    EXPECT_THAT(lumo.log(), testing::HasSubstr("ac3.wav\": sound pcm_s16le 48000 Hz 2 channels"));

    const std::string raw = lumo.file("sound.raw");
    for (int channel = 0; channel < lumo::test::kDiskChannels; ++channel) {
        SCOPED_TRACE(channel);
        const std::vector<float> sound = lumo::test::diskChannel(raw, channel, 2 * 48000, 96000);
        ASSERT_GT(sound.size(), 48000u);
        const double own = lumo::test::tonePower(sound, tones[channel]);
        EXPECT_GT(std::sqrt(own), 0.01);
        for (int other = 0; other < lumo::test::kDiskChannels; ++other) {
            if (other != channel) {
                EXPECT_GT(own, 10 * lumo::test::tonePower(sound, tones[other])) << other;
            }
        }
    }
}

} // namespace
} // namespace lumo
