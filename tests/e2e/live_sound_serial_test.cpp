// The sound of live streams through the real program, heard in SDL's disk output: MPEG-TS over
// UDP on the loopback address, sent in real time by ffmpeg, its sound multiplexed in bursts well
// behind its pictures. On two processor cores that two CPU-bound programs keep busy, after the
// fill that starts the sound, nothing is inserted or trimmed and the tone never rests; a sender
// that starts again, lost datagrams and a switch to streams of other rates and layouts bring the
// sound back within a second.
//
// The CI suite makes short runs of two kinds of stream. LUMO_LIVE_SOAK_SECONDS makes each run
// longer and LUMO_LIVE_SOAK_ALL=1 adds the others (scripts/live-soak: all six, 30 s each).
#include "fixtures/BusyCores.h"
#include "fixtures/FFmpegProcess.h"
#include "fixtures/LumoProcess.h"
#include "fixtures/ScratchDir.h"
#include "fixtures/ToneMeasure.h"
#include "fixtures/UdpRelay.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <iterator>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace lumo {
namespace {

using namespace std::chrono_literals;
using lumo::test::FFmpegProcess;
using lumo::test::LumoProcess;
using lumo::test::LumoRun;
using lumo::test::runFFmpeg;
using testing::HasSubstr;
using testing::Not;

constexpr std::size_t kRate = 48000;

int settingOf(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && std::atoi(value) > 0 ? std::atoi(value) : fallback;
}

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// What the sound output did, from its trace (LUMO_SOUND_TRACE): the silence steps of the fill
// that starts the sound, and those after it.
struct Corrections {
    int fillSteps = 0;
    int inserts = 0;
};
Corrections correctionsOf(const std::string& trace) {
    Corrections c;
    bool sound = false;
    std::istringstream lines(trace);
    std::string line;
    while (std::getline(lines, line)) {
        long long microseconds = 0;
        char kind[16] = {};
        unsigned stream = 0;
        unsigned amount = 0;
        if (std::sscanf(line.c_str(), "%lld %15s %u %u", &microseconds, kind, &stream, &amount) !=
            4) {
            continue;
        }
        const std::string k = kind;
        if (k == "sound") {
            sound = true;
        } else if (k == "silence") {
            ++(sound ? c.inserts : c.fillSteps);
        }
    }
    return c;
}

class LiveSound : public testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) {
            GTEST_SKIP() << "needs an X display (scripts/test starts one)";
        }
    }
    std::string path(const std::string& file) const { return (scratch_.path() / file).string(); }

    // A clip of moving pictures and a 1 kHz tone, long enough for the run (a sender that loops
    // a clip breaks its timestamps at the seam).
    bool makeClip(const std::string& file, const std::string& size, const std::string& rate,
                  const std::string& codec, int seconds, const std::string& layout = "stereo",
                  int sampleRate = 48000, const std::string& bitRate = "192k") {
        std::vector<std::string> args = {
            "-f",       "lavfi",
            "-i",       "testsrc2=size=" + size + ":rate=" + rate,
            "-f",       "lavfi",
            "-i",       "sine=frequency=1000:sample_rate=" + std::to_string(sampleRate),
            "-t",       std::to_string(seconds),
            "-c:v",     "libx264",
            "-preset",  "ultrafast",
            "-b:v",     "4M",
            "-g",       "50",
            "-pix_fmt", "yuv420p"};
        if (codec.empty()) {
            args.push_back("-an");
        } else {
            args.insert(args.end(), {"-c:a", codec, "-channel_layout", layout, "-b:a", bitRate});
        }
        args.push_back(path(file));
        return runFFmpeg(args, 300s);
    }

    static std::unique_ptr<FFmpegProcess> send(const std::string& clip, int port) {
        return std::make_unique<FFmpegProcess>(
            std::vector<std::string>{"-re", "-i", clip, "-c", "copy", "-f", "mpegts",
                                     "udp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1316"});
    }

    lumo::test::ScratchDir scratch_;
};

