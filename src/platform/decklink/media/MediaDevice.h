// The media device behind the capture-card interfaces: a file, a network stream or a capture
// device (V4L2 and its ALSA sound...) opened with FFmpeg's libraries (MediaSpec.h says how one
// is named), decoded, converted to the capture format and delivered like a card's frames. Its
// set-up calls come from the controlling thread (MediaDevice.cpp); its stages run on threads of
// their own (below), one set of files per stage:
//   input and reader        MediaSpec, MediaSource, MediaReader.cpp (reader threads)
//   decoding and conversion MediaDecoder.cpp, MediaCodec, MediaVideoConverter,
//                           MediaAudioConverter (decoder thread, audio thread)
//   sound queue and clock   MediaAudioQueue, MediaClock
//   delivery                MediaDelivery.cpp (delivery thread)
//
// Modes. DoesSupportVideoMode opens the source (once) and answers "supported" when its video
// already is UYVY at the mode's size and rate, "supported with conversion" when size, pixel
// format or rate differ, and "not supported" when it cannot be opened or has no video; the
// reason is a log line. A separate audio input is opened by EnableAudioInput, which fails when
// it cannot be opened.
//
// Delivery. A live source (a stream or a device) is delivered as its frames arrive; anything
// else (a file) is paced on the mode's clock: frame k of the mode is queued at
// start + (k+1) * period and shows the source frame that is on screen at the middle of that
// period (frames are repeated or dropped to the mode's rate). Each callback carries the sound of
// its frame: paced, exactly the test signal's cadence (for 59.94 Hz 801, 801, 801, 801, 800
// sample frames); live, the sound that has arrived up to the end of the frame.
//
// Threads, while the streams run (none on the callback's path waits for another):
//   reader    reads the video input (and its sound) and queues the packets (bounded: a live
//             source drops what the decoder cannot take, a file waits);
//   decoder   decodes, converts and queues finished frames into the driver queue (bounded,
//             the oldest dropped when full), on the mode's clock when paced;
//   audio     with a separate audio input: reads, decodes and converts it into the sound
//             queue;
//   delivery  hands the oldest queued frame to the callback, one call at a time, outside any
//             lock; GetAvailableVideoFrameCount is the number of frames queued behind it.
// A source that ends or breaks leaves the last picture with a warning line; a live source is
// opened again until it returns (a log line says so); a file with loop=1 starts again.
//
// The set-up calls and Release of the input come from one controlling thread, as on the
// test-signal device.
#pragma once

#include "platform/decklink/DeckLinkAPI.h"
#include "platform/decklink/DeckLinkDriver.h"
#include "platform/decklink/DeliveryRing.h"
#include "platform/decklink/PoolFrames.h"
#include "platform/decklink/SignalFormat.h"
#include "platform/decklink/SourceStatusBoard.h"
#include "platform/decklink/media/MediaAudioQueue.h"
#include "platform/decklink/media/MediaClock.h"
#include "platform/decklink/media/MediaSource.h"
#include "platform/decklink/media/MediaSpec.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace lumo::decklink {

// How many media devices and inputs exist in this process right now.
std::size_t liveMediaObjects();

class MediaInput;

// A new media device (one reference, the caller's) for options.media: it owns one MediaInput.
IDeckLink* createMediaDevice(const DeviceOptions& options);

// A frame of the driver queue. Frame k of the stream is the k-th frame queued since the streams
// started, at k periods of the mode (a live source's frames keep their numbers, not their arrival
// times).
class MediaVideoFrame final : public PoolVideoFrame {
public:
    MediaVideoFrame(std::uint8_t* bytes, const SignalFormat& format)
        : PoolVideoFrame(bytes, format, false) {}

    ULONG AddRef() override { return 1; } // owned by the input's pool
    ULONG Release() override { return 1; }

    // When the packet this picture was decoded from came out of the demuxer (steady clock,
    // nanoseconds). Written by the decoder before the frame is queued.
    std::int64_t arrivalNs = 0;
};

class MediaAudioPacket final : public PoolAudioPacket {
public:
    explicit MediaAudioPacket(std::int16_t* samples)
        : PoolAudioPacket(samples, false) {}

    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
};

class MediaInput final : public IDeckLinkInput, public IDeckLinkSourceStatus {
public:
    // A new input of no device (one reference, the caller's), for options.media.
    static MediaInput* create(const DeviceOptions& options);

