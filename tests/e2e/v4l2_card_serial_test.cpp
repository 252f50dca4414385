// The real lumo on the emulated V4L2 card (its library preloaded): a YUYV and an MJPEG card at
// 1080p60 on two busy cores with the frame trace on, the card's sound through ALSA into the
// disk output, and -list-devices, whose line starts Lumo on the card it lists.
#include "TraceReport.h"
#include "fixtures/BusyCores.h"
#include "fixtures/CommandOutput.h"
#include "fixtures/FFmpegProcess.h"
#include "fixtures/LumoProcess.h"
#include "fixtures/ScratchDir.h"
#include "fixtures/ToneMeasure.h"
#include "fixtures/V4l2Card.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>

namespace lumo {
namespace {

using namespace std::chrono_literals;
using test::LumoProcess;
using test::LumoRun;
using test::V4l2Card;
using test::v4l2card::fourcc;
using testing::HasSubstr;

class V4l2CardEndToEnd : public testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) {
            GTEST_SKIP() << "needs an X display (scripts/test starts one)";
        }
    }
    // Lumo on the card: the card's library preloaded, the card named as given.
    LumoRun onCard(const V4l2Card& card, const std::string& devices) const {
        LumoRun run;
        run.args = {"-mode=1080p60"};
        run.env["LD_PRELOAD"] = V4l2Card::library();
        run.env["LUMO_V4L2_CARD"] = card.configPath();
        run.env["LUMO_DEVICES"] = devices;
        return run;
    }
    test::ScratchDir scratch_;
};

V4l2Card::Config oneFormat(const char* code) {
    V4l2Card::Config config;
    config.card = std::string("USB3 ") + code + " Capture";
    config.formats = {{fourcc(code), {{1920, 1080, {{60, 1}}}}}};
    config.signal = {true, 1920, 1080, {60, 1}};
    return config;
}

TEST_F(V4l2CardEndToEnd, YuyvAndMjpegCardsAreShownNewestFirstOnTwoBusyCores) {
    for (const char* format : {"YUYV", "MJPG"}) {
        SCOPED_TRACE(format);
        V4l2Card card(scratch_.path(), oneFormat(format));
        LumoRun run = onCard(card, "v4l2:" + card.devicePath());
        run.env["LUMO_TRACE"] = (scratch_.path() / "trace.txt").string();
        std::optional<LumoProcess> lumo;
        std::optional<test::CpuHogs> hogs;
        {
            test::ScopedAffinity affinity(test::firstTwoCores());
            if (affinity.pinned()) {
                hogs.emplace(2, test::firstTwoCores());
            }
            lumo.emplace(run);
        }
        ASSERT_NE(lumo->waitForWindow(), 0u) << lumo->standardError();
        // (The picture's own numbers are read in the device's test: a 1080p window hangs off
        // the test's screen, where X hands out no image of it.)
        std::this_thread::sleep_for(3s);
        const test::V4l2Card::Stats running = card.stats();
        std::this_thread::sleep_for(3s);
        lumo->requestClose();
        ASSERT_EQ(lumo->waitForExit(), std::optional<int>(0)) << lumo->standardError();
        EXPECT_EQ(running.buffersGranted, 3u);
        EXPECT_LE(running.maxDoneAfterDqbuf, 1u) << "at most the newest waits in the driver";

        std::ifstream traceFile(scratch_.path() / "trace.txt");
        const tracereport::Summary trace = tracereport::analyze(traceFile, 1.0);
        EXPECT_EQ(trace.outOfOrderArrivals, 0);
        EXPECT_GT(trace.shown, 4 * 60 / 2) << "at least half the card's frames shown";
        ASSERT_FALSE(trace.sourceAge.values.empty());
        std::printf("%s 1080p60 on two busy cores: %lld frames shown, frame age from the card's "
                    "timestamp to the swap p50 %.2f ms, p99 %.2f ms; the device's conversion "
                    "p50 %.2f ms, p99 %.2f ms\n",
                    format, trace.shown, trace.sourceAge.p50(), trace.sourceAge.p99(),
                    trace.deviceDelivery.p50(), trace.deviceDelivery.p99());
        std::fflush(stdout);
        std::filesystem::remove(scratch_.path() / "trace.txt");
    }
}

