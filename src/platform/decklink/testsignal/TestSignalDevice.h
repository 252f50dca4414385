// The built-in test-signal device behind the capture-card interfaces: an iterator over the
// configured devices, the device, and its input, which produces the test signal (TestSignal.h)
// in real time on threads of its own, as a capture card's driver does.
//
// Reference counting is real COM counting: each object is deleted when its count reaches 0.
// The iterator keeps no reference to the devices it hands out; a device and its input are
// counted separately (either may be released first), and every QueryInterface for the input
// of one device yields the same input while it lives.
//
// Threads. The set-up calls (Enable*, Disable*, SetCallback, StartStreams, StopStreams,
// deliverFrame) and Release of the input come from one controlling thread. While the streams
// run, the input has two threads of its own: the producer renders frame k into a free buffer of
// a pool allocated at StartStreams and queues it at start + (k+1) * period on the monotonic
// clock; the delivery thread hands the oldest queued frame to the callback, one call at a time,
// outside any lock. GetAvailableVideoFrameCount and the counters may be called from any thread.
#pragma once

#include "platform/decklink/DeckLinkAPI.h"
#include "platform/decklink/DeckLinkDriver.h"
#include "platform/decklink/DeliveryRing.h"
#include "platform/decklink/testsignal/TestSignal.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace lumo::decklink {

// How many test-signal iterators, devices and inputs exist in this process right now.
std::size_t liveTestSignalObjects();

// The driver's iterator. It hands out a device of the kind each entry's options describe
// (createDevice): the test signal, or a media source.
class TestSignalIterator final : public IDeckLinkIterator {
public:
    // A new iterator (one reference, the caller's) over these devices, in this order. Its own
    // calls ("Next", "Release(iterator)") are recorded in each distinct call log of the devices.
    static TestSignalIterator* create(std::vector<DeviceOptions> devices);

    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT Next(IDeckLink** deckLink) override;

private:
    explicit TestSignalIterator(std::vector<DeviceOptions> devices);
    ~TestSignalIterator();
    void record(const char* call);

    const std::vector<DeviceOptions> devices_;
    std::vector<std::shared_ptr<CallLog>> logs_; // distinct logs of devices
    std::size_t nextDevice_ = 0;                 // controlling thread only
    std::atomic<ULONG> references_{1};
};

// What a device and its input share: the input that is alive, if any, so that every query for
// the input yields the same object.
struct TestSignalInputLink {
    std::mutex mutex;
    TestSignalInput* input = nullptr; // guarded by mutex; cleared by the dying input
};

class TestSignalDevice final : public IDeckLink {
public:
    // A new device (one reference, the caller's).
    static TestSignalDevice* create(DeviceOptions options);

    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT GetModelName(std::wstring* modelName) override;

private:
    explicit TestSignalDevice(DeviceOptions options);
    ~TestSignalDevice();
    void record(const char* call);

    const DeviceOptions options_;
    const std::shared_ptr<TestSignalInputLink> link_;
    std::atomic<ULONG> references_{1};
};

class TestSignalInput final : public IDeckLinkInput, public IDeckLinkSourceStatus {
public:
    // A new input of no device (one reference, the caller's). onInputCreated is called.
    static TestSignalInput* create(DeviceOptions options);

    // IDeckLinkSourceStatus only when the options give a board to report.
    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;
    std::uint64_t GetStatusGeneration() override;
    HRESULT GetSourceStatus(SourceStatus* status, std::vector<std::string>* notices) override;

