// The real program on the media device: files and a live stream on the loopback address, made
// and sent by ffmpeg inside the test; what the window shows is read back from the X server,
// the sound from SDL's disk output.
#include "fixtures/FFmpegProcess.h"
#include "fixtures/LumoProcess.h"
#include "fixtures/PngFile.h"
#include "fixtures/ScratchDir.h"
#include "fixtures/ToneMeasure.h"
#include "fixtures/WindowPicture.h"

#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <iostream>
#include <thread>

namespace lumo {
namespace {

using namespace std::chrono_literals;
using lumo::test::FFmpegProcess;
using lumo::test::LumoProcess;
using lumo::test::LumoRun;
using lumo::test::runFFmpeg;
using lumo::test::windowPictureNumber;
using testing::HasSubstr;
using Clock = std::chrono::steady_clock;

class MediaEndToEnd : public testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) {
            GTEST_SKIP() << "needs an X display (scripts/test starts one)";
        }
    }
    std::string path(const char* file) const { return (scratch_.path() / file).string(); }

    // Numbered pictures of the size and rate, for the seconds given, with a 1 kHz tone when
    // withTone.
    bool makeClip(const char* file, int width, int height, const char* seconds, bool withTone) {
        std::vector<std::string> args = {
            "-f", "lavfi", "-i", lumo::test::numberedPictureSource(width, height, "60000/1001")};
        if (withTone) {
            args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000",
                                     "-c:a", "pcm_s16le", "-ac", "2"});
        }
        args.insert(args.end(), {"-t", seconds, "-c:v", "libx264", "-preset", "ultrafast",
                                 "-pix_fmt", "yuv420p", path(file)});
        return runFFmpeg(args);
    }

    // Picture numbers the window shows, sampled for the duration.
    struct Sample {
        Clock::time_point time;
        int number;
    };
    static std::vector<Sample> watch(unsigned long window, std::chrono::milliseconds duration) {
        std::vector<Sample> samples;
        const auto end = Clock::now() + duration;
        while (Clock::now() < end) {
            if (const std::optional<int> number = windowPictureNumber(window)) {
                samples.push_back({Clock::now(), *number});
            }
            std::this_thread::sleep_for(50ms);
        }
        return samples;
    }
    // The picture changes from sample to sample (a sender that starts again counts from 0).
    static bool moves(const std::vector<Sample>& samples) {
        int changes = 0;
        for (std::size_t i = 1; i < samples.size(); ++i) {
            changes += samples[i].number != samples[i - 1].number ? 1 : 0;
        }
        return changes >= 3;
    }

    lumo::test::ScratchDir scratch_;
};

TEST_F(MediaEndToEnd, AFilePlaysAtTheModesRateWithItsSound) {
    ASSERT_TRUE(makeClip("clip.mkv", 1280, 720, "10", true));
    LumoRun run;
    run.env["LUMO_DEVICES"] = "media:" + path("clip.mkv");
    run.env["SDL_AUDIODRIVER"] = "disk";
    run.env["SDL_DISKAUDIOFILE"] = "sound.raw";
    LumoProcess lumo(run);
    const unsigned long window = lumo.waitForWindow();
    ASSERT_NE(window, 0u) << lumo.standardError();
    std::this_thread::sleep_for(1s);
    const std::vector<Sample> samples = watch(window, 4s);
    lumo.requestClose();
    ASSERT_EQ(lumo.waitForExit(), std::optional<int>(0)) << lumo.standardError();

    const std::string log = lumo.log();
    EXPECT_THAT(log, HasSubstr("Found Media \"" + path("clip.mkv") + "\" capture hardware.\n"));
    EXPECT_THAT(log, HasSubstr("h264 1280x720 yuv420p 59.940 fps progressive; sound pcm_s16le "
                               "48000 Hz 2 channels; paced on the mode's clock.\n"));
    EXPECT_THAT(log, HasSubstr(": source 59.94 Hz shown at 59.94 Hz: as it comes.\n"));
    EXPECT_THAT(log, HasSubstr("Display mode 720p 59.94Hz, 8 bit YUV supported. (with "
                               "conversion).\n"));
    // The pictures follow the mode's clock: never ahead of it, and not far behind.
    ASSERT_TRUE(moves(samples)) << samples.size() << " samples";
    const double seconds =
        std::chrono::duration<double>(samples.back().time - samples.front().time).count();
    const double rate = (samples.back().number - samples.front().number) / seconds;
    EXPECT_LE(rate, 59.94 * 1.1);
    EXPECT_GE(rate, 59.94 * 0.75);

    // The tone, on both sides, from the second second on.
    const std::string raw = lumo.file("sound.raw");
    for (int channel : {0, 1}) {
        const std::vector<float> sound = lumo::test::diskChannel(raw, channel, 48000, 96000);
        ASSERT_GT(sound.size(), 48000u);
        const double tone = lumo::test::tonePower(sound, 1000);
        EXPECT_GT(tone, 100 * lumo::test::tonePower(sound, 1500)) << channel;
        EXPECT_GT(std::sqrt(tone), 0.05) << channel;
    }
}