    // IDeckLinkInput and IDeckLinkSourceStatus (the source's state for the user).
    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;
    std::uint64_t GetStatusGeneration() override { return status_.generation(); }
    HRESULT GetSourceStatus(SourceStatus* status, std::vector<std::string>* notices) override;

    // Opens the source on the first call (see above); 8-bit YUV and the ten known modes only. A
    // source that may come later (a stream, a device, a pipe) and cannot be opened now makes
    // the mode "supported with conversion": the input starts without signal. One that never
    // can (a file that is not there) makes it "not supported", and says why on standard error
    // at once, where the user reads first.
    HRESULT DoesSupportVideoMode(BMDDisplayMode mode, BMDPixelFormat format,
                                 BMDVideoInputFlags flags, BMDDisplayModeSupport* support,
                                 IDeckLinkDisplayMode** resultDisplayMode) override;
    // Fails for a mode the source does not support; E_ACCESSDENIED while streams run.
    HRESULT EnableVideoInput(BMDDisplayMode mode, BMDPixelFormat format,
                             BMDVideoInputFlags flags) override;
    HRESULT DisableVideoInput() override;
    // 48 kHz, 16-bit, 2 channels only (E_INVALIDARG otherwise). Opens a separate audio input;
    // E_FAIL when it cannot be opened or has no sound, unless it may come later (it is then
    // tried again while the streams run).
    HRESULT EnableAudioInput(BMDAudioSampleRate sampleRate, BMDAudioSampleType sampleType,
                             std::uint32_t channelCount) override;
    HRESULT DisableAudioInput() override;
    HRESULT SetCallback(IDeckLinkInputCallback* callback) override;
    // Starts the threads (the source opened by the set-up calls is used; after a stop it is
    // opened again). Fails without an enabled video input and while the streams run.
    HRESULT StartStreams() override;
    // Stops and joins every thread (blocking FFmpeg calls are interrupted); queued frames are
    // discarded and no callback runs after it returns. E_FAIL from inside the callback.
    HRESULT StopStreams() override;
    HRESULT GetDetectedDisplayMode(BMDDisplayMode* mode) override;
    HRESULT GetAvailableVideoFrameCount(std::uint32_t* availableFrameCount) override;

    // Since the last StartStreams: frames queued for delivery, frames dropped from the full
    // driver queue (the oldest each time), frames handed to the callback, video packets read.
    std::uint64_t framesProduced() const { return produced_.load(std::memory_order_relaxed); }
    std::uint64_t framesDropped() const { return ring_.dropped(); }
    std::uint64_t framesDelivered() const { return delivered_.load(std::memory_order_relaxed); }
    std::uint64_t videoPacketsRead() const { return packetsRead_.load(std::memory_order_relaxed); }
    // A live source: the longest silence its sound was given because a chunk of it came too
    // late to play whole (its lost start, or the pause of a grown delay).
    std::int64_t longestLateSoundGapNs() const {
        return lateSoundGapNs_.load(std::memory_order_relaxed);
    }
    // CPU time the reader thread has used, while it runs (0 otherwise).
    std::int64_t readerCpuNanoseconds() const;
    // After a successful DoesSupportVideoMode or EnableVideoInput: delivered as frames arrive?
    bool live() const { return live_; }
    // What the input reports of its source (also through IDeckLinkSourceStatus). Any thread.
    SourceStatus sourceStatus() const { return status_.status(); }

