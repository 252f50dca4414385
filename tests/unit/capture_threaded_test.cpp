// The capture source on the running test signal: the driver's own threads call back while
// the main thread registers, stops and raises failures.
#include "base/RTAssert.h"
#include "capture/DeckLinkCapture.h"
#include "fixtures/CaptureFixtures.h"
#include "fixtures/ScratchDir.h"
#include "platform/decklink/testsignal/TestSignal.h"
#include "platform/decklink/testsignal/TestSignalDevice.h"

#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace lumo {
namespace {

using namespace decklink;
using lumo::test::InstalledDriver;
using lumo::test::oneDevice;
using lumo::test::ScratchDir;

// A frame listener slower than a frame period that decodes the frame number of each frame it
// receives.
class SlowDecodingListener : public FrameListener {
public:
    SlowDecodingListener(int width, int height)
        : width(width)
        , height(height) {}

    void onFrame(const decklink::FramePlanes& frame) override {
        const auto number = decodeFrameNumber(frame.planes[0], width, height);
        if (!number || (count > 0 && *number <= last)) {
            ++outOfOrder;
        }
        if (number) {
            last = *number;
        }
        ++count;
        std::this_thread::sleep_for(std::chrono::milliseconds(25)); // 1.5 frame periods at 60 Hz
    }

    // Capture thread only while the streams run; read after they stopped.
    int width;
    int height;
    std::uint64_t count = 0;
    std::uint64_t last = 0;
    std::uint64_t outOfOrder = 0;
};

TEST(CaptureRunning, ASlowListenerLosesFramesByTheRuleAndSeesThemInOrder) {
    TestSignalInput* input = nullptr;
    DeviceOptions options;
    options.queueCapacity = 4;
    options.onInputCreated = [&](TestSignalInput& created) { input = &created; };
    InstalledDriver driver(oneDevice(options));

    DeckLinkCapture capture(bmdModeHD720p60, true);
    SlowDecodingListener listener(1280, 720);
    capture.frameListener() = &listener;
    capture.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    capture.frameListener() = nullptr;
    capture.stop();

    ASSERT_NE(input, nullptr);
    // The driver called back for more frames than reached the listener: the rest had newer
    // frames waiting behind them and were dropped, video and audio alike.
    EXPECT_GT(listener.count, 10u);
    EXPECT_GT(input->framesDelivered(), listener.count);
    EXPECT_EQ(listener.outOfOrder, 0u);
    EXPECT_FALSE(capture.captureFailed());
}

TEST(CaptureRunning, AFailureOnTheCaptureThreadIsRaisedOnTheMainThread) {
    ScratchDir scratch;
    struct FailingOnThirdFrame : FrameListener {
        void onFrame(const decklink::FramePlanes&) override {
            if (++frames == 3) {
                RT_ASSERT("Audio", false, "push", "Failure on the capture thread.");
            }
        }
        int frames = 0; // capture thread only
    } listener;
    InstalledDriver driver(oneDevice(DeviceOptions{}));
    DeckLinkCapture capture(bmdModeHD720p60, true);
    capture.frameListener() = &listener;
    ::testing::internal::CaptureStderr();
    capture.start();

    bool raised = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!raised && std::chrono::steady_clock::now() < deadline) {
        try {
            capture.raiseCaptureFailure(); // as the presenter's step does
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } catch (const RTAssertException&) {
            raised = true;
        }
    }
    capture.frameListener() = nullptr;
    capture.stop();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(raised);
    EXPECT_NE(err.find("# Message: Failure on the capture thread.\n"), std::string::npos);
}

TEST(CaptureRunning, UnregisteringTheFrameListenerWhileFramesArriveIsSafe) {
    InstalledDriver driver(oneDevice(DeviceOptions{}));
    DeckLinkCapture capture(bmdModeHD720p60, false);
    lumo::test::CountingListener listener(1280 * 720 * 2);
    capture.frameListener() = &listener;
    capture.audioListener() = &listener;
    capture.start();
    while (listener.frames.load(std::memory_order_acquire) < 5) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    capture.frameListener() = nullptr; // as the presenter's shutdown does, before stop
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::uint64_t framesAfter = listener.frames.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    capture.stop();
    // At most one callback was already past the pointer when it was cleared.
    EXPECT_EQ(listener.frames.load(), framesAfter);
    EXPECT_GT(listener.audioPackets.load(), 5u); // audio still flowed
}

} // namespace
} // namespace lumo
