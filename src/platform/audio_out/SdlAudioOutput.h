// The sound output over SDL2 audio: one device, opened once, whose callback mixes every playing
// push stream into the device's layout.
//
// Layout. The device is asked for six channels of 32-bit float (front left, front right,
// centre, LFE, rear left, rear right) and is allowed to grant another channel count; the mixer
// then serves what it got. Each stream reaches the speakers through the gains of its kind
// (SpeakerFolds.h): one to one where the device has the stream's speakers, folded with a
// normalised standard downmix where it has fewer, so that no fold amplifies. The streams are
// summed, the volume is applied, and the result is clipped to -1..1.
//
// Streams. Each stream is a single-producer, single-consumer ring of whole sample frames,
// allocated when the stream is created. A push copies into the ring and publishes the new end;
// the mixer consumes from the other end and publishes what it has read. Producers of one stream
// (push, play) are serialised by a mutex of that stream which the mixer never takes, so a push
// never waits for the device. A stream with nothing queued adds silence and plays again as soon
// as data comes.
//
// The bound. A stream holds at most kQueueBoundMs (300 ms) of sound. A push never fails for
// space: beyond the bound the oldest queued sound is discarded to make room for the newest, and
// the discarded amount is counted and logged (once a second at most). Why 300 ms: after a stall
// of any length the queue holds at most 300 ms when consumption resumes, and the renderer's
// rules then trim a quarter of every packet while the level is above 83.3 ms, which takes away
// 251 ms of sound per second (a packet of 801 frames, 16.7 ms, is pushed as 600 frames, 12.5 ms),
// so the level is back below 83.3 ms within (300 - 83.3) / 251 = 0.86 s of the resumption. In
// normal work no stream comes near the bound: the renderer holds the 16-bit streams below
// 83.3 ms plus one packet (100 ms) and the six-channel stream below 62.5 ms plus one silence
// step (73 ms). The mixer may still be reading the oldest frames while a push discards them, so
// the ring has room for twice the bound and a push overwrites only frames the mixer no longer
// reads: it leaves its reading position as a claim that the push respects.
//
// Level. bufferedBytes is what is queued for playback minus what the device has played up to
// now. The mixer takes a whole period at the start of each device callback and hands it to the
// device, which plays it while the mixer takes the next one (a device holds at least the period
// it was given): so the frames a period took count as buffered until the next period begins,
// and then as played in step with the time elapsed since that period began, never beyond what
// they were. A reading is never negative, never ahead of what the mixer has really consumed,
// and moves smoothly, not in steps of a period. Counting the device's period this way also
// gives the renderer's rules the margin a fill to exactly their lower threshold lacks: without
// it, the level after the start-up fill sits at most one period (and by chance as little as
// nothing) above that threshold, so that a packet late by a fraction of a millisecond adds
// silence.
//
// Device trouble. When no device can be opened at initialisation, SDL's dummy output (which
// consumes in real time and plays nothing) takes its place after one warning line, so the
// program runs on without sound. A watchdog thread checks ten times a second whether the device
// is still there and still consuming. When it has gone away (a headset unplugged), or reports
// that it plays but has called for no data for 500 ms (a sound server that stopped consuming),
// the watchdog opens the default output anew and hands the streams over: on drivers that allow
// a second device, the old one stays open (its callback may go on consuming) until the new one
// is ready; otherwise it is closed first. Whenever no device is open, the watchdog itself
// consumes the streams in real time, so they never stall and the capture side sees the same
// levels as with sound, and it tries again once a second. A device is opened at most once a
// second after the first reopening: one that fails within a second of its opening (a driver
// that opens and fails at once, a sound server that refuses every stream) waits out the rest
// of that second without a device. The loss is said once, and that the devices fail as soon as
// they are opened once more; then nothing until a device has worked for a second. Only one of
// these consumers runs at a time: a device's thread is joined before the next consumer starts.
//
// Threads. The device's callback thread mixes; the watchdog raises it to a real-time priority
// where the system allows it (base/ThreadPriority.h). Nothing on it waits for a producer.
//
// Trace. When LUMO_SOUND_TRACE names a file at initialisation, every push, every device period
// and every onset of a loud sound on a 16-bit stream (the test signal's burst) is recorded
// (SoundTrace.h), the onset with the start of the period that handed it to the device; the watchdog
// writes the record to the file as it goes, and release() and the end of the process write the
// rest.
#pragma once

#include "platform/audio_out/AudioOutput.h"
#include "platform/audio_out/SoundTrace.h"
#include "platform/audio_out/SpeakerFolds.h"

#include <SDL2/SDL_audio.h>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>

