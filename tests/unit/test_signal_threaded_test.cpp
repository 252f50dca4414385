#include "fixtures/CaptureFixtures.h"
#include "platform/decklink/testsignal/TestSignal.h"
#include "platform/decklink/testsignal/TestSignalDevice.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace lumo::decklink {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A callback of the kind an application registers. What it records is written on the delivery
// thread and read by the test only after StopStreams has joined that thread; the counters may
// be read at any time.
class Recorder final : public lumo::test::TestInputCallback {
public:
    struct Arrival {
        Clock::time_point time;
        std::uint32_t waiting = 0;
        std::optional<std::uint32_t> number;
        long sampleFrames = -1;
    };

    explicit Recorder(IDeckLinkInput* input)
        : input_(input) {
        arrivals.reserve(1024);
    }

    HRESULT VideoInputFrameArrived(IDeckLinkVideoInputFrame* frame,
                                   IDeckLinkAudioInputPacket* packet) override {
        const int index = entered.fetch_add(1);
        Arrival arrival;
        arrival.time = Clock::now();
        input_->GetAvailableVideoFrameCount(&arrival.waiting);
        void* bytes = nullptr;
        if (frame != nullptr && frame->GetBytes(&bytes) == S_OK) {
            arrival.number = decodeFrameNumber(static_cast<const std::uint8_t*>(bytes),
                                               static_cast<int>(frame->GetWidth()),
                                               static_cast<int>(frame->GetHeight()));
        }
        if (packet != nullptr) {
            arrival.sampleFrames = packet->GetSampleFrameCount();
        }
        arrivals.push_back(arrival);
        if (index == 0 && holdFirst) {
            std::unique_lock lock(gateMutex_);
            gate_.wait(lock, [this] { return opened_; });
        }
        if (index == 0 && stopFromInside) {
            stopFromInsideResult = input_->StopStreams();
        }
        if (delay > 0ms) {
            std::this_thread::sleep_for(delay);
        }
        finished.fetch_add(1);
        return S_OK;
    }

    void openGate() {
        {
            std::lock_guard lock(gateMutex_);
            opened_ = true;
        }
        gate_.notify_all();
    }

    // Set before the streams start.
    std::chrono::milliseconds delay{0};
    bool holdFirst = false;
    bool stopFromInside = false;

    std::atomic<int> entered{0};
    std::atomic<int> finished{0};
    std::vector<Arrival> arrivals;       // delivery thread, then the test after the join
    HRESULT stopFromInsideResult = S_OK; // likewise

private:
    IDeckLinkInput* const input_;
    std::mutex gateMutex_;
    std::condition_variable gate_;
    bool opened_ = false; // guarded by gateMutex
};