TEST_F(MediaEndToEnd, A1080pFileIn720pModeIsConvertedAndItsEndLeavesTheLastPicture) {
    ASSERT_TRUE(makeClip("big.mkv", 1920, 1080, "2", false));
    LumoRun run;
    run.args = {"-disable-audio"};
    run.env["LUMO_DEVICES"] = "media:" + path("big.mkv");
    LumoProcess lumo(run);
    const unsigned long window = lumo.waitForWindow();
    ASSERT_NE(window, 0u) << lumo.standardError();
    ASSERT_TRUE(lumo.waitForLog("ended; the last picture stays.\n", 30s)) << lumo.log();
    // Still running, and the last picture (the 120th frame of the clip) stays, once the
    // frames already on their way have been shown.
    std::this_thread::sleep_for(500ms);
    const std::vector<Sample> samples = watch(window, 500ms);
    EXPECT_TRUE(lumo.running());
    ASSERT_FALSE(samples.empty());
    EXPECT_EQ(samples.front().number, 119);
    EXPECT_EQ(samples.back().number, 119);
    lumo.requestClose();
    ASSERT_EQ(lumo.waitForExit(), std::optional<int>(0)) << lumo.standardError();
    EXPECT_THAT(lumo.log(), HasSubstr("Display mode 720p 59.94Hz, 8 bit YUV supported. (with "
                                      "conversion).\n"));
    EXPECT_EQ(lumo.errorLog(), "");
}

// A 5.1 sound track in the card's own sample format and rate (16-bit, 48 kHz) is folded to the
// card's stereo like any other: its tone comes out at its pitch and for its length, where six
// channels taken for two come out as a third of the pitch mixed with the other channels.
TEST_F(MediaEndToEnd, AFiveOneSoundTrackPlaysAsStereoWithItsToneAndLength) {
    ASSERT_TRUE(
        runFFmpeg({"-f", "lavfi", "-i", lumo::test::numberedPictureSource(1280, 720, "60000/1001"),
                   "-f", "lavfi", "-i",
                   "aevalsrc=exprs=0.5*sin(2*PI*1000*t)|0.5*sin(2*PI*1000*t)|0|0|0|0:"
                   "channel_layout=5.1:sample_rate=48000:duration=2",
                   "-t", "2", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                   "-c:a", "pcm_s16le", path("surround.mkv")}));
    LumoRun run;
    run.env["LUMO_DEVICES"] = "media:" + path("surround.mkv");
    run.env["SDL_AUDIODRIVER"] = "disk";
    run.env["SDL_DISKAUDIOFILE"] = "sound.raw";
    LumoProcess lumo(run);
    ASSERT_NE(lumo.waitForWindow(), 0u) << lumo.standardError();
    ASSERT_TRUE(lumo.waitForLog("ended; the last picture stays.\n", 30s)) << lumo.log();
    // Long enough for a track played longer than it is to show it.
    std::this_thread::sleep_for(2500ms);
    lumo.requestClose();
    ASSERT_EQ(lumo.waitForExit(), std::optional<int>(0)) << lumo.standardError();
    EXPECT_THAT(lumo.log(), HasSubstr("sound pcm_s16le 48000 Hz 6 channels"));

    const std::string raw = lumo.file("sound.raw");
    const std::size_t frames = raw.size() / (sizeof(float) * lumo::test::kDiskChannels);
    for (int channel : {0, 1}) {
        SCOPED_TRACE(channel);
        const std::vector<float> sound = lumo::test::diskChannel(raw, channel, 0, frames);
        // Where the track sounds: from its first sample above the silence to its last.
        std::size_t first = sound.size();
        std::size_t last = 0;
        for (std::size_t i = 0; i < sound.size(); ++i) {
            if (std::fabs(sound[i]) > 0.01f) {
                first = std::min(first, i);
                last = i;
            }
        }
        ASSERT_LT(first, last) << "the track sounds";
        const double seconds = static_cast<double>(last - first) / 48000;
        EXPECT_NEAR(seconds, 2.0, 0.3);
        const std::vector<float> middle(sound.begin() + static_cast<std::ptrdiff_t>(first) + 24000,
                                        sound.begin() + static_cast<std::ptrdiff_t>(first) + 72000);
        const double tone = lumo::test::tonePower(middle, 1000);
        EXPECT_GT(tone, 100 * lumo::test::tonePower(middle, 1000.0 / 3)) << "at its pitch";
        EXPECT_GT(std::sqrt(tone), 0.05);
    }
}

