// The V4L2 device behind the capture-card interfaces: a USB or PCIe grabber's capture node,
// named by its path ("v4l2:/dev/video0") or by its card's name ("v4l2:USB3 Video"), read
// through the kernel's interface directly, so that no frame waits anywhere between the card and
// the callback.
//
// Set-up (controlling thread). DoesSupportVideoMode finds and opens the node and chooses the
// format for the mode from what it offers (V4l2Formats.h): "supported" when the node streams
// UYVY at the mode's size and rate, "supported with conversion" for any other format it can
// convert, "not supported" when it offers none. A node that is not there (a card plugged in
// later, a console's card still asleep) is a card without signal: the mode is "supported with
// conversion" and the streams start showing "No signal".
//
// The capture thread (one, while the streams run) owns the node. It waits in poll for the
// node's finished buffers, its events and the stop; at each wake it dequeues every finished
// buffer, gives all but the newest straight back to the driver, and delivers the newest: the
// latency rule at the kernel's queue. A UYVY buffer of the mode's size is handed to the callback
// as it is; any other is converted into the device's own frame first (V4l2Picture). The frame's
// arrival is the driver's timestamp, so the frame trace measures from the card. A source change
// event restarts streaming at the signal's new size; a lost signal (DV timings without a link,
// or no frame for a second) and a node that goes away are "No signal", with black frames on the
// mode's clock flagged as having no input, until the signal comes back or the node can be
// opened again (every half second). Each change of state is one log line and one notice.
//
// Sound: the card's own, from the ALSA capture device sysfs pairs with the node (or the one
// the entry names), read by a thread of its own (V4l2Sound.h); each callback carries what has
// arrived since the one before. A card without sound, or whose sound cannot be opened, is a
// warning, and its callbacks carry silence on the mode's clock.
#pragma once

#include "platform/decklink/DeckLinkAPI.h"
#include "platform/decklink/DeckLinkDriver.h"
#include "platform/decklink/PoolFrames.h"
#include "platform/decklink/SignalFormat.h"
#include "platform/decklink/SourceStatusBoard.h"
#include "platform/decklink/v4l2/V4l2Formats.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace lumo::decklink {

class V4l2Node;
class V4l2Picture;
class V4l2Sound;
struct V4l2Spec;

// How many V4L2 devices and inputs exist in this process right now.
std::size_t liveV4l2Objects();

// The node an entry names: the name itself when it is a path (starts with '/'), else the first
// capture node the kernel lists (V4l2Sysfs.h) whose card has that name, compared without regard
// to case. Nothing (error says why) when none is found.
std::optional<std::string> findV4l2Node(const std::string& name, std::string& error);

class V4l2Input;

// A new V4L2 device (one reference, the caller's) for options.v4l2: it owns one V4l2Input.
IDeckLink* createV4l2Device(const DeviceOptions& options);

class V4l2VideoFrame final : public PoolVideoFrame {
public:
    V4l2VideoFrame(std::uint8_t* bytes, const SignalFormat& format)
        : PoolVideoFrame(bytes, format, false) {}
    ULONG AddRef() override { return 1; } // owned by the input
    ULONG Release() override { return 1; }
};

class V4l2AudioPacket final : public PoolAudioPacket {
public:
    explicit V4l2AudioPacket(std::int16_t* samples)
        : PoolAudioPacket(samples, false) {}
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
};

class V4l2Input final : public IDeckLinkInput, public IDeckLinkSourceStatus {
public:
    static V4l2Input* create(const DeviceOptions& options);

    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;
    std::uint64_t GetStatusGeneration() override { return status_.generation(); }
    HRESULT GetSourceStatus(SourceStatus* status, std::vector<std::string>* notices) override;

    HRESULT DoesSupportVideoMode(BMDDisplayMode mode, BMDPixelFormat format,
                                 BMDVideoInputFlags flags, BMDDisplayModeSupport* support,
                                 IDeckLinkDisplayMode** resultDisplayMode) override;
    HRESULT EnableVideoInput(BMDDisplayMode mode, BMDPixelFormat format,
                             BMDVideoInputFlags flags) override;
    HRESULT DisableVideoInput() override;
    // 48 kHz, 16-bit, 2 channels only (E_INVALIDARG otherwise).
    HRESULT EnableAudioInput(BMDAudioSampleRate sampleRate, BMDAudioSampleType sampleType,
                             std::uint32_t channelCount) override;
    HRESULT DisableAudioInput() override;
    HRESULT SetCallback(IDeckLinkInputCallback* callback) override;
    HRESULT StartStreams() override;
    // Stops and joins the capture thread; no callback runs after it returns. E_FAIL from inside
    // the callback.
    HRESULT StopStreams() override;
    HRESULT GetDetectedDisplayMode(BMDDisplayMode* mode) override;
    // From within the callback: 1 when a newer buffer is already finished in the driver (the
    // latency rule then drops this one), else 0.
    HRESULT GetAvailableVideoFrameCount(std::uint32_t* availableFrameCount) override;

