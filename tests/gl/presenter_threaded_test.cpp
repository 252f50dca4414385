// The presenter's frame hand-over with a real second thread: a capture-like thread calls onFrame
// as fast as it can while the main thread steps, uploads and draws. Every byte of frame n says
// n, so a picture put together from two frames shows in the uploaded texture. The
// ThreadSanitizer tree runs this too.
#include "base/FrameTrace.h"
#include "base/MainThreadWake.h"
#include "fixtures/PresenterFixture.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>
#include <vector>

// The GL driver (Mesa's software rasteriser) is not built with ThreadSanitizer: its threads
// synchronise in ways the sanitizer cannot see, so what it reports inside the driver is not
// this program's. Everything of Lumo's own stays checked.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
    return "race:swrast_dri.so\n";
}
#endif

namespace lumo {
namespace {

using lumo::test::PresenterTest;

TEST_F(PresenterTest, FramesHandedOverWhileTheMainThreadStepsAreNeverTorn) {
    start720p();
    constexpr std::uint64_t kFrames = 300;
    constexpr int kWidth = 1280;
    constexpr int kHeight = 720;
    constexpr std::size_t kBytes = static_cast<std::size_t>(kWidth) * kHeight * 2;
    std::atomic<bool> go{false};
    std::atomic<bool> done{false};

    std::thread capture([&] {
        std::vector<std::uint8_t> frame(kBytes);
        while (!go.load(std::memory_order_acquire)) {
            std::this_thread::yield();
        }
        for (std::uint64_t n = 1; n <= kFrames; ++n) {
            std::memset(frame.data(), static_cast<int>(n & 0xFF), frame.size());
            presenter_->onFrame(frame.data());
            // Now and then a pause, so that steps also find the writer idle.
            if (n % 16 == 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        }
        done.store(true, std::memory_order_release);
    });

    std::vector<std::uint8_t> texels(static_cast<std::size_t>(kWidth / 2) * kHeight * 4);
    std::uint64_t uploads = 0;
    std::uint64_t torn = 0;
    std::uint64_t backwards = 0;
    std::uint64_t last = 0;
    go.store(true, std::memory_order_release);
    // Bounded by the frame count, not by time: the writer ends, and then the newest frame is
    // shown by the next step.
    while (!(done.load(std::memory_order_acquire) && presenter_->framesShown() == kFrames)) {
        ASSERT_TRUE(presenter_->step());
        const std::uint64_t shown = presenter_->framesShown();
        if (shown == last) {
            continue;
        }
        if (shown < last) {
            ++backwards;
        }
        last = shown;
        ++uploads;
        glBindTexture(GL_TEXTURE_2D, presenter_->uyvyTexture());
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
        const auto value = static_cast<std::uint8_t>(shown & 0xFF);
        for (std::uint8_t byte : texels) {
            if (byte != value) {
                ++torn;
                break;
            }
        }
    }
    capture.join();

    EXPECT_EQ(torn, 0u) << "of " << uploads << " uploads";
    EXPECT_EQ(backwards, 0u);
    EXPECT_EQ(presenter_->framesReceived(), kFrames);
    EXPECT_EQ(last, kFrames);
    EXPECT_GE(uploads, 2u);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// The waiting loop on the running test signal, with the frame trace on: the capture thread wakes
// the sleeping main thread for each frame, and records into the trace while the main thread
// and the trace's writer do too. The loop shows the frames as they come, at most half of them
// overtaken by the next, and sleeps between them: it goes round a few times per frame, not the
// thousands of a loop that spins.
TEST_F(PresenterTest, TheWaitingLoopWakesForEachFrameAndTracesIt) {
    if (std::getenv("DISPLAY") == nullptr) {
        GTEST_SKIP() << "needs an X display (scripts/test starts one)";
    }
    layOutData();
    driver_ = std::make_unique<test::InstalledDriver>(test::oneDevice(decklink::DeviceOptions{}));
    capture_ = std::make_unique<DeckLinkCapture>(decklink::bmdModeHD720p60, true);
    presenter_ = std::make_unique<GLPresenter>(capture_.get(), 1280, 720, 60);
    ASSERT_TRUE(trace::start("trace.txt"));
    ASSERT_GE(wake::makeDescriptor(), 0);
    capture_->start();

    constexpr std::uint64_t kFrames = 60;
    std::uint64_t rounds = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (presenter_->framesShown() < kFrames && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(presenter_->step());
        wake::clear();
        presenter_->waitForWork(std::chrono::steady_clock::now() + std::chrono::seconds(1));
        ++rounds;
    }
    presenter_->shutdown();
    trace::stop();

    EXPECT_GE(presenter_->framesShown(), kFrames); // the number of the frame last shown
    std::ifstream file("trace.txt");
    std::stringstream text;
    text << file.rdbuf();
    std::size_t arrivals = 0;
    std::size_t swaps = 0;
    std::size_t overtaken = 0;
    std::istringstream lines(text.str());
    std::string line;
    while (std::getline(lines, line)) {
        arrivals += line.find(" arrive ") != std::string::npos ? 1 : 0;
        swaps += line.find(" swap ") != std::string::npos ? 1 : 0;
        // Those overtaken after the last frame shown (the capture ran on until the shutdown)
        // are not counted.
        const std::size_t drop = line.find(" drop-handover ");
        if (drop != std::string::npos &&
            std::stoull(line.substr(drop + 15)) <= presenter_->framesShown()) {
            ++overtaken;
        }
    }
    EXPECT_GE(arrivals, kFrames);
    // Each frame up to the last shown was shown or overtaken in the hand-over.
    EXPECT_EQ(swaps + overtaken, presenter_->framesShown());
    EXPECT_LE(rounds, 4 * swaps + 50) << "the loop does not sleep between frames";
    // Woken by each frame, the loop shows many of them (most, but under a sanitizer on a busy
    // machine a frame's drawing may take longer than its period); one that slept through the
    // frames until its one-second timeout would have shown one or two of the 60.
    EXPECT_GE(5 * swaps, presenter_->framesShown())
        << overtaken << " of " << presenter_->framesShown() << " overtaken";
}

} // namespace
} // namespace lumo