TEST_F(LiveSound, OnTwoBusyCoresAStreamsSoundIsContinuousAfterTheFill) {
    const int seconds = settingOf("LUMO_LIVE_SOAK_SECONDS", 12);
    struct Case {
        const char* name;
        const char* size;
        const char* rate;
        const char* codec;
        const char* mode;
        bool always;
        const char* bitRate = "192k";
    };
    const Case cases[] = {
        {"720p50 AAC", "1280x720", "50", "aac", "-mode=720p50", true},
        {"1080p59.94 AC-3", "1920x1080", "60000/1001", "ac3", "-mode=1080p5994", true},
        // Small frames, many to a PES packet, of which MPEG-TS stamps only the first; opened
        // before the sound's rate is known, the stream's other frames come without a stamp.
        {"720p50 AAC at 64 kb/s", "1280x720", "50", "aac", "-mode=720p50", false, "64k"},
        {"720p50 MP2", "1280x720", "50", "mp2", "-mode=720p50", false},
        {"720p50 AC-3", "1280x720", "50", "ac3", "-mode=720p50", false},
        {"1080p59.94 AAC", "1920x1080", "60000/1001", "aac", "-mode=1080p5994", false},
        {"1080p59.94 MP2", "1920x1080", "60000/1001", "mp2", "-mode=1080p5994", false},
    };
    const bool all = settingOf("LUMO_LIVE_SOAK_ALL", 0) == 1;
    const cpu_set_t cores = lumo::test::firstTwoCores();
    int refused = 0;
    for (const Case& c : cases) {
        if (!c.always && !all) {
            continue;
        }
        SCOPED_TRACE(c.name);
        const std::string clip = std::string(c.codec) + c.size + c.bitRate + ".mkv";
        ASSERT_TRUE(
            makeClip(clip, c.size, c.rate, c.codec, seconds + 8, "stereo", 48000, c.bitRate));
        const int port = lumo::test::freeUdpPort();
        std::unique_ptr<FFmpegProcess> sender = send(path(clip), port);
        LumoRun run;
        run.args = {c.mode};
        run.env["LUMO_DEVICES"] = "media:udp://127.0.0.1:" + std::to_string(port);
        run.env["SDL_AUDIODRIVER"] = "disk";
        run.env["SDL_DISKAUDIOFILE"] = "sound.raw";
        run.env["LUMO_SOUND_TRACE"] = "trace.txt";
        std::optional<LumoProcess> lumo;
        std::optional<lumo::test::CpuHogs> hogs;
        {
            lumo::test::ScopedAffinity affinity(cores);
            if (affinity.pinned()) {
                hogs.emplace(2, cores);
            }
            lumo.emplace(run);
        }
        ASSERT_NE(lumo->waitForWindow(), 0u) << lumo->standardError();
        ASSERT_TRUE(lumo->waitForLog("sound of this source arrives up to ", 15s)) << lumo->log();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        lumo->requestClose();
        ASSERT_EQ(lumo->waitForExit(), std::optional<int>(0)) << lumo->standardError();
        hogs.reset();
        sender->stop();

        const std::string log = lumo->log();
        const Corrections corrections = correctionsOf(lumo->file("trace.txt"));
        const std::string raw = lumo->file("sound.raw");
        // From the third second on, when the tone has long begun.
        const std::vector<lumo::test::SilentStretch> gaps =
            lumo::test::silentStretches(raw, 0, 2 * kRate, kRate / 200);
        std::size_t silent = 0;
        for (const auto& gap : gaps) {
            silent += gap.frames;
        }
        std::printf("%s, %d s: start-up fill %d steps; after it %d silence inserts, %d trims; "
                    "%zu gaps (%.1f ms) in the sound; %d log lines\n",
                    c.name, seconds, corrections.fillSteps, corrections.inserts,
                    count(log, "AUDIO BUFFER OVERRUN"), gaps.size(), 1000.0 * silent / kRate,
                    count(log, "\n"));
        std::fflush(stdout);
        EXPECT_GT(corrections.fillSteps, 0) << "the sound starts with the fill";
        const std::vector<float> sound = lumo::test::diskChannel(raw, 0, 3 * kRate, kRate);
        ASSERT_EQ(sound.size(), kRate);
        // ffmpeg's sine is at -18 dBFS, played at 75 % volume.
        EXPECT_GT(std::sqrt(lumo::test::tonePower(sound, 1000)), 0.05) << "the tone is there";
        // Nothing said while it plays: the start's lines, the fill's, and the end's.
        EXPECT_EQ(count(log, "stopped ("), 0) << log;
        EXPECT_EQ(count(log, "jumped"), 0) << log;
        EXPECT_EQ(count(log, "its sound changed"), 0) << log;
        EXPECT_LE(count(log, "\n") - 3 * corrections.fillSteps, 15) << log;
        if (log.find("The sound threads run without real-time priority") != std::string::npos) {
            ++refused;
            continue;
        }
        EXPECT_EQ(corrections.inserts, 0);
        EXPECT_EQ(count(log, "AUDIO BUFFER OVERRUN"), 0);
        EXPECT_TRUE(gaps.empty()) << gaps.size() << " gaps, the first at "
                                  << (gaps.empty() ? 0 : gaps[0].first) << " for "
                                  << (gaps.empty() ? 0 : gaps[0].frames) << " frames";
    }
    if (refused > 0) {
        GTEST_SKIP() << "real-time scheduling is refused on this machine (see lumo.log), so the "
                        "sound's timing on busy cores is not held; the tones and the log were "
                        "checked";
    }
}

