// The real program on live sources as they come: ffmpeg senders on the loopback address that
// start late, stop and come back, named pipes nobody writes, image sequences that end. What the
// window shows is read back from the X server, what the console says from the probe file.
#include "fixtures/FFmpegProcess.h"
#include "fixtures/LumoProcess.h"
#include "fixtures/ScratchDir.h"
#include "fixtures/UdpRelay.h"
#include "fixtures/WindowPicture.h"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <iostream>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>

// The program under test is built as this test is: with AddressSanitizer or without.
#if defined(__SANITIZE_ADDRESS__)
#define LUMO_UNDER_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LUMO_UNDER_ADDRESS_SANITIZER 1
#endif
#endif

namespace lumo {
namespace {

using namespace std::chrono_literals;
using lumo::test::FFmpegProcess;
using lumo::test::LumoProcess;
using lumo::test::LumoRun;
using lumo::test::windowPictureNumber;
using testing::HasSubstr;
using Clock = std::chrono::steady_clock;

class LiveSources : public testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) {
            GTEST_SKIP() << "needs an X display (scripts/test starts one)";
        }
    }
    std::string path(const char* file) const { return (scratch_.path() / file).string(); }

    // A sender of numbered pictures in MPEG-TS to url, in real time, with a GOP of gop frames.
    static std::unique_ptr<FFmpegProcess> sender(const std::string& url, int gop,
                                                 const char* rate = "50") {
        return std::make_unique<FFmpegProcess>(std::vector<std::string>{
            "-re", "-f", "lavfi", "-i", lumo::test::numberedPictureSource(640, 360, rate), "-t",
            "120", "-c:v", "libx264", "-preset", "ultrafast", "-g", std::to_string(gop), "-f",
            "mpegts", url + "?pkt_size=1316"});
    }

    // How long until the window's picture number has changed three times (a moving picture),
    // within the limit; nothing when it did not move by then.
    static std::optional<double> secondsToMotion(unsigned long window,
                                                 std::chrono::milliseconds limit) {
        const auto start = Clock::now();
        std::optional<int> last;
        int changes = 0;
        while (Clock::now() - start < limit) {
            const std::optional<int> number = windowPictureNumber(window);
            if (number && last && *number != *last) {
                if (++changes >= 3) {
                    return std::chrono::duration<double>(Clock::now() - start).count();
                }
            }
            if (number) {
                last = number;
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

    lumo::test::ScratchDir scratch_;
};

// A stream with a long GOP (x264's default 250 frames, five seconds at 50 Hz) is cut off for a
// while and comes back mid-GOP, its next key frame seconds away: the picture moves again from
// the stream's first decodable picture, well within the GOP, not only from that key frame.
TEST_F(LiveSources, AReturningStreamMovesAgainWithinItsFirstGop) {
    const int port = lumo::test::freeUdpPort();
    const int relayPort = lumo::test::freeUdpPort();
    ASSERT_GT(port, 0);
    lumo::test::UdpRelay relay(relayPort, port);
    ASSERT_TRUE(relay.ok());
    const std::string url = "udp://127.0.0.1:" + std::to_string(port);
    std::unique_ptr<FFmpegProcess> sending =
        sender("udp://127.0.0.1:" + std::to_string(relayPort), 250);
    std::this_thread::sleep_for(300ms);

    LumoRun run;
    run.args = {"-disable-audio", "-mode=720p50"};
    run.env["LUMO_DEVICES"] = "media:" + url;
    LumoProcess lumo(run);
    const unsigned long window = lumo.waitForWindow();
    ASSERT_NE(window, 0u) << lumo.standardError() << lumo.log();
    ASSERT_TRUE(secondsToMotion(window, 10s)) << lumo.log();

    // Cut off until the device has given up on it and opens it again; then back, mid-GOP.
    relay.setBlackout(true);
    ASSERT_TRUE(lumo.waitForLog("stopped (nothing arrived for 1 s)", 10s)) << lumo.log();
    std::this_thread::sleep_for(700ms);
    relay.setBlackout(false);
    const std::optional<double> back = secondsToMotion(window, 8s);
    ASSERT_TRUE(back) << lumo.log();
    EXPECT_LT(*back, 2.5) << "the GOP is 5 s long";
    std::cout << "moving again " << *back << " s after the stream came back\n";
    sending->stop();
    lumo.requestClose();
    EXPECT_EQ(lumo.waitForExit(), std::optional<int>(0)) << lumo.standardError();
}

// A sender that starts 8 s after the program (past the 5 s that opening may take): the program
// starts all the same, "No signal" is on screen, and the picture appears when the sender starts.
// Then the sender stops and starts again five times: each time "No signal" and back, and the
// program holds no more descriptors, threads or memory than after the first return.
TEST_F(LiveSources, ASenderThatStartsLateAndComesAndGoesIsNoSignalAndBackEachTime) {
    const int port = lumo::test::freeUdpPort();
    ASSERT_GT(port, 0);
    const std::string url = "udp://127.0.0.1:" + std::to_string(port);
    const auto started = Clock::now();
    LumoRun run;
    run.args = {"-disable-audio", "-mode=720p50"};
    run.env["LUMO_DEVICES"] = "media:" + url;
    run.env["LUMO_PROBE_FILE"] = "probe.txt";
    LumoProcess lumo(run);
    const unsigned long window = lumo.waitForWindow(20s);
    ASSERT_NE(window, 0u) << lumo.standardError() << lumo.log();
    EXPECT_THAT(lumo.log(), HasSubstr("Display mode 720p 50Hz, 8 bit YUV supported. (with "
                                      "conversion).\n"));
    const std::string noSignal = "\tConsole: No signal: " + url;
    ASSERT_TRUE(lumo.waitForLastLine("probe.txt", noSignal + " (nothing arrived in time)", 10s))
        << lumo.lastLine("probe.txt");
    std::this_thread::sleep_until(started + 8s);

    std::unique_ptr<FFmpegProcess> sending = sender(url, 25);
    ASSERT_TRUE(secondsToMotion(window, 10s)) << lumo.log();
    EXPECT_TRUE(lumo.waitForLastLine("probe.txt", "\tConsole: |", 5s))
        << lumo.lastLine("probe.txt");
    EXPECT_THAT(lumo.log(), HasSubstr("Media source \"" + url + "\" is there now.\n"));

    int descriptors = -1;
    int threads = -1;
    long memory = -1;
    for (int cycle = 0; cycle < 5; ++cycle) {
        SCOPED_TRACE(cycle);
        sending->stop();
        ASSERT_TRUE(lumo.waitForLastLine("probe.txt", noSignal + " (nothing arrived for 1 s)", 10s))
            << lumo.lastLine("probe.txt");
        sending = sender(url, 25);
        ASSERT_TRUE(secondsToMotion(window, 10s)) << lumo.log();
        EXPECT_TRUE(lumo.waitForLastLine("probe.txt", "\tConsole: |", 5s));
        if (cycle == 0) {
            descriptors = lumo.openDescriptors();
            threads = lumo.threads();
            memory = lumo.residentKiB();
            ASSERT_GT(descriptors, 0);
            continue;
        }
        EXPECT_EQ(lumo.openDescriptors(), descriptors);
        EXPECT_EQ(lumo.threads(), threads);
        std::cout << "after return " << cycle + 1 << ": " << lumo.residentKiB() << " KiB\n";
#if defined(LUMO_UNDER_ADDRESS_SANITIZER)
        // AddressSanitizer keeps freed memory aside for a while (its quarantine): the program
        // grows by what it frees, up to the quarantine's bound.
        continue;
#endif
        EXPECT_LT(lumo.residentKiB(), memory + 20 * 1024);
    }
    sending->stop();
    const std::string log = lumo.log();
    lumo.requestClose();
    EXPECT_EQ(lumo.waitForExit(), std::optional<int>(0)) << lumo.standardError();
    // One line each way per return, nothing for the attempts in between.
    const auto count = [&](const std::string& text) {
        std::size_t n = 0;
        for (std::size_t at = log.find(text); at != std::string::npos;
             at = log.find(text, at + 1)) {
            ++n;
        }
        return n;
    };
    EXPECT_EQ(count("stopped (nothing arrived for 1 s); no signal until it returns."), 5u) << log;
    EXPECT_EQ(count("\" is back."), 5u) << log;
    EXPECT_EQ(count("cannot be opened"), 1u) << log;
}

// A named pipe that nobody writes, and one whose writer has gone: the program waits for a
// writer without blocking, so SIGTERM ends it within 2 s, with exit code 0 and the screen
// saver's timeout put back; also during start-up, while the pipe is being opened.
TEST_F(LiveSources, APipeWithoutWriterNeverHoldsTheProgramBack) {
    const int savedTimeout = lumo::test::screenSaverTimeout();
    lumo::test::setScreenSaverTimeout(321);
    struct Case {
        const char* name;
        bool writerComesAndGoes;
        bool duringStartUp;
    };
    const Case cases[] = {
        {"no writer, during start-up", false, true},
        {"no writer, running", false, false},
        {"a writer that goes", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string fifo = path("frames.nut");
        std::filesystem::remove(fifo);
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        LumoRun run;
        run.args = {"-disable-audio", "-mode=720p50"};
        run.env["LUMO_DEVICES"] = "media:nut:" + fifo + " live=1";
        LumoProcess lumo(run);
        std::unique_ptr<FFmpegProcess> writer;
        if (c.duringStartUp) {
            std::this_thread::sleep_for(1s);
        } else {
            ASSERT_NE(lumo.waitForWindow(20s), 0u) << lumo.standardError() << lumo.log();
        }
        if (c.writerComesAndGoes) {
            writer = std::make_unique<FFmpegProcess>(std::vector<std::string>{
                "-re", "-f", "lavfi", "-i", lumo::test::numberedPictureSource(320, 180, "50"), "-t",
                "1", "-c:v", "rawvideo", "-pix_fmt", "uyvy422", "-f", "nut", "-y", fifo});
            ASSERT_TRUE(lumo.waitForLog("is there now.\n", 10s)) << lumo.log();
            ASSERT_EQ(writer->wait(10s), std::optional<int>(0));
            ASSERT_TRUE(lumo.waitForLog("(the stream ended); no signal until it returns.\n", 10s))
                << lumo.log();
            std::this_thread::sleep_for(700ms); // waiting for the next writer by now
        }
        const auto signalled = Clock::now();
        lumo.sendSignal(SIGTERM);
        EXPECT_EQ(lumo.waitForExit(5s), std::optional<int>(0)) << lumo.log();
        EXPECT_LT(Clock::now() - signalled, 2s);
        EXPECT_EQ(lumo::test::screenSaverTimeout(), 321);
        EXPECT_EQ(lumo.errorLog(), "");
    }
    lumo::test::setScreenSaverTimeout(savedTimeout);
}

// An image sequence, which FFmpeg reads as a stream (it cannot seek), that ends: it is opened
// again at most twice a second, and its coming and going does not fill the log.
TEST_F(LiveSources, AnImageSequenceThatEndsIsOpenedAgainAtMostTwiceASecond) {
    std::filesystem::create_directory(path("frames"));
    ASSERT_TRUE(lumo::test::runFFmpeg({"-f", "lavfi", "-i",
                                       lumo::test::numberedPictureSource(160, 90, "25"), "-t",
                                       "0.2", path("frames/%03d.png")}));
    LumoRun run;
    run.args = {"-disable-audio", "-mode=720p50"};
    run.env["LUMO_DEVICES"] = "media:image2:" + path("frames/%03d.png");
    LumoProcess lumo(run);
    ASSERT_NE(lumo.waitForWindow(20s), 0u) << lumo.standardError() << lumo.log();
    // Count the openings of the first picture for six seconds.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, path("frames").c_str(), IN_OPEN), 0);
    int opens = 0;
    const auto start = Clock::now();
    while (Clock::now() - start < 6s) {
        alignas(inotify_event) char events[4096];
        const ssize_t got = ::read(watch, events, sizeof events);
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            opens += event->len > 0 && std::string(event->name) == "001.png" ? 1 : 0;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
        std::this_thread::sleep_for(20ms);
    }
    ::close(watch);
    std::cout << opens << " openings in 6 s\n";
    const std::string log = lumo.log();
    lumo.requestClose();
    EXPECT_EQ(lumo.waitForExit(), std::optional<int>(0)) << lumo.standardError();
    EXPECT_GE(opens, 3) << "it is opened again";
    EXPECT_LE(opens, 13) << "at most twice a second";
    EXPECT_LT(std::count(log.begin(), log.end(), '\n'), 30) << log;
}

} // namespace
} // namespace lumo