// The card's sound: an ALSA capture device of the test's own configuration (the file plugin
// reading a FIFO that ffmpeg fills with two tones in real time, as a card's USB sound comes),
// named after the card.
TEST_F(V4l2CardEndToEnd, TheCardsSoundPlaysWithItsTonesIntact) {
    V4l2Card card(scratch_.path(), V4l2Card::usb3Card());
    const std::string fifo = (scratch_.path() / "sound.pcm").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::ofstream(scratch_.path() / ".asoundrc")
        << "pcm.lumocard {\n  type file\n  slave.pcm null\n  file \"/dev/null\"\n  infile \""
        << fifo << "\"\n  format raw\n}\n";
    // Whole periods of the device's 240 sample frames: the plugin fills each with one read.
    test::FFmpegProcess sender({"-re", "-f", "lavfi", "-i",
                                "aevalsrc=0.5*sin(2*PI*1000*t)|0.5*sin(2*PI*440*t):s=48000:n=240",
                                "-f", "s16le", "-ac", "2", "-y", fifo});
    LumoRun run = onCard(card, "v4l2:" + card.devicePath() + " audio=lumocard");
    run.env["HOME"] = scratch_.path().string();
    run.env["SDL_AUDIODRIVER"] = "disk";
    run.env["SDL_DISKAUDIOFILE"] = "sound.raw";
    LumoProcess lumo(run);
    ASSERT_NE(lumo.waitForWindow(), 0u) << lumo.standardError();
    std::this_thread::sleep_for(5s);
    lumo.requestClose();
    ASSERT_EQ(lumo.waitForExit(), std::optional<int>(0)) << lumo.standardError();
    EXPECT_THAT(lumo.log(), HasSubstr("sound from \"lumocard\""));
    const std::string sound = lumo.file("sound.raw");
    const std::size_t frames = sound.size() / (sizeof(float) * test::kDiskChannels);
    ASSERT_GT(frames, 48000u * 3);
    // The last three seconds: each tone on its own side, and no silence in either.
    const std::size_t from = frames - 48000 * 3;
    const std::vector<float> left = test::diskChannel(sound, 0, from, 48000 * 3);
    const std::vector<float> right = test::diskChannel(sound, 1, from, 48000 * 3);
    EXPECT_GT(test::tonePower(left, 1000), 0.01);
    EXPECT_LT(test::tonePower(left, 440), 0.001);
    EXPECT_GT(test::tonePower(right, 440), 0.01);
    EXPECT_LT(test::tonePower(right, 1000), 0.001);
    // No gap in either, but for the renderer's own step of silence (a sixth of the 62.5 ms
    // window, said in the log) should the real-time sender fall behind once: a lost period of
    // the capture itself is the capture test's to find, sample by sample.
    constexpr std::size_t kSilenceStep = 48000 * 625 / 10000 / 6;
    for (int channel = 0; channel < 2; ++channel) {
        const std::vector<test::SilentStretch> gaps =
            test::silentStretches(sound, channel, from, 48);
        EXPECT_LE(gaps.size(), 1u) << gaps.size() << " gaps in channel " << channel;
        for (const test::SilentStretch& gap : gaps) {
            EXPECT_LE(gap.frames, kSilenceStep + 24)
                << "a gap at " << gap.first << " of " << gap.frames << " frames in channel "
                << channel;
            EXPECT_THAT(lumo.log(), HasSubstr("AUDIO BUFFER UNDERRUN"));
        }
    }
}