// The stream's sender starts again after a 0.3 s pause (its timestamps start again), then 1 % of
// its datagrams is lost for 10 s, then it is held up for half a second, then it switches to
// streams of other rates and layouts, one without sound: after each switch the sound is back
// within a second, a lost datagram silences it for less than half of one, the hold-up for about
// its own length, and nothing else goes silent.
TEST_F(LiveSound, ARestartLostDatagramsAndOtherStreamsBringTheSoundBackWithinASecond) {
    ASSERT_TRUE(makeClip("a.mkv", "640x360", "50", "aac", 40));
    ASSERT_TRUE(makeClip("b.mkv", "640x360", "50", "aac", 10, "stereo", 44100));
    ASSERT_TRUE(makeClip("c.mkv", "640x360", "50", "ac3", 10, "5.1"));
    ASSERT_TRUE(makeClip("d.mkv", "640x360", "50", "", 10));
    ASSERT_TRUE(makeClip("e.mkv", "640x360", "50", "mp2", 10));
    const int port = lumo::test::freeUdpPort();
    const int relayPort = lumo::test::freeUdpPort();
    lumo::test::UdpRelay relay(relayPort, port);
    ASSERT_TRUE(relay.ok());
    std::unique_ptr<FFmpegProcess> sender = send(path("a.mkv"), relayPort);
    LumoRun run;
    run.args = {"-mode=720p50"};
    run.env["LUMO_DEVICES"] = "media:udp://127.0.0.1:" + std::to_string(port);
    run.env["SDL_AUDIODRIVER"] = "disk";
    run.env["SDL_DISKAUDIOFILE"] = "sound.raw";
    LumoProcess lumo(run);
    ASSERT_NE(lumo.waitForWindow(), 0u) << lumo.standardError();
    ASSERT_TRUE(lumo.waitForLog("sound of this source arrives up to ", 15s)) << lumo.log();
    std::this_thread::sleep_for(2s);

    // A restart after 0.3 s.
    sender->stop();
    std::this_thread::sleep_for(300ms);
    sender = send(path("a.mkv"), relayPort);
    std::this_thread::sleep_for(3s);
    // 1 % lost for 10 s.
    relay.setLoss(0.01);
    std::this_thread::sleep_for(10s);
    relay.setLoss(0);
    std::this_thread::sleep_for(2s);
    // Held up as a whole for half a second: silent for the hold-up, then on at its delay, with
    // nothing opened again or re-aligned.
    const std::size_t logBeforeHoldUp = lumo.log().size();
    sender->holdUp(500ms);
    std::this_thread::sleep_for(2s);
    const std::string holdUpLog = lumo.log().substr(logBeforeHoldUp);
    EXPECT_THAT(holdUpLog, HasSubstr("too late to play whole")) << holdUpLog;
    EXPECT_THAT(holdUpLog, Not(HasSubstr("opened again"))) << holdUpLog;
    EXPECT_THAT(holdUpLog, Not(HasSubstr("jumped"))) << holdUpLog;
    // Other streams, one after the other, each switched to after 0.3 s.
    for (const char* clip : {"b.mkv", "c.mkv", "d.mkv", "e.mkv"}) {
        sender->stop();
        std::this_thread::sleep_for(300ms);
        sender = send(path(clip), relayPort);
        std::this_thread::sleep_for(3s);
    }
    sender->stop();
    const std::string log = lumo.log();
    lumo.requestClose();
    ASSERT_EQ(lumo.waitForExit(), std::optional<int>(0)) << lumo.standardError();

    const std::string raw = lumo.file("sound.raw");
    const std::vector<lumo::test::SilentStretch> gaps =
        lumo::test::silentStretches(raw, 0, 3 * kRate, kRate / 50);
    std::printf("relay: %llu datagrams, %llu dropped; %zu silences over 20 ms:",
                static_cast<unsigned long long>(relay.relayed()),
                static_cast<unsigned long long>(relay.dropped()), gaps.size());
    for (const auto& gap : gaps) {
        std::printf(" %.0f ms at %.1f s", 1000.0 * gap.frames / kRate,
                    static_cast<double>(gap.first) / kRate);
    }
    std::printf("\n");
    std::fflush(stdout);
    EXPECT_GT(relay.dropped(), 20u) << "a hundredth of 10 s of datagrams";
    // The stream without sound is silent for its three seconds; every other silence is the
    // pause of a switch and the time the sound takes to come back, within a second of it.
    std::size_t longest = 0;
    std::size_t others = 0;
    for (const auto& gap : gaps) {
        if (gap.frames > longest) {
            others = std::max(others, longest);
            longest = gap.frames;
        } else {
            others = std::max(others, gap.frames);
        }
    }
    // A datagram lost costs the sound it carried and little more: the frames after it are found
    // again at once, whatever the demultiplexer makes of them (the tone's frames are alike, which
    // can hold its parser out of step for a long while). Outside the ten seconds of losses, only
    // the restart, the switches and the end fall silent.
    const auto restart = std::find_if(gaps.begin(), gaps.end(),
                                      [](const auto& gap) { return gap.frames > kRate / 2; });
    ASSERT_NE(restart, gaps.end()) << "the restart's pause";
    std::size_t lossSilence = 0;
    std::size_t elsewhere = 1;
    std::size_t holdUpSilence = 0;
    for (auto gap = std::next(restart); gap != gaps.end(); ++gap) {
        if (gap->first > restart->first + 29 * kRate / 2 &&
            gap->first < restart->first + 33 * kRate / 2) {
            holdUpSilence += gap->frames;
        } else if (gap->first > restart->first + 3 * kRate &&
                   gap->first < restart->first + 14 * kRate) {
            EXPECT_LT(gap->frames, kRate / 2)
                << "a silence of " << 1000 * gap->frames / kRate << " ms among lost datagrams\n"
                << log;
            lossSilence += gap->frames;
        } else {
            ++elsewhere;
        }
    }
    EXPECT_LT(lossSilence, kRate) << "a tenth of the ten seconds at the most";
    EXPECT_GT(holdUpSilence, kRate / 4) << "the hold-up's sound is lost";
    EXPECT_LT(holdUpSilence, 3 * kRate / 4) << "its half second and little more\n" << log;
    EXPECT_LE(elsewhere, 8u) << log;
    EXPECT_GT(longest, 2 * kRate) << "the stream without sound";
    EXPECT_LT(longest, 9 * kRate / 2) << "its three seconds, the pause and at most a second more";
    EXPECT_LT(others, kRate * 13 / 10) << "0.3 s of pause and at most a second more\n" << log;
    // The tone at the end, in the last stream's sound.
    const std::size_t frames = raw.size() / (sizeof(float) * lumo::test::kDiskChannels);
    ASSERT_GT(frames, 3 * kRate);
    const std::vector<float> last = lumo::test::diskChannel(raw, 0, frames - 2 * kRate, kRate);
    EXPECT_GT(std::sqrt(lumo::test::tonePower(last, 1000)), 0.05);
}