    // How the device waits, retries and buffers.
    // Opening a source, at start-up and whenever a live one is opened again.
    static constexpr std::int64_t kOpenTimeoutNs = 5 * kNsPerSecond;
    // A live source that delivers nothing for this long has stopped; one whose pictures stop
    // for this long (and a little more, so that the reader's reason comes first) has no signal.
    static constexpr std::int64_t kStallNs = kNsPerSecond;
    static constexpr std::int64_t kNoPictureNs = kStallNs + kNsPerSecond / 4;
    static constexpr const char* kStallText = "nothing arrived for 1 s";
    // Why a live source stopped when it came to its end (a pipe whose writer went, a sequence
    // played through).
    static constexpr const char* kStreamEndedText = "the stream ended";
    // Between two attempts to open a live source that has gone.
    static constexpr std::int64_t kRetryNs = kNsPerSecond / 2;
    // Packets between reader and decoder: a file's reader waits at this many, a live one drops.
    static constexpr std::size_t kPacedPackets = 64;
    static constexpr std::size_t kLivePackets = 128;
    // Decoded pictures a paced decoder holds ahead of the mode's clock, at most.
    static constexpr std::size_t kLookahead = 16;
    // Sound the queue holds: two seconds, more than any interleaving of a file needs.
    static constexpr std::size_t kAudioQueueFrames = 2 * kAudioSampleRate;

private:
    // One slot of the pool: a frame's picture and sound, and the objects that hand them out.
    struct Slot {
        std::vector<std::uint8_t> video;
        std::vector<std::int16_t> audio;
        std::optional<MediaVideoFrame> frame;
        std::optional<MediaAudioPacket> packet;
        bool hasAudio = false;
        bool black = false; // video holds a black picture already
        // A decoded picture in the capture format, or in another layout the GPU converts
        // (then described in planes), that the frame shows instead of video (held while the
        // slot is queued and delivered; let go when it is filled again).
        FramePtr borrowed;
        FramePlanes planes;
        // When it was queued (steady clock), while the frame trace is on; written and
        // published as the frame's index is.
        std::int64_t queuedNs = 0;
    };

    // What the reader queues for the decoder.
    struct Item {
        // Failed: an attempt to open the source failed (reason). End: the source stopped,
        // broken (a live source, opened again) or for good (a file), for reason.
        enum class Kind { VideoPacket, AudioPacket, Opened, Failed, Loop, End };
        Kind kind = Kind::End;
        PacketPtr packet;
        std::int64_t arrivalNs = 0;
        std::string reason;
        bool broken = false;
        bool streamEnded = false; // End: the source came to its end (kStreamEndedText)
        // Opened: what the decoder needs of the streams.
        CodecParametersPtr video;
        CodecParametersPtr audio;
        AVRational videoTimeBase{0, 1};
        AVRational audioTimeBase{0, 1};
        AVRational frameRate{0, 1};
        AVRational sampleAspect{0, 1};
        std::int64_t startNs = 0;
        bool soundDecodedByReader = false; // audio is only described
    };

    class Decoder;

    explicit MediaInput(const DeviceOptions& options);
    ~MediaInput();
    void record(const char* call);
    bool probeVideo();
    BMDDisplayModeSupport supportFor(BMDDisplayMode mode, BMDPixelFormat format);
    void stopThreads();
    void requestStop();
    bool stopping() const { return stopping_.load(std::memory_order_acquire); }
    // Waits until the deadline or the stop; true when stopped.
    bool sleepUntil(std::int64_t deadlineNs);
    // What the device says of its source: a warning line (report) or a log line (note), each
    // also a notice for the screen. Any thread.
    void report(const std::string& text);
    void note(const std::string& text);
    // Set-up: the video input could not be opened; whether the streams can start without it.
    bool absentAtSetUp(const std::string& reason);

    // Thread bodies. lastOpenNs: when the set-up last tried to open the input.
    void readVideo(std::unique_ptr<MediaSource> source, std::int64_t lastOpenNs);
    void readAudio(std::unique_ptr<MediaSource> source, std::int64_t lastOpenNs);
    void decode();
    void deliverFrames();

    // Packet queue (reader to decoder).
    void pushItem(Item item);
    std::optional<Item> popItem(std::int64_t deadlineNs);
    // Driver queue (decoder to delivery).
    void queueSlot(Slot* slot);
    // Delivery thread: a live source's sound for the tick of the mode's clock at tickNs (device
    // time), in a callback of its own.
    void deliverLiveSound(std::int64_t tickNs);
    // What the source is (decoder thread) and how it is delivered (delivery unset: "live", or
    // as measured); the source's line of the status is the two.
    void describeSource(std::string what, std::optional<std::string> delivery);
    void describeDelivery(std::string delivery);
    // A live source opened anew: its sound so far goes, and its timing is measured again.
    void realignLiveSound();
    // Delivery thread, once the live sound's start is over: says how far it lags its picture.
    void soundTimingMeasured(std::int64_t latestNs);
    // Adds decoded sound at position (sample frames of the device's time). A paced source's
    // waits for room; a live source's is timed for delivery (liveSound_), and re-aligned when
    // its timestamps jump. feedHeldUpNs: how long the whole live source sent nothing in a wait
    // that ended shortly before (0 where nothing is known of it).
    void pushAudio(std::int64_t position, const std::int16_t* samples, std::size_t frames,
                   bool paced, std::int64_t feedHeldUpNs = 0);