    // Default support: the ten known modes, in 8-bit YUV only.
    HRESULT DoesSupportVideoMode(BMDDisplayMode mode, BMDPixelFormat format,
                                 BMDVideoInputFlags flags, BMDDisplayModeSupport* support,
                                 IDeckLinkDisplayMode** resultDisplayMode) override;
    // Fails for a mode the device does not support, for a mode it cannot render (outside the
    // ten) and for a pixel format other than 8-bit YUV; E_ACCESSDENIED while streams run.
    HRESULT EnableVideoInput(BMDDisplayMode mode, BMDPixelFormat format,
                             BMDVideoInputFlags flags) override;
    HRESULT DisableVideoInput() override;
    // 48 kHz, 16-bit, 2 channels only (E_INVALIDARG otherwise); E_ACCESSDENIED while streams
    // run.
    HRESULT EnableAudioInput(BMDAudioSampleRate sampleRate, BMDAudioSampleType sampleType,
                             std::uint32_t channelCount) override;
    HRESULT DisableAudioInput() override;
    // The input keeps no reference to the callback: the caller keeps it alive until the
    // streams have stopped.
    HRESULT SetCallback(IDeckLinkInputCallback* callback) override;
    // Starts the signal at frame 0. Fails without an enabled video input, and when the streams
    // already run (E_ACCESSDENIED).
    HRESULT StartStreams() override;
    // Stops and joins both threads; frames still queued are discarded, and no callback runs
    // after it returns. S_OK when the streams were not running. E_FAIL when called from the
    // delivery thread (from inside the callback), which it cannot join.
    HRESULT StopStreams() override;
    HRESULT GetDetectedDisplayMode(BMDDisplayMode* mode) override;
    HRESULT GetAvailableVideoFrameCount(std::uint32_t* availableFrameCount) override;

    // Manual delivery only: renders the next frame of the signal and its audio and calls the
    // callback on this thread, with GetAvailableVideoFrameCount reporting waitingFrames during
    // the call. E_FAIL when not in manual delivery, when the streams are not started or when no
    // callback is set.
    HRESULT deliverFrame(std::uint32_t waitingFrames = 0);

    // Since the last StartStreams: frames rendered and queued, frames dropped from the full
    // queue (the oldest each time), and frames handed to the callback.
    std::uint64_t framesProduced() const { return produced_.load(std::memory_order_relaxed); }
    std::uint64_t framesDropped() const { return ring_.dropped(); }
    std::uint64_t framesDelivered() const { return delivered_.load(std::memory_order_relaxed); }

    const DeviceOptions& options() const { return deviceOptions_; }
    // The enabled video mode's format, if any. Controlling thread.
    std::optional<SignalFormat> enabledFormat() const { return videoFormat_; }
    bool audioEnabled() const { return audioOn_; }
    bool streaming() const { return streamsRunning_; }

private:
    friend class TestSignalDevice;
    struct Slot;

    TestSignalInput(DeviceOptions options, std::shared_ptr<TestSignalInputLink> link);
    ~TestSignalInput();
    void record(const char* call);
    bool tryAddRef(); // adds a reference unless the count has reached 0
    BMDDisplayModeSupport supportFor(BMDDisplayMode mode, BMDPixelFormat format) const;
    void allocatePool(std::size_t slotCount);
    void fillSlot(Slot& slot, std::uint64_t frameIndex);
    void handToCallback(Slot& slot);
    void stopThreads();
    void produceFrames(std::chrono::steady_clock::time_point start);
    void deliverFrames();

    const DeviceOptions deviceOptions_;
    const std::shared_ptr<TestSignalInputLink> link_; // null for an input of no device
    const std::size_t queueCapacity_;                 // at least 1
    std::atomic<ULONG> references_{1};

    // Controlling thread; read by the stream threads only while they run, when the set-up
    // calls that write them are refused (thread start publishes them).
    std::optional<SignalFormat> videoFormat_;
    std::unique_ptr<TestSignalRenderer> renderer_;
    bool audioOn_ = false;
    bool streamsRunning_ = false;
    std::vector<std::unique_ptr<Slot>> pool_;
    std::uint64_t nextManualFrame_ = 0;
    std::thread producer_;
    std::thread delivery_;

    // Written by SetCallback (controlling thread), read once per frame by the delivery thread.
    std::atomic<IDeckLinkInputCallback*> callback_{nullptr};
    std::atomic<std::uint64_t> produced_{0};  // written by the producer (or deliverFrame)
    std::atomic<std::uint64_t> delivered_{0}; // written by the delivery thread (or deliverFrame)

    // The driver queue between the producer and the delivery thread. Its mutex also guards
    // stopRequested_, on which the producer waits (producerWake_) between frames.
    DeliveryRing<Slot> ring_;
    std::condition_variable producerWake_;
    bool stopRequested_ = false;
};

} // namespace lumo::decklink