// A file that is not there, or holds no picture, never will: start-up ends, and the first line
// of standard error is the cause with its fix, the failure's report after it.
TEST_F(MediaEndToEnd, FilesThatCannotBeUsedFailStartUpWithTheCauseFirstOnStandardError) {
    ASSERT_TRUE(runFFmpeg({"-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000", "-t",
                           "0.5", path("tone.wav")}));
    ASSERT_TRUE(makeClip("clip.mkv", 320, 180, "0.5", false));
    struct Case {
        std::string devices;
        std::string message;   // in error.log
        std::string firstLine; // of standard error
    };
    const Case cases[] = {
        {"media:" + path("tone.wav"), "Requested display mode not supported.",
         "Lumo cannot use the media source \"" + path("tone.wav") +
             "\": no video stream. It holds no picture; name one that does after \"media:\" in "
             "LUMO_DEVICES.\n"},
        {"media:" + path("missing.mkv"), "Requested display mode not supported.",
         "Lumo cannot use the media source \"" + path("missing.mkv") +
             "\": No such file or directory. Check the path after \"media:\" in LUMO_DEVICES: "
             "no such file.\n"},
        {"media:" + path("clip.mkv") + " audio=" + path("missing.wav"),
         "Failed to enable audio input.",
         "Lumo cannot use the media source \"" + path("missing.wav") +
             "\": No such file or directory. Check the path after \"audio=\" in LUMO_DEVICES: "
             "no such file.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.devices);
        LumoRun run;
        run.env["LUMO_DEVICES"] = c.devices;
        LumoProcess lumo(run);
        EXPECT_EQ(lumo.waitForExit(), std::optional<int>(1));
        EXPECT_THAT(lumo.errorLog(), HasSubstr("# Message: " + c.message + "\n"));
        const std::string error = lumo.standardError();
        EXPECT_EQ(error.substr(0, error.find('\n') + 1), c.firstLine) << error;
        EXPECT_THAT(error, HasSubstr("Error during DeckLinkCapture initialization."));
    }
}

// A live stream that goes is an input without signal: "No signal" on screen over a black
// picture, the reason in the log; when it comes back, so does the moving picture.
TEST_F(MediaEndToEnd, ALiveStreamThatGoesIsNoSignalOverBlackUntilItIsBack) {
    const int port = lumo::test::freeUdpPort();
    ASSERT_GT(port, 0);
    const std::string url = "udp://127.0.0.1:" + std::to_string(port);
    const auto sender = [&] {
        return std::make_unique<FFmpegProcess>(std::vector<std::string>{
            "-re", "-f", "lavfi", "-i", lumo::test::numberedPictureSource(640, 360, "60000/1001"),
            "-t", "60", "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g",
            "30", "-f", "mpegts", url + "?pkt_size=1316"});
    };
    std::unique_ptr<FFmpegProcess> sending = sender();
    std::this_thread::sleep_for(500ms);

    LumoRun run;
    run.args = {"-disable-audio"};
    run.env["LUMO_DEVICES"] = "media:" + url;
    run.env["LUMO_PROBE_FILE"] = "probe.txt";
    LumoProcess lumo(run);
    const unsigned long window = lumo.waitForWindow();
    ASSERT_NE(window, 0u) << lumo.standardError() << lumo.log();
    ASSERT_TRUE(lumo.waitForLog("delivered as it arrives.\n", 10s)) << lumo.log();
    EXPECT_TRUE(moves(watch(window, 1500ms)));

    // The sender goes: a warning, and no signal over a black picture.
    sending->stop();
    const std::string noSignal = "No signal: " + url + " (nothing arrived for 1 s)";
    ASSERT_TRUE(lumo.waitForLog("Media source \"" + url +
                                    "\" stopped (nothing arrived for 1 s); no signal until it "
                                    "returns.\n",
                                15s))
        << lumo.log();
    ASSERT_TRUE(lumo.waitForLastLine("probe.txt", "\tConsole: " + noSignal, 5s))
        << lumo.lastLine("probe.txt");
    std::this_thread::sleep_for(300ms);
    const std::optional<lumo::test::WindowImage> black = lumo::test::windowImage(window);
    ASSERT_TRUE(black);
    // Below the console's band the picture is black.
    int bright = 0;
    for (int y = black->height / 3; y < black->height; ++y) {
        for (int x = 0; x < black->width; x += 4) {
            bright += black->at(x, y) > 40 ? 1 : 0;
        }
    }
    EXPECT_EQ(bright, 0);
    EXPECT_TRUE(lumo.running());

    // It comes back: so does the moving picture, and the status line goes.
    sending = sender();
    ASSERT_TRUE(lumo.waitForLog("Media source \"" + url + "\" is back.\n", 20s)) << lumo.log();
    EXPECT_TRUE(moves(watch(window, 1500ms)));
    EXPECT_TRUE(lumo.waitForLastLine("probe.txt", "\tConsole: |", 5s))
        << lumo.lastLine("probe.txt");
    sending->stop();

    lumo.requestClose();
    EXPECT_EQ(lumo.waitForExit(), std::optional<int>(0)) << lumo.standardError();
    EXPECT_EQ(lumo.errorLog(), "");
}

// A picture of a file, as the screenshot key saves it (the processed frame at the mode's size),
// about a second into the file.
std::optional<lumo::test::PngImage> screenshotOf(const std::string& devices, const char* mode) {
    LumoRun run;
    run.args = {"-disable-audio", mode};
    run.env["LUMO_DEVICES"] = devices;
    run.keysIni = "captureScreenshot = GLFW_KEY_F12\n";
    LumoProcess lumo(run);
    if (lumo.waitForWindow() == 0 || !lumo.waitForLog("paced on the mode's clock", 10s)) {
        return std::nullopt;
    }
    std::this_thread::sleep_for(1s);
    lumo.key("F12");
    std::optional<lumo::test::PngImage> png;
    for (int i = 0; i < 200 && !png; ++i) {
        std::this_thread::sleep_for(50ms);
        std::error_code error;
        for (const auto& entry :
             std::filesystem::directory_iterator(lumo.dir() / "captures", error)) {
            png = lumo::test::readPng(entry.path().string());
        }
    }
    lumo.requestClose();
    lumo.waitForExit();
    return png;
}

// How combed a picture is where a bar moves across it: the mean difference between adjacent
// lines against that between lines two apart, over the middle half of the rows. Lines of two
// fields woven together differ from their neighbours but match the lines two away: far above 1;
// a progressive picture (or a deinterlaced one) about 1 or below (0 for a bar as tall as the
// picture, whose rows are all alike).
double combing(const lumo::test::PngImage& png) {
    double adjacent = 0;
    double twoApart = 0;
    for (int y = png.height / 4; y + 2 < 3 * png.height / 4; ++y) {
        for (int x = 0; x < png.width; ++x) {
            const int here = png.at(x, y)[1];
            adjacent += std::abs(here - png.at(x, y + 1)[1]);
            twoApart += std::abs(here - png.at(x, y + 2)[1]);
        }
    }
    return adjacent / std::max(1.0, twoApart);
}

// What a file's shape asks of the program: a rate that is not the mode's is said, with the mode
// that fits; a 4:3 picture is shown at 4:3 with bars; an interlaced one is deinterlaced, and its
// moving edges are not combed.
TEST_F(MediaEndToEnd, TheSourcesShapeIsSaidAndKept) {
    // 720p50 in the default mode.
    ASSERT_TRUE(runFFmpeg({"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=50", "-t", "3", "-c:v",
                           "libx264", "-preset", "ultrafast", path("p50.mkv")}));
    {
        LumoRun run;
        run.args = {"-disable-audio"};
        run.env["LUMO_DEVICES"] = "media:" + path("p50.mkv");
        run.env["LUMO_PROBE_FILE"] = "probe.txt";
        LumoProcess lumo(run);
        ASSERT_NE(lumo.waitForWindow(), 0u) << lumo.standardError();
        ASSERT_TRUE(lumo.waitForLog("start with -mode=720p50.\n", 10s)) << lumo.log();
        EXPECT_THAT(lumo.log(),
                    HasSubstr(": source 50 Hz shown at 59.94 Hz: frames repeated; start "
                              "with -mode=720p50.\n"));
        EXPECT_TRUE(lumo.waitForLastLine(
            "probe.txt",
            "|source 50 Hz shown at 59.94 Hz: frames repeated; start with -mode=720p50", 5s))
            << lumo.lastLine("probe.txt");
        lumo.requestClose();
        EXPECT_EQ(lumo.waitForExit(), std::optional<int>(0));
    }

    // 720x480 with 8:9 pixels: a 4:3 picture, in the 16:9 window with bars at its sides.
    ASSERT_TRUE(runFFmpeg({"-f", "lavfi", "-i", "color=c=white:size=720x480:rate=30000/1001", "-vf",
                           "setsar=8/9", "-t", "3", "-c:v", "libx264", "-preset", "ultrafast",
                           path("sd.mkv")}));
    {
        LumoRun run;
        run.args = {"-disable-audio"};
        run.env["LUMO_DEVICES"] = "media:" + path("sd.mkv") + " loop=1";
        LumoProcess lumo(run);
        const unsigned long window = lumo.waitForWindow();
        ASSERT_NE(window, 0u);
        ASSERT_TRUE(lumo.waitForLog("paced on the mode's clock", 10s)) << lumo.log();
        std::this_thread::sleep_for(700ms);
        const std::optional<lumo::test::WindowImage> picture = lumo::test::windowImage(window);
        ASSERT_TRUE(picture);
        // The white picture's edges, on its middle row.
        const int row = picture->height / 2;
        int left = 0;
        while (left < picture->width && picture->at(left, row) < 128) {
            ++left;
        }
        int right = picture->width - 1;
        while (right > left && picture->at(right, row) < 128) {
            --right;
        }
        const double aspect = static_cast<double>(right - left + 1) / picture->height;
        EXPECT_NEAR(aspect, 4.0 / 3.0, 0.01) << left << " to " << right;
        EXPECT_GT(left, picture->width / 10) << "bars at the sides";
        lumo.requestClose();
        EXPECT_EQ(lumo.waitForExit(), std::optional<int>(0));
    }

    // 1080i, a white bar moving fast across black: woven, its edges comb.
    ASSERT_TRUE(runFFmpeg(
        {"-f", "lavfi", "-i",
         "color=c=black:size=1920x1080:rate=60000/1001[bg];color=c=white:size=160x1080[bar];"
         "[bg][bar]overlay=x='mod(t*1500\\,1700)':y=0",
         "-vf", "tinterlace=mode=interleave_top,setfield=tff", "-t", "3", "-c:v", "libx264",
         "-preset", "ultrafast", "-flags", "+ildct+ilme", "-x264opts", "tff=1", "-pix_fmt",
         "yuv420p", path("i1080.mkv")}));
    const std::string source = "media:" + path("i1080.mkv") + " loop=1";
    const std::optional<lumo::test::PngImage> woven =
        screenshotOf(source + " scan=progressive", "-mode=1080p5994");
    const std::optional<lumo::test::PngImage> deinterlaced =
        screenshotOf(source, "-mode=1080p5994");
    ASSERT_TRUE(woven && deinterlaced);
    std::cout << "combing: woven " << combing(*woven) << ", deinterlaced " << combing(*deinterlaced)
              << "\n";
    EXPECT_GT(combing(*woven), 3.0) << "the metric sees the combing";
    EXPECT_LT(combing(*deinterlaced), 1.2);
}

} // namespace
} // namespace lumo
