// Teardown while the driver's threads still call back: a stop that fails leaves the streams
// running, and the listeners go one after the other. Nothing may reach a listener that has
// gone (under AddressSanitizer a call into one is a heap-use-after-free), and the capture
// source's own destructor tries the stop again.
#include "audio/AudioRenderer.h"
#include "base/RTAssert.h"
#include "capture/DeckLinkCapture.h"
#include "fixtures/CaptureFixtures.h"
#include "fixtures/ScratchDir.h"
#include "platform/audio_out/AudioOutput.h"
#include "platform/decklink/testsignal/TestSignalDevice.h"

#include <atomic>
#include <chrono>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

namespace lumo {
namespace {

using namespace decklink;
using lumo::test::InstalledDriver;
using lumo::test::oneDevice;
using lumo::test::ScratchDir;
using ::testing::ElementsAre;

// Counts the pushes that reach it; everything else succeeds. Outlives the renderer, as the
// program's output does.
class CountingOutput final : public audio_out::AudioOutput {
public:
    bool initialize(int) override { return true; }
    audio_out::StreamHandle createStream(int, int, audio_out::SampleType) override {
        return ++streams_;
    }
    bool play(audio_out::StreamHandle, bool) override { return true; }
    std::int64_t bufferedBytes(audio_out::StreamHandle) override {
        return 15000;
    } // within the level the renderer holds
    std::int64_t push(audio_out::StreamHandle, const void*, std::uint32_t length) override {
        pushes.fetch_add(1, std::memory_order_relaxed);
        return length;
    }
    int lastError() const override { return 0; }
    void setStreamVolume(int) override {}
    void release() override {}

    std::atomic<int> pushes{0};

private:
    audio_out::StreamHandle streams_ = 0;
};

// Waits, within a generous bound, until condition holds.
template <typename Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A listener's destructor clears its slot while the driver's thread may be inside a call to
// it: the clear returns only after that call has ended, so the listener's memory outlives it.
TEST(TeardownAfterAFailedStop, ClearingASlotWaitsForTheCallInFlight) {
    struct HeldListener : FrameListener {
        void onFrame(const decklink::FramePlanes&) override {
            inside = true;
            while (!released) {
                std::this_thread::yield();
            }
            finished = true;
        }
        std::atomic<bool> inside{false};
        std::atomic<bool> released{false};
        std::atomic<bool> finished{false};
    } held;
    ListenerSlot<FrameListener> slot;
    slot = &held;
    std::thread driver(
        [&] { slot.call([](FrameListener& l) { l.onFrame(decklink::FramePlanes{}); }); });
    ASSERT_TRUE(eventually([&] { return held.inside.load(); }));

    std::atomic<bool> cleared{false};
    bool finishedWhenCleared = false;
    std::thread leaving([&] {
        slot.clear(&held);
        finishedWhenCleared = held.finished;
        cleared = true;
    });
    // A clear that did not wait would be back long before this.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (!cleared && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(cleared) << "the clear returned while the call was still running";
    held.released = true;
    driver.join();
    leaving.join();
    EXPECT_TRUE(finishedWhenCleared);
    EXPECT_EQ(slot.load(), nullptr);
}

TEST(TeardownAfterAFailedStop, NothingReachesTheAudioRendererOnceItHasGone) {
    ScratchDir scratch;
    TestSignalInput* input = nullptr;
    auto log = std::make_shared<CallLog>();
    DeviceOptions options;
    options.failingCall = DeviceCall::StopStreams;
    options.callLog = log;
    options.onInputCreated = [&](TestSignalInput& created) { input = &created; };
    InstalledDriver driver(oneDevice(options));

    auto capture = std::make_unique<DeckLinkCapture>(bmdModeHD720p60, false);
    CountingOutput output;
    auto renderer = std::make_unique<AudioRenderer>(capture.get(), output);
    capture->start();
    ASSERT_TRUE(eventually([&] { return output.pushes.load() >= 2; }));

    ::testing::internal::CaptureStderr();
    EXPECT_THROW(capture->stop(), RTAssertException); // the streams go on
    ::testing::internal::GetCapturedStderr();
    renderer.reset();
    const int pushesWhenGone = output.pushes.load();
    const std::uint64_t delivered = input->framesDelivered();
    // Callbacks go on arriving after the renderer has gone; none reaches it.
    ASSERT_TRUE(eventually([&] { return input->framesDelivered() >= delivered + 3; }));
    EXPECT_EQ(output.pushes.load(), pushesWhenGone);

    log->clear();
    ::testing::internal::CaptureStderr();
    capture.reset();
    ::testing::internal::GetCapturedStderr();
    // The destructor stops again, whatever the first stop reported; when the driver still
    // refuses, it takes the callback away before the device goes.
    EXPECT_THAT(log->entries(), ElementsAre("StopStreams", "SetCallback", "Release(input)",
                                            "Release(device)", "Release(iterator)"));
}

} // namespace
} // namespace lumo