// Waits for a condition, for at most a few seconds (a hang guard, not a timing check).
bool eventually(const std::function<bool()>& condition) {
    const auto limit = Clock::now() + 10s;
    while (!condition()) {
        if (Clock::now() > limit) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// A threaded input with audio, a recorder registered, not yet started.
struct RunningInput {
    RunningInput(BMDDisplayMode mode, std::size_t queueCapacity = 4) {
        DeviceOptions options;
        options.queueCapacity = queueCapacity;
        input = TestSignalInput::create(options);
        recorder.emplace(input);
        EXPECT_EQ(input->EnableVideoInput(mode, bmdFormat8BitYUV, bmdVideoInputFlagDefault), S_OK);
        EXPECT_EQ(
            input->EnableAudioInput(bmdAudioSampleRate48kHz, bmdAudioSampleType16bitInteger, 2),
            S_OK);
        EXPECT_EQ(input->SetCallback(&*recorder), S_OK);
    }
    ~RunningInput() {
        if (input != nullptr) {
            input->StopStreams();
            input->Release();
        }
    }

    TestSignalInput* input = nullptr;
    std::optional<Recorder> recorder;
};

// Frames per second over the run, from the arrival times. A loaded machine delays single
// arrivals, and a few late ones at either end would skew a first-to-last ratio; the median
// lateness against the nominal period over the first and over the last third of the run moves
// only when the producer's own period differs from it.
double measuredRate(const std::vector<Recorder::Arrival>& arrivals, double nominalPeriod) {
    const std::size_t n = arrivals.size();
    const std::size_t third = n / 3;
    const auto medianLateness = [&](std::size_t from, std::size_t to) {
        std::vector<double> lateness;
        for (std::size_t k = from; k < to; ++k) {
            const double since =
                std::chrono::duration<double>(arrivals[k].time - arrivals[0].time).count();
            lateness.push_back(since - static_cast<double>(k) * nominalPeriod);
        }
        std::nth_element(lateness.begin(), lateness.begin() + lateness.size() / 2, lateness.end());
        return lateness[lateness.size() / 2];
    };
    const double drift = medianLateness(n - third, n) - medianLateness(0, third);
    return 1.0 / (nominalPeriod + drift / static_cast<double>(n - third));
}

void expectStrictlyIncreasingNumbers(const std::vector<Recorder::Arrival>& arrivals) {
    for (std::size_t i = 0; i < arrivals.size(); ++i) {
        ASSERT_TRUE(arrivals[i].number.has_value()) << i;
        if (i > 0) {
            ASSERT_GT(*arrivals[i].number, *arrivals[i - 1].number) << i;
        }
    }
}

TEST(TestSignalStreams, FramesArriveAtTheExactRateWithTheirOwnAudio) {
    // Two devices at once: the run takes three seconds, not six.
    const BMDDisplayMode modes[] = {bmdModeHD720p5994, bmdModeHD1080p25};
    std::vector<std::unique_ptr<RunningInput>> inputs;
    for (BMDDisplayMode mode : modes) {
        inputs.push_back(std::make_unique<RunningInput>(mode, 8));
    }
    for (auto& running : inputs) {
        ASSERT_EQ(running->input->StartStreams(), S_OK);
    }
    std::this_thread::sleep_for(3s);
    for (auto& running : inputs) {
        ASSERT_EQ(running->input->StopStreams(), S_OK);
    }

    for (std::size_t m = 0; m < std::size(modes); ++m) {
        const SignalFormat& format = *findSignalFormat(modes[m]);
        SCOPED_TRACE(format.height);
        const TestSignalInput& input = *inputs[m]->input;
        const std::vector<Recorder::Arrival>& arrivals = inputs[m]->recorder->arrivals;
        ASSERT_GE(arrivals.size(), 50u);
        EXPECT_EQ(input.framesDelivered(), arrivals.size());
        EXPECT_EQ(input.framesDropped(), 0u);

        const double exact = static_cast<double>(format.rateNumerator) / format.rateDenominator;
        const double rate = measuredRate(arrivals, 1.0 / exact);
        EXPECT_NEAR(rate / exact, 1.0, 0.01) << rate;

        // Frames 0, 1, 2 ... in order, each with the audio of its own duration.
        std::uint64_t sampleFrames = 0;
        for (std::size_t k = 0; k < arrivals.size(); ++k) {
            ASSERT_EQ(arrivals[k].number, static_cast<std::uint32_t>(k));
            ASSERT_EQ(arrivals[k].sampleFrames,
                      static_cast<long>(audioSampleFramesInFrame(format, k)));
            sampleFrames += static_cast<std::uint64_t>(arrivals[k].sampleFrames);
        }
        EXPECT_EQ(sampleFrames, audioSampleFramesBefore(format, arrivals.size()));
    }
}

TEST(TestSignalStreams, ASlowCallbackSeesWaitingFramesAndLosesTheOldest) {
    constexpr std::size_t kCapacity = 3;
    RunningInput running(bmdModeNTSCp, kCapacity);
    running.recorder->delay = 25ms; // a frame lasts 16.7 ms
    ASSERT_EQ(running.input->StartStreams(), S_OK);
    std::this_thread::sleep_for(1200ms);
    ASSERT_EQ(running.input->StopStreams(), S_OK);

    const auto& arrivals = running.recorder->arrivals;
    ASSERT_GE(arrivals.size(), 10u);
    expectStrictlyIncreasingNumbers(arrivals);
    bool sawWaiting = false;
    bool sawGap = false;
    for (std::size_t i = 0; i < arrivals.size(); ++i) {
        sawWaiting |= arrivals[i].waiting > 0;
        EXPECT_LE(arrivals[i].waiting, kCapacity);
        sawGap |= i > 0 && *arrivals[i].number > *arrivals[i - 1].number + 1;
    }
    EXPECT_TRUE(sawWaiting);
    EXPECT_TRUE(sawGap);
    const TestSignalInput& input = *running.input;
    EXPECT_GT(input.framesDropped(), 0u);
    EXPECT_EQ(input.framesDelivered(), arrivals.size());
    // Every frame made was delivered, dropped, or still queued when the streams stopped.
    const std::uint64_t unaccounted =
        input.framesProduced() - input.framesDelivered() - input.framesDropped();
    EXPECT_LE(unaccounted, kCapacity);
}

TEST(TestSignalStreams, AFullQueueKeepsTheNewestFrames) {
    constexpr std::size_t kCapacity = 3;
    RunningInput running(bmdModeHD720p60, kCapacity);
    running.recorder->holdFirst = true;
    ASSERT_EQ(running.input->StartStreams(), S_OK);

    // While frame 0 is held in the callback, the queue fills and then drops.
    ASSERT_TRUE(eventually([&] { return running.input->framesDropped() >= 5; }));
    std::uint32_t waiting = 0;
    ASSERT_EQ(running.input->GetAvailableVideoFrameCount(&waiting), S_OK);
    EXPECT_EQ(waiting, kCapacity);
    const std::uint64_t producedBeforeRelease = running.input->framesProduced();
    running.recorder->openGate();
    ASSERT_TRUE(eventually([&] { return running.recorder->finished.load() >= 2; }));
    ASSERT_EQ(running.input->StopStreams(), S_OK);

    const auto& arrivals = running.recorder->arrivals;
    ASSERT_GE(arrivals.size(), 2u);
    EXPECT_EQ(arrivals[0].number, 0u);
    // Had the queue kept its oldest frames, frame 1 would come next.
    ASSERT_TRUE(arrivals[1].number.has_value());
    EXPECT_GE(*arrivals[1].number, producedBeforeRelease - kCapacity);
    EXPECT_GE(arrivals[1].waiting, kCapacity - 1);
    expectStrictlyIncreasingNumbers(arrivals);
}

TEST(TestSignalStreams, StopStreamsJoinsAndAStartBeginsTheSignalAgain) {
    RunningInput running(bmdModeHD1080p50);
    Recorder& recorder = *running.recorder;
    recorder.delay = 15ms;
    ASSERT_EQ(running.input->StartStreams(), S_OK);
    EXPECT_EQ(running.input->StartStreams(), E_ACCESSDENIED);
    ASSERT_TRUE(eventually([&] { return recorder.entered.load() >= 5; }));
    ASSERT_EQ(running.input->StopStreams(), S_OK);

    // No callback is running or starts after the return.
    const int entered = recorder.entered.load();
    EXPECT_EQ(recorder.finished.load(), entered);
    const std::uint64_t produced = running.input->framesProduced();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(recorder.entered.load(), entered);
    EXPECT_EQ(running.input->framesProduced(), produced);
    std::uint32_t waiting = 99;
    running.input->GetAvailableVideoFrameCount(&waiting);
    EXPECT_EQ(waiting, 0u);
    EXPECT_EQ(running.input->StopStreams(), S_OK);

    const std::size_t firstRun = recorder.arrivals.size();
    ASSERT_EQ(running.input->StartStreams(), S_OK);
    ASSERT_TRUE(eventually([&] { return recorder.entered.load() >= entered + 3; }));
    ASSERT_EQ(running.input->StopStreams(), S_OK);
    ASSERT_GT(recorder.arrivals.size(), firstRun);
    EXPECT_EQ(recorder.arrivals[firstRun].number, 0u);
}

TEST(TestSignalStreams, StopStreamsFromTheCallbackIsRefused) {
    RunningInput running(bmdModePALp);
    running.recorder->stopFromInside = true;
    ASSERT_EQ(running.input->StartStreams(), S_OK);
    // The streams go on after the refused stop.
    ASSERT_TRUE(eventually([&] { return running.recorder->entered.load() >= 3; }));
    ASSERT_EQ(running.input->StopStreams(), S_OK);
    EXPECT_EQ(running.recorder->stopFromInsideResult, E_FAIL);
}

TEST(TestSignalStreams, ReleasingARunningInputStopsItsThreads) {
    const std::size_t before = liveTestSignalObjects();
    RunningInput running(bmdModeHD720p50);
    ASSERT_EQ(running.input->StartStreams(), S_OK);
    ASSERT_TRUE(eventually([&] { return running.recorder->entered.load() >= 2; }));
    EXPECT_EQ(running.input->Release(), 0u);
    running.input = nullptr;
    EXPECT_EQ(liveTestSignalObjects(), before);
    const int entered = running.recorder->entered.load();
    EXPECT_EQ(running.recorder->finished.load(), entered);
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(running.recorder->entered.load(), entered);
}

} // namespace
} // namespace lumo::decklink
