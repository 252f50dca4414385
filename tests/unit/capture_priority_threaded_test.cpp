// The capture devices' delivery threads carry the sound to the renderer, so each runs its
// callbacks at a real-time priority where the machine allows it, and keeps its scheduling where
// it does not: the test signal and the media device on a file, with their threads running.
#include "base/ThreadPriority.h"
#include "fixtures/CaptureFixtures.h"
#include "fixtures/CapturedOutput.h"
#include "fixtures/FFmpegProcess.h"
#include "fixtures/ScratchDir.h"
#include "platform/decklink/media/MediaDevice.h"
#include "platform/decklink/testsignal/TestSignalDevice.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <sched.h>
#include <string>
#include <thread>

namespace lumo::decklink {
namespace {

using namespace std::chrono_literals;

// Notes the scheduling policy of the thread that makes the first callback.
class PolicyRecorder final : public lumo::test::TestInputCallback {
public:
    HRESULT VideoInputFrameArrived(IDeckLinkVideoInputFrame*, IDeckLinkAudioInputPacket*) override {
        int expected = kNone;
        policy.compare_exchange_strong(expected, ::sched_getscheduler(0) & ~SCHED_RESET_ON_FORK);
        return S_OK;
    }
    static constexpr int kNone = -1;
    std::atomic<int> policy{kNone};
};

// Whether the kernel (or the broker) grants a real-time priority to a thread of this process.
bool machineGrantsRealtime() {
    bool granted = false;
    std::thread probe(
        [&] { test::stdoutOf([&] { granted = raiseSoundThreadToRealtime("probe", 1); }); });
    probe.join();
    resetRealtimeRefusalReport();
    return granted;
}

TEST(CaptureDeliveryPriority, EveryDevicesCallbacksRunRealtimeWhereTheMachineAllowsIt) {
    test::ScratchDir scratch;
    ASSERT_TRUE(test::runFFmpeg({"-f", "lavfi", "-i", test::numberedPictureSource(320, 180, "50"),
                                 "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t",
                                 "1", "-c:v", "libx264", "-preset", "ultrafast", "-c:a",
                                 "pcm_s16le", "-shortest", "tone.mkv"}))
        << "ffmpeg could not make the fixture file";
    const bool granted = machineGrantsRealtime();

    struct Case {
        const char* device;
        std::function<IDeckLinkInput*()> make;
    };
    const Case cases[] = {
        {"test signal", [] { return TestSignalInput::create(DeviceOptions{}); }},
        {"media file",
         [&] {
             DeviceOptions options;
             const MediaSpecResult parsed =
                 parseMediaSpec((scratch.path() / "tone.mkv").string(), isKnownInputFormat);
             EXPECT_TRUE(parsed.spec) << parsed.error;
             options.media = std::make_shared<const MediaSpec>(*parsed.spec);
             return static_cast<IDeckLinkInput*>(MediaInput::create(options));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        IDeckLinkInput* input = c.make();
        ASSERT_NE(input, nullptr);
        PolicyRecorder recorder;
        std::string log = test::stdoutOf([&] {
            ASSERT_EQ(input->EnableVideoInput(bmdModeHD720p5994, bmdFormat8BitYUV, 0), S_OK);
            ASSERT_EQ(
                input->EnableAudioInput(bmdAudioSampleRate48kHz, bmdAudioSampleType16bitInteger, 2),
                S_OK);
            ASSERT_EQ(input->SetCallback(&recorder), S_OK);
            ASSERT_EQ(input->StartStreams(), S_OK);
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            while (recorder.policy.load() == PolicyRecorder::kNone &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(5ms);
            }
            EXPECT_EQ(input->StopStreams(), S_OK);
        });
        input->Release();
        if (granted) {
            EXPECT_EQ(recorder.policy.load(), SCHED_FIFO) << log;
        } else {
            EXPECT_EQ(recorder.policy.load(), SCHED_OTHER);
            EXPECT_NE(log.find("Warning: The sound threads run without real-time priority"),
                      std::string::npos)
                << log;
        }
        resetRealtimeRefusalReport();
    }
}

} // namespace
} // namespace lumo::decklink