// AAC of small frames (64 kb/s), many to each of MPEG-TS's PES packets, of which only the first
// carries a timestamp: a stream opened before its sound's rate was known gets the others without
// one. They follow the stamped frame before them; taken for sound that is not its codec's, the
// stream was opened again at once, and its first second was lost.
TEST_F(LiveSound, SmallAacFramesWithoutTimestampsFollowTheOneBefore) {
    ASSERT_TRUE(makeClip("s.mkv", "1280x720", "50", "aac", 12, "stereo", 48000, "64k"));
    const int port = lumo::test::freeUdpPort();
    std::unique_ptr<FFmpegProcess> sender = send(path("s.mkv"), port);
    LumoRun run;
    run.args = {"-mode=720p50"};
    run.env["LUMO_DEVICES"] = "media:udp://127.0.0.1:" + std::to_string(port);
    run.env["SDL_AUDIODRIVER"] = "disk";
    run.env["SDL_DISKAUDIOFILE"] = "sound.raw";
    LumoProcess lumo(run);
    ASSERT_NE(lumo.waitForWindow(), 0u) << lumo.standardError();
    ASSERT_TRUE(lumo.waitForLog("sound of this source arrives up to ", 15s)) << lumo.log();
    std::this_thread::sleep_for(5s);
    lumo.requestClose();
    ASSERT_EQ(lumo.waitForExit(), std::optional<int>(0)) << lumo.standardError();
    sender->stop();

    const std::string log = lumo.log();
    EXPECT_EQ(count(log, "its sound changed"), 0) << log;
    const std::string raw = lumo.file("sound.raw");
    const std::vector<float> middle = lumo::test::diskChannel(raw, 0, 3 * kRate, kRate);
    ASSERT_EQ(middle.size(), kRate);
    EXPECT_GT(std::sqrt(lumo::test::tonePower(middle, 1000)), 0.05);
    for (const auto& gap : lumo::test::silentStretches(raw, 0, 2 * kRate, kRate / 20)) {
        EXPECT_GE(gap.first, 6 * kRate)
            << 1000 * gap.frames / kRate << " ms of silence at " << gap.first / kRate << " s";
    }
}

