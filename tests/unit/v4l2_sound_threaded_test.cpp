// A capture card's sound read through ALSA: the file plugin of the test's own ALSA
// configuration reads a FIFO that ffmpeg fills in real time with a tone, as a card's USB sound
// arrives; what the sound thread queues comes out whole, in order and on time.
#include "fixtures/FFmpegProcess.h"
#include "fixtures/ScopedEnv.h"
#include "fixtures/ScratchDir.h"
#include "platform/decklink/v4l2/V4l2Sound.h"

#include <chrono>
#include <cmath>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace lumo::decklink {
namespace {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

using namespace std::chrono_literals;

class V4l2SoundTest : public testing::Test {
protected:
    void SetUp() override {
        if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) {
            GTEST_SKIP() << "needs ffmpeg (scripts/install-deps installs it)";
        }
        fifo_ = (scratch_.path() / "card.pcm").string();
        ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
        // ALSA reads $HOME/.asoundrc: a capture device whose input is the FIFO.
        std::ofstream(scratch_.path() / ".asoundrc")
            << "pcm.lumocard {\n  type file\n  slave.pcm null\n  file \"/dev/null\"\n"
            << "  infile \"" << fifo_ << "\"\n  format raw\n}\n";
    }

    test::ScratchDir scratch_;
    test::ScopedEnv home_{"HOME", scratch_.path().c_str()};
    std::string fifo_;
};

TEST_F(V4l2SoundTest, ACardsToneArrivesWholeAndInTime) {
    // 1 kHz left, 440 Hz right, 48 kHz 16-bit stereo, in real time, in writes of one period
    // (240 sample frames): the file plugin fills a period with one read of its input and
    // leaves the part a short read did not fill silent.
    test::FFmpegProcess sender(
        {"-re", "-f", "lavfi", "-i",
         "aevalsrc=0.5*sin(2*PI*1000*t)|0.5*sin(2*PI*440*t):s=48000:n=240:d=3", "-f", "s16le",
         "-ac", "2", "-y", fifo_});
    std::string error;
    std::unique_ptr<V4l2Sound> sound = V4l2Sound::open("lumocard", error);
    ASSERT_TRUE(sound) << error;
    std::vector<std::int16_t> all;
    std::vector<std::int16_t> packet(2 * 3200);
    const auto start = std::chrono::steady_clock::now();
    // One take per 60 Hz frame, as the capture thread makes them, for two seconds.
    while (std::chrono::steady_clock::now() - start < 2s) {
        std::this_thread::sleep_for(16667us);
        const std::size_t frames = sound->take(packet.data(), packet.size() / 2);
        all.insert(all.end(), packet.begin(), packet.begin() + 2 * frames);
    }
    ASSERT_FALSE(sound->failed()) << sound->failure();
    // Paced by the sender: about two seconds of it (the start waits for the first bytes).
    EXPECT_GT(all.size() / 2, 48000u * 3 / 2);
    EXPECT_LT(all.size() / 2, 48000u * 5 / 2);
    // Whole and in order: each channel's next sample follows from the two before it as a
    // sine's do (s[n+1] = 2 cos(w) s[n] - s[n-1]), within the rounding to 16 bits.
    for (int channel = 0; channel < 2; ++channel) {
        const double w = 2 * M_PI * (channel == 0 ? 1000.0 : 440.0) / 48000;
        std::size_t broken = 0;
        for (std::size_t n = 2; n < all.size() / 2; ++n) {
            const double predicted =
                2 * std::cos(w) * all[2 * (n - 1) + channel] - all[2 * (n - 2) + channel];
            if (std::abs(predicted - all[2 * n + channel]) > 4.0) {
                ++broken;
            }
        }
        // Under a sanitizer on a loaded machine the sender may miss its time, and the plugin
        // then fills the period it could not read with silence: a few breaks are the sender's.
        EXPECT_LE(broken, kSanitized ? 8u : 0u) << "channel " << channel;
    }
}

TEST_F(V4l2SoundTest, ADeviceThatIsNotThereSaysSo) {
    std::string error;
    EXPECT_FALSE(V4l2Sound::open("hw:CARD=NoSuchCard,DEV=0", error));
    EXPECT_FALSE(error.empty());
}

} // namespace
} // namespace lumo::decklink