namespace lumo::audio_out {

class SdlAudioOutput final : public AudioOutput {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    struct Options {
        // Channels of the mixed output, 1 to 8, in SDL's orders: asked of the device, which may
        // grant another count, or the layout mix() produces when no device is opened.
        int channels = 6;
        // False: no device is opened and nothing consumes the streams but mix(). For tests and
        // measurements of the mixer.
        bool openDevice = true;
        // The clock of the output: it times the device's periods for the level reading, the
        // consumption while no device is open and the stall detection. Empty: the monotonic
        // clock; on an output that opens no device, no clock at all, and mix() then counts the
        // frames it mixes as played at once.
        Clock clock = {};
    };

    SdlAudioOutput();
    explicit SdlAudioOutput(Options options);
    ~SdlAudioOutput() override;
    SdlAudioOutput(const SdlAudioOutput&) = delete;
    SdlAudioOutput& operator=(const SdlAudioOutput&) = delete;

    // A second call without release() in between fails with kErrorAlready. Fails with
    // kErrorDevice when not even the dummy output opens.
    bool initialize(int rate) override;
    // rate must be the device rate; channels 2, 4 or 6 (kErrorIllParam otherwise).
    StreamHandle createStream(int rate, int channels, SampleType type) override;
    bool play(StreamHandle stream, bool restart) override;
    std::int64_t bufferedBytes(StreamHandle stream) override;
    // Never fails for space: the oldest queued sound beyond the bound is discarded (and, of a
    // push longer than the bound, all but its last kQueueBoundMs).
    std::int64_t push(StreamHandle stream, const void* data, std::uint32_t length) override;
    // The code of the last call on the calling thread that sets one (kOk after a success).
    int lastError() const override;
    // Clamped to 0..10000; applied as the linear gain volume / 10000.
    void setStreamVolume(int volume) override;
    // Safe to call twice. Must not overlap any other call on this output.
    void release() override;

    // Mixes `frames` frames of every playing stream into `out` (frames x mixChannels() floats),
    // consuming them, as one device period that begins now on the output's clock (the frames
    // play, for the level reading, during the next period). The device's callback calls this;
    // call it directly only on an output that opens no device, since each stream has a single
    // consumer.
    void mix(float* out, int frames);

    // Sound a stream holds at most.
    static constexpr int kQueueBoundMs = 300;
    // A device that reports that it plays but calls for no data this long is replaced.
    static constexpr std::chrono::milliseconds kStallTimeout{500};

    // Bytes of the oldest queued sound the stream discarded to make room (any thread).
    std::uint64_t discardedBytes(StreamHandle stream);
    // Channels of the mixed output: the device's while one is open.
    int mixChannels() const { return mixChannels_.load(std::memory_order_relaxed); }
    // True when the dummy output stands in for a device that could not be opened.
    bool usingFallback() const { return fallback_.load(std::memory_order_relaxed); }
    // Devices opened since construction (initialisation and every reopening after a loss).
    int devicesOpened() const { return devicesOpened_.load(std::memory_order_relaxed); }
    // True while no device is open after a loss (the streams are consumed without sound).
    bool detached() const { return detached_.load(std::memory_order_relaxed); }
    // Makes the watchdog treat the device as gone at once, as an unplugged headset would, and
    // fail the next `failingReopens` attempts to open one. While detached, a call makes the
    // watchdog try again at once.
    void simulateDeviceLoss(int failingReopens = 0);
    // Makes the device that is open now stop calling for data while it goes on reporting that
    // it plays, as a sound server that stopped consuming would. Its replacement works.
    void simulateStall();

    static constexpr int kMaxStreams = 32;

private:
    static constexpr int kChunkFrames = 256;

    struct Stream;
    // An open SDL device and the gains its callback mixes with; outlives the SDL device.
    struct Device {
        SdlAudioOutput* owner = nullptr;
        SDL_AudioDeviceID id = 0;
        SpeakerFolds folds;
        // Which device this is (devicesOpened() when it was opened).
        int number = 0;
        // SDL's virtual drivers (disk, dummy) pace themselves by sleeping a whole number of
        // milliseconds per period, which runs several percent fast; such a device is paced by
        // its callback instead, against the monotonic clock. The rest is the callback's own.
        bool selfPaced = false;
        int rate = 0;
        std::uint64_t framesPlayed = 0;
        std::chrono::steady_clock::time_point firstPeriod;
        bool threadNoted = false; // the callback's own
        // The kernel id of the callback's thread, set by its first call (release) for the
        // watchdog, which raises it to real-time priority (the broker's round trip must not
        // hold up a period).
        std::atomic<pid_t> thread{0};
        // Periods the device has called for: written by its callback, read by the watchdog.
        std::atomic<std::uint64_t> periods{0};
    };