    const DeviceOptions deviceOptions_;
    const MediaSpec& spec_; // owned by deviceOptions_
    const std::size_t queueCapacity_;
    std::atomic<ULONG> references_{1};

    // Controlling thread; read by the stream threads only while they run, when the set-up
    // calls that write them are refused (thread start publishes them).
    std::unique_ptr<MediaSource> probed_;      // video input, handed to the reader at start
    std::unique_ptr<MediaSource> audioProbed_; // separate audio input, likewise
    bool probeFailed_ = false;
    // The video input may come later and could not be opened by the set-up: the streams start
    // without signal, for this reason; likewise for the separate audio input.
    std::optional<std::string> absentReason_;
    bool audioAbsent_ = false;
    std::int64_t lastOpenNs_ = 0;      // when the set-up last tried the video input
    std::int64_t lastAudioOpenNs_ = 0; // ... and the separate audio input
    bool live_ = false;
    std::optional<SignalFormat> videoFormat_;
    bool audioOn_ = false;
    bool streamsRunning_ = false;
    std::int64_t startNs_ = 0; // the device's time 0, steady clock
    std::vector<std::unique_ptr<Slot>> pool_;
    std::thread reader_;
    std::thread audioReader_;
    std::thread decoder_;
    std::thread delivery_;

    // Written by SetCallback (controlling thread), read once per frame by the delivery thread.
    std::atomic<IDeckLinkInputCallback*> callback_{nullptr};
    // Set by StopStreams (controlling thread) under every mutex below (the ring's too), so no
    // waiter misses it; read anywhere with acquire.
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> produced_{0};    // written by the decoder
    std::atomic<std::uint64_t> delivered_{0};   // written by the delivery thread
    std::atomic<std::uint64_t> packetsRead_{0}; // written by the reader
    // FFmpeg's blocking calls on the reader and the audio thread end through these.
    MediaInterrupt videoInterrupt_;
    MediaInterrupt audioInterrupt_;

    // The packet queue: written by the reader, read by the decoder, guarded by queueMutex_.
    std::mutex queueMutex_;
    std::condition_variable queueChanged_; // an item came, room was made, or stop
    std::deque<Item> items_;
    std::size_t queuedPackets_ = 0;
    bool awaitKeyFrame_ = false; // live: packets were dropped; skip to the next key frame

    // The sound queue: written by the decoder (the video input's sound) or the audio thread,
    // read by the decoder, guarded by audioMutex_.
    std::mutex audioMutex_;
    std::condition_variable audioRoom_; // the decoder read from the queue, or stop
    std::unique_ptr<MediaAudioQueue> audio_;
    LiveSoundTimer liveSound_;

    // A live source's sound callbacks: the delivery thread's own packet and buffer (allocated at
    // StartStreams), and whether the callback being delivered carries sound only, for which no
    // frame waits behind it (delivery thread only).
    std::vector<std::int16_t> liveSoundSamples_;
    std::optional<MediaAudioPacket> liveSoundPacket_;
    bool deliveringSoundOnly_ = false;
    std::uint64_t liveSoundStarts_ = 0; // the timer's starts seen, delivery thread only
    // Where the live picture's clock lies (device time = source time + offset; INT64_MIN while
    // unknown), for saying how far its sound lags: written by the decoder, read by the delivery
    // thread, relaxed (a figure for the log).
    std::atomic<std::int64_t> videoOffsetNs_{INT64_MIN};
    // Written by whoever pushes the sound (under audioMutex_), read by anyone, relaxed (a
    // figure); reset at StartStreams.
    std::atomic<std::int64_t> lateSoundGapNs_{0};
    // The two halves of the source's line, guarded by describeMutex_.
    std::mutex describeMutex_;
    std::string sourceWhat_;
    std::string sourceDelivery_;
    bool audioSourceDone_ = false; // the separate audio input ended (no more will come)

    // The driver queue between the decoder and the delivery thread.
    DeliveryRing<Slot> ring_;

    // What the device says of its source for the user; written by the stream threads and the
    // set-up calls, read through IDeckLinkSourceStatus (it guards itself).
    SourceStatusBoard status_;
};

} // namespace lumo::decklink