// What -list-devices prints of the card and the sysfs tree around it, and its lines, used as
// given, start Lumo on that card (by its node and by its name).
TEST_F(V4l2CardEndToEnd, ListDevicesPrintsTheCardAndItsSoundAndItsLinesStartLumoOnIt) {
    V4l2Card card(scratch_.path(), V4l2Card::usb3Card());
    const std::filesystem::path sys = scratch_.path() / "sys";
    test::makeSysfsCapture(sys, {.videoIndex = 0, .soundIndex = 1});
    const std::string environment = "LD_PRELOAD='" + V4l2Card::library() + "' LUMO_SYSFS='" +
                                    sys.string() + "' LUMO_DEV_DIR='" + scratch_.path().string() +
                                    "' ";
    const std::string listed =
        test::commandOutput(environment + std::string(LUMO_BIN_DIR) + "/lumo -list-devices 2>&1");
    EXPECT_THAT(listed, HasSubstr("USB3 Video Capture at " + card.devicePath()));
    EXPECT_THAT(listed, HasSubstr("YUYV 3840x2160 at 30 Hz; 1920x1080 at 60, 30 Hz"));
    EXPECT_THAT(listed, HasSubstr("NV12 3840x2160 at 30 Hz"));
    EXPECT_THAT(listed, HasSubstr("sound: plughw:CARD=MS2109,DEV=0 (ALSA card 1)"));
    for (const std::string& line : {"LUMO_DEVICES='v4l2:" + card.devicePath() + "'",
                                    std::string("LUMO_DEVICES='v4l2:USB3 Video Capture'")}) {
        SCOPED_TRACE(line);
        ASSERT_THAT(listed, HasSubstr(line));
        const std::size_t open = line.find('\'');
        LumoRun run = onCard(card, line.substr(open + 1, line.size() - open - 2));
        run.env["LUMO_SYSFS"] = sys.string();
        run.env["LUMO_DEV_DIR"] = scratch_.path().string();
        LumoProcess lumo(run);
        ASSERT_NE(lumo.waitForWindow(), 0u) << lumo.standardError();
        EXPECT_TRUE(lumo.waitForLog("YUYV 1920x1080 60 Hz from USB3 Video Capture", 10s))
            << lumo.log();
        // The sound device sysfs paired with the card is the one Lumo asks ALSA for.
        EXPECT_TRUE(lumo.waitForLog("\"plughw:CARD=MS2109,DEV=0\"", 10s)) << lumo.log();
        lumo.requestClose();
        EXPECT_EQ(lumo.waitForExit(), std::optional<int>(0)) << lumo.standardError();
    }
}

// -mode=auto starts in the mode of the card's signal; a mode beyond the classic ten that the
// card does not send is refused with the modes it makes.
TEST_F(V4l2CardEndToEnd, AutoTakesTheCardsSignalAndAModeItDoesNotSendIsRefused) {
    V4l2Card::Config config = V4l2Card::usb3Card();
    config.signal = {true, 3840, 2160, {30, 1}};
    V4l2Card card(scratch_.path(), config);
    {
        LumoRun run = onCard(card, "v4l2:" + card.devicePath() + " audio=off");
        run.args = {"-mode=auto"};
        LumoProcess lumo(run);
        ASSERT_NE(lumo.waitForWindow(), 0u) << lumo.standardError();
        EXPECT_TRUE(lumo.waitForLog("YUYV 3840x2160 30 Hz from USB3 Video Capture", 10s))
            << lumo.log();
        EXPECT_THAT(lumo.log(), HasSubstr("-mode=auto: the source sends 2160p 30Hz.\n"
                                          "Display mode 2160p 30Hz, 8 bit YUV supported."));
        lumo.requestClose();
        EXPECT_EQ(lumo.waitForExit(), std::optional<int>(0)) << lumo.standardError();
    }
    LumoRun run = onCard(card, "v4l2:" + card.devicePath() + " audio=off");
    run.args = {"-mode=1080p120"};
    LumoProcess lumo(run);
    EXPECT_EQ(lumo.waitForExit(), std::optional<int>(1));
    EXPECT_THAT(lumo.errorLog(), HasSubstr("# Message: Requested display mode not supported.\n"));
    const std::string error = lumo.standardError();
    EXPECT_THAT(error, HasSubstr("This device makes: 720p60, 720p5994, 720p50, 1080p60, "));
    EXPECT_THAT(error, HasSubstr(", NTSC, 2160p30 (start with -mode=NAME or -mode=auto).\n"));
}

} // namespace
} // namespace lumo