    static void SDLCALL deviceCallback(void* user, Uint8* data, int length);
    std::chrono::steady_clock::time_point now() const;
    // One period of `frames` frames beginning at `start`; `playedAtOnce` counts it as played
    // already (a consumer that catches up with time that has passed).
    void mixInto(const SpeakerFolds& folds, float* out, int frames,
                 std::chrono::steady_clock::time_point start, bool playedAtOnce);
    void drain(Stream& stream, int frames, float* accumulator, const SpeakerFolds::Taps& taps,
               int speakers);
    // While the trace records: notes the first onset among `count` 16-bit frames of the
    // stream, which lie `firstFrame` frames into the current chunk, whose first frame is at byte
    // `chunkPosition` of the stream.
    void findOnset(Stream& stream, const std::uint8_t* frames, int count, int firstFrame,
                   std::uint64_t chunkPosition);
    std::int64_t levelOf(Stream& stream) const;
    // Opens the default output (paused), with the SDL audio subsystem already up.
    std::unique_ptr<Device> openDevice(std::string& error);
    // Brings up the subsystem and the first device, falling back to the dummy output.
    bool openFirstDevice();
    void closeDevice();
    void watch();
    // Opens a device in place of the lost one (closing the lost one first when the driver
    // allows only one device). False, with no device open, when none could be opened.
    bool replaceDevice(bool mayOpen);
    // Consumes the streams for the time passed since the watchdog was detached.
    void consumeDetached();
    // Logs what the streams discarded since the last line, once a second at most.
    void reportDiscards(std::chrono::steady_clock::time_point now);
    void stopWatchdog();
    Stream* find(StreamHandle handle);

    const Options options_;
    // Whether the level reading follows the time within a period (a device, or a clock).
    const bool timedLevels_;

    // Lifecycle calls (initialize, createStream, release) are serialised by this mutex.
    std::mutex setupMutex_;
    // Written under setupMutex_ by initialize/release; read by every call (acquire).
    std::atomic<bool> initialised_{false};
    // Written by initialize under setupMutex_; read by createStream under it, and by the
    // consumers and the level reading of streams created since (published by streamCount_).
    int rate_ = 0;
    // Bumped by every initialize (under setupMutex_), so that handles of an earlier run are
    // not taken for streams of this one; read with acquire after initialised_.
    std::atomic<std::uint32_t> generation_{0};

    // Streams, in creation order. A slot is filled under setupMutex_ before streamCount_ is
    // raised (release); readers load streamCount_ (acquire) and then read slots below it.
    // release() empties them after the device is closed.
    std::array<std::unique_ptr<Stream>, kMaxStreams> streams_;
    std::atomic<int> streamCount_{0};

    // Written by setStreamVolume on any thread, read by the mixer once per period (relaxed:
    // a lone value, no data hangs on it).
    std::atomic<int> volume_{10000};

    // The mixer's sums, one chunk of up to eight speakers; touched only by the single consumer
    // (the device callback, the watchdog while detached, or mix()).
    float accumulator_[kChunkFrames * SpeakerFolds::kMaxSpeakers] = {};
    // Where the chunk being mixed begins in its period (the same single consumer).
    int chunkStart_ = 0;

    // The open device. Set by initialize before the watchdog starts, replaced only by the
    // watchdog while it runs, and closed by release after joining it.
    std::unique_ptr<Device> device_;
    bool subsystemUp_ = false; // same owners as device_
    // The gains mix() uses when no device is opened (fixed at construction).
    const SpeakerFolds ownFolds_;
    // Written by whoever opens a device; read by anyone (relaxed: reports only).
    std::atomic<int> mixChannels_{0};
    std::atomic<bool> fallback_{false};
    std::atomic<int> devicesOpened_{0};
    // The number of the device simulateStall stopped (0: none). Written by simulateStall, read
    // by every device callback (relaxed: a lone value).
    std::atomic<int> stalledDevice_{0};

    // The watchdog: started by initialize when a device is open, stopped by release.
    std::thread watchdog_;
    std::mutex watchMutex_;
    std::condition_variable watchWake_;
    bool watchStop_ = false;     // under watchMutex_
    bool lossSimulated_ = false; // under watchMutex_
    int failingReopens_ = 0;     // under watchMutex_
    // Written by the watchdog; read by anyone (relaxed: a report only).
    std::atomic<bool> detached_{false};
    // The watchdog's own consumption while detached: when it began, frames consumed since,
    // and where the mixed frames go. Touched only by the watchdog thread.
    std::chrono::steady_clock::time_point detachedSince_;
    std::int64_t detachedFrames_ = 0;
    std::unique_ptr<float[]> sink_;
    // The last discard line and what each stream had discarded then. Watchdog only.
    std::chrono::steady_clock::time_point lastDiscardReport_;
    std::array<std::uint64_t, kMaxStreams> reportedDiscards_ = {};

    // Opened by initialize and closed by release; recorded into by any thread.
    SoundTrace trace_;
};

} // namespace lumo::audio_out