    // Since the last StartStreams (any thread, relaxed): frames delivered from the card,
    // buffers given back undelivered because a newer one was finished too, frames the device
    // could not convert, black frames delivered without signal.
    std::uint64_t framesDelivered() const { return delivered_.load(std::memory_order_relaxed); }
    std::uint64_t framesSkipped() const { return skipped_.load(std::memory_order_relaxed); }
    std::uint64_t framesDamaged() const { return damaged_.load(std::memory_order_relaxed); }
    std::uint64_t blackFrames() const { return black_.load(std::memory_order_relaxed); }
    SourceStatus sourceStatus() const { return status_.status(); }

    // A card that delivers nothing for this long has no signal.
    static constexpr std::int64_t kStallNs = 1'000'000'000;
    static constexpr const char* kStallText = "nothing arrived for 1 s";
    // Between two attempts to open a node that is not there, or to start one that failed.
    static constexpr std::int64_t kRetryNs = 500'000'000;

private:
    explicit V4l2Input(const DeviceOptions& options);
    ~V4l2Input();
    void record(const char* call);
    // Set-up: finds and opens the node (once), and its offer.
    bool probe();
    BMDDisplayModeSupport supportFor(BMDDisplayMode mode, BMDPixelFormat format);
    // Controlling thread: the line that the card offers nothing Lumo reads has been written.
    bool unreadableSaid_ = false;
    void stopThread();

    // Capture thread.
    void capture();
    // Opens the node when it is not open, chooses the format, starts streaming; false with
    // the reason.
    bool startNode(std::string& reason);
    // Dequeues every finished buffer and delivers the newest; false when the node went away or
    // failed (reason).
    bool drainAndDeliver(std::string& reason);
    // The device's frame to the callback: a card's picture (flags default; its arrival and
    // dequeue times for the trace) or a black frame without input.
    void deliver(BMDFrameFlags flags, std::int64_t arrivalNs, std::int64_t dequeuedNs);
    void deliverBlack();
    // The packet of sound for the callback being made, or null when sound is off.
    V4l2AudioPacket* soundPacket();
    void lostSignal(const std::string& reason);
    void gotSignal();
    void describe();

    // Capture thread: opens the card's sound (once per start) when sound is on.
    void openSound();

    const DeviceOptions deviceOptions_;
    const V4l2Spec& v4l2Spec_; // owned by deviceOptions_
    const std::string name_;   // the node's path or the card's name, as the user gave it
    std::atomic<ULONG> references_{1};

    // Controlling thread; read by the capture thread only while it runs, when the set-up calls
    // that write them are refused (the thread's start publishes them).
    std::unique_ptr<V4l2Node> node_; // the capture thread's own while it runs
    std::vector<V4l2Size> offer_;
    std::string absentReason_; // the node could not be found or opened at set-up
    bool probed_ = false;
    std::optional<SignalFormat> videoFormat_;
    bool audioOn_ = false;
    bool streamsRunning_ = false;
    std::thread capture_;
    int stopFd_ = -1; // an eventfd: written by StopStreams, polled by the capture thread

    // Capture thread only, while it runs.
    std::unique_ptr<V4l2Picture> picture_;
    std::string nodePath_;                 // the node last opened
    std::unique_ptr<V4l2Sound> cardSound_; // the card's sound, while it plays
    bool soundTried_ = false;              // this start has tried to open it
    std::vector<std::uint8_t> frameBytes_; // the converted picture, or black
    std::optional<V4l2VideoFrame> frame_;
    std::vector<std::int16_t> sound_;
    std::optional<V4l2AudioPacket> packet_;
    bool frameIsBlack_ = false;
    bool signal_ = false;
    bool everShown_ = false; // a picture came since the start
    std::string noSignalReason_;
    std::int64_t startNs_ = 0;
    std::int64_t lastFrameNs_ = 0;
    std::int64_t nextOpenNs_ = 0;
    std::int64_t quietUntilNs_ = 0; // the node's error is not waited for before this
    std::int64_t nextBlackNs_ = 0;  // when a black frame is due without signal
    std::int64_t periodNs_ = 0;     // the mode's frame period
    std::uint64_t frameIndex_ = 0;
    std::int64_t soundClockNs_ = 0; // when the silence's clock started
    std::uint64_t soundFrames_ = 0; // sample frames of silence delivered since then
    std::string convertError_;      // the last conversion failure said, until one succeeds

    // The node's descriptor while the callback runs on the capture thread (-1 otherwise), for
    // GetAvailableVideoFrameCount; written and read on the capture thread only, atomic for a
    // caller on another thread.
    std::atomic<int> deliveringFd_{-1};
    std::atomic<std::thread::id> captureThread_{};
    // Written by SetCallback (controlling thread), read once per frame by the capture thread.
    std::atomic<IDeckLinkInputCallback*> callback_{nullptr};
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> delivered_{0};
    std::atomic<std::uint64_t> skipped_{0};
    std::atomic<std::uint64_t> damaged_{0};
    std::atomic<std::uint64_t> black_{0};

    SourceStatusBoard status_;
};

} // namespace lumo::decklink