// AAC as Matroska (and FLV, MP4) carry it has no ADTS headers of its own: a live stream of it
// through a named pipe keeps its sound, is not taken for a stream whose codec changed, and is
// not opened again (which would lose what the pipe holds).
TEST_F(LiveSound, AacWithoutAdtsHeadersThroughAPipeKeepsItsSound) {
    ASSERT_TRUE(makeClip("m.mkv", "640x360", "50", "aac", 8));
    const std::string fifo = path("live.mkv");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    LumoRun run;
    run.args = {"-mode=720p50"};
    run.env["LUMO_DEVICES"] = "media:" + fifo;
    run.env["SDL_AUDIODRIVER"] = "disk";
    run.env["SDL_DISKAUDIOFILE"] = "sound.raw";
    LumoProcess lumo(run);
    ASSERT_NE(lumo.waitForWindow(), 0u) << lumo.standardError();
    FFmpegProcess writer(
        {"-re", "-i", path("m.mkv"), "-c", "copy", "-f", "matroska", "-live", "1", "-y", fifo});
    ASSERT_TRUE(lumo.waitForLog("sound of this source arrives up to ", 15s)) << lumo.log();
    EXPECT_EQ(writer.wait(15s), std::optional<int>(0));
    ASSERT_TRUE(lumo.waitForLog("(the stream ended); no signal until it returns.\n", 5s))
        << lumo.log();
    lumo.requestClose();
    ASSERT_EQ(lumo.waitForExit(), std::optional<int>(0)) << lumo.standardError();

    const std::string log = lumo.log();
    EXPECT_EQ(count(log, "its sound changed"), 0) << log;
    EXPECT_EQ(count(log, "stopped ("), 1) << "only at its end\n" << log;
    const std::string raw = lumo.file("sound.raw");
    // From the third second of sound to the fifth, well within the stream's eight: the tone, and
    // no silence.
    const std::vector<float> middle = lumo::test::diskChannel(raw, 0, 3 * kRate, kRate);
    ASSERT_EQ(middle.size(), kRate);
    EXPECT_GT(std::sqrt(lumo::test::tonePower(middle, 1000)), 0.05);
    for (const auto& gap : lumo::test::silentStretches(raw, 0, 2 * kRate, kRate / 20)) {
        EXPECT_GE(gap.first, 5 * kRate) << 1000 * gap.frames / kRate << " ms of silence";
    }
}

} // namespace
} // namespace lumo
