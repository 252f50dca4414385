#include "platform/audio_out/SdlAudioOutput.h"

#include "base/RTAssert.h"
#include "base/ScreenNotices.h"
#include "base/ThreadPriority.h"
#include "base/stuff.h"

#include <SDL2/SDL.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

namespace lumo::audio_out {

namespace {

// The error of the last call on this thread that sets one, shared by every output.
thread_local int tLastError = kOk;

// 256 frames (5.3 ms at 48 kHz): the device takes data in small steps, so that the sound
// queued stays close to what the renderer holds.
constexpr int kDevicePeriodFrames = 256;
// How often the watchdog looks at the device, and how often it tries again to open one while
// none is open.
constexpr auto kWatchPeriod = std::chrono::milliseconds(100);
constexpr auto kRetryPeriod = std::chrono::seconds(1);
// How often the watchdog consumes the streams while no device is open (about a device period).
constexpr auto kDetachedPeriod = std::chrono::milliseconds(5);
// Discarded sound is logged at most this often.
constexpr auto kDiscardReportPeriod = std::chrono::seconds(1);

// The mixer's claim on a stream while it reads none of it.
constexpr std::uint64_t kNotReading = std::numeric_limits<std::uint64_t>::max();
// A period's start that counts the period as played at once.
constexpr std::int64_t kPlayedAtOnce = std::numeric_limits<std::int64_t>::min();
// A stream the current period has not read yet.
constexpr std::uint64_t kUnset = std::numeric_limits<std::uint64_t>::max();

std::uint32_t sampleBytes(SampleType type) {
    return type == SampleType::int16 ? 2 : 4;
}

std::int64_t nanosecondsOf(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Adds `frames` frames of a stream of C channels of T to the accumulator of `speakers`
// speakers through the stream's taps.
template <typename T, int C>
void addFrames(const std::uint8_t* source, int frames, float* accumulator,
               const SpeakerFolds::Taps& taps, int speakers) {
    constexpr float scale = std::is_same_v<T, std::int16_t> ? 1.0f / 32768.0f : 1.0f;
    for (int f = 0; f < frames; ++f) {
        T samples[C];
        std::memcpy(samples, source + static_cast<std::size_t>(f) * sizeof samples, sizeof samples);
        float in[C];
        for (int c = 0; c < C; ++c) {
            in[c] = static_cast<float>(samples[c]) * scale;
        }
        float* out = accumulator + f * speakers;
        for (int t = 0; t < taps.count; ++t) {
            const SpeakerFolds::Tap& tap = taps.taps[t];
            out[tap.speaker] += tap.gain * in[tap.channel];
        }
    }
}

template <typename T>
void addFramesOf(int channels, const std::uint8_t* source, int frames, float* accumulator,
                 const SpeakerFolds::Taps& taps, int speakers) {
    switch (channels) {
    case 2:
        addFrames<T, 2>(source, frames, accumulator, taps, speakers);
        break;
    case 4:
        addFrames<T, 4>(source, frames, accumulator, taps, speakers);
        break;
    default:
        addFrames<T, 6>(source, frames, accumulator, taps, speakers);
        break;
    }
}

bool fail(int code) {
    tLastError = code;
    return false;
}

} // namespace

struct SdlAudioOutput::Stream {
    Stream(int channelCount, SampleType sampleType, std::uint64_t boundFrames)
        : channels(channelCount)
        , type(sampleType)
        , frameBytes(static_cast<std::uint32_t>(channelCount) * sampleBytes(sampleType))
        , bound(boundFrames * frameBytes)
        , capacity(2 * bound)
        , ring(std::make_unique_for_overwrite<std::uint8_t[]>(capacity)) {}

    const int channels;
    const SampleType type;
    const std::uint32_t frameBytes;
    const std::uint64_t bound;    // bytes queued at most, whole frames
    const std::uint64_t capacity; // bytes of the ring, whole frames: twice the bound
    const std::unique_ptr<std::uint8_t[]> ring;

    // Serialises the producers (push, play); the mixer never takes it.
    std::mutex producers;
    // Byte positions counted from the stream's creation; the ring offset is position modulo
    // capacity. `written` is raised by push (release) after the bytes are in the ring;
    // `consumed` is raised by the mixer (release) after it has read them; `discardTo` is set
    // by the producers, to the end of what was queued by a restart and past the oldest sound by
    // a push beyond the bound, and everything before it is skipped. The queue is
    // [max(consumed, discardTo), written), and discardTo never passes written.
    std::atomic<std::uint64_t> written{0};
    std::atomic<std::uint64_t> consumed{0};
    std::atomic<std::uint64_t> discardTo{0};
    // The mixer's claim while it reads: it reads no position below readFloor. It stores the
    // claim and then loads discardTo, while a producer stores discardTo and then loads the
    // claim (all sequentially consistent), so either the mixer sees the producer's discard or
    // the producer sees the claim; a push therefore overwrites only positions the mixer has
    // done with. kNotReading between reads.
    std::atomic<std::uint64_t> readFloor{kNotReading};
    // Set by play (release); read by the mixer (acquire).
    std::atomic<bool> playing{false};
    // What the device is playing, published by the mixer at each period under periodSequence
    // (odd while it writes): from periodStart on (nanoseconds on the output's clock, or
    // kPlayedAtOnce: played already), the positions [periodFrom, periodTo) that the period
    // before took.
    std::atomic<std::uint32_t> periodSequence{0};
    std::atomic<std::int64_t> periodStart{kPlayedAtOnce};
    std::atomic<std::uint64_t> periodFrom{0};
    std::atomic<std::uint64_t> periodTo{0};
    // Mixer only: where the current period began to read this stream (kUnset before), and
    // what the latest period took, which plays during the next one.
    std::uint64_t mixFrom = kUnset;
    std::uint64_t takenFrom = 0;
    std::uint64_t takenTo = 0;
    // Mixer only, while the trace records: the frames read since the last loud one (capped),
    // and where in the current period an onset lies (-1: none).
    std::uint32_t quietFrames = SoundTrace::kOnsetQuietFrames;
    int onsetFrame = -1;
    std::uint64_t onsetPosition = 0;
    // The end of what the latest restart emptied: written by play, read by the mixer (relaxed:
    // it only sorts skipped sound into the count below).
    std::atomic<std::uint64_t> restartedAt{0};
    // Bytes of sound discarded for the bound: of pushes longer than the bound or that found no
    // room (counted by the producer), and queued sound skipped (counted by the mixer). Relaxed:
    // a count.
    std::atomic<std::uint64_t> discarded{0};
};

SdlAudioOutput::SdlAudioOutput()
    : SdlAudioOutput(Options{}) {}

SdlAudioOutput::SdlAudioOutput(Options options)
    : options_{std::clamp(options.channels, 1, 8), options.openDevice, std::move(options.clock)}
    , timedLevels_(options_.openDevice || options_.clock)
    , ownFolds_(SpeakerFolds::forSpeakers(options_.channels)) {}

SdlAudioOutput::~SdlAudioOutput() {
    release();
}

std::chrono::steady_clock::time_point SdlAudioOutput::now() const {
    return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

bool SdlAudioOutput::initialize(int rate) {
    std::lock_guard lock(setupMutex_);
    if (initialised_.load(std::memory_order_relaxed)) {
        return fail(kErrorAlready);
    }
    if (rate <= 0) {
        return fail(kErrorIllParam);
    }
    rate_ = rate;
    stalledDevice_.store(0, std::memory_order_relaxed);
    if (const char* path = std::getenv("LUMO_SOUND_TRACE"); path != nullptr && *path != '\0') {
        trace_.open(path);
    }
    if (options_.openDevice) {
        if (!openFirstDevice()) {
            trace_.close();
            return fail(kErrorDevice);
        }
        devicesOpened_.fetch_add(1, std::memory_order_relaxed);
        mixChannels_.store(device_->folds.speakers(), std::memory_order_relaxed);
        SDL_PauseAudioDevice(device_->id, 0);
        {
            std::lock_guard watchLock(watchMutex_);
            watchStop_ = false;
            lossSimulated_ = false;
            failingReopens_ = 0;
        }
        detached_.store(false, std::memory_order_relaxed);
        lastDiscardReport_ = now() - kDiscardReportPeriod;
        reportedDiscards_ = {};
        watchdog_ = std::thread([this] { watch(); });
    } else {
        mixChannels_.store(ownFolds_.speakers(), std::memory_order_relaxed);
    }
    std::uint32_t generation = (generation_.load(std::memory_order_relaxed) + 1) & 0xFFFFFF;
    generation_.store(generation == 0 ? 1 : generation, std::memory_order_relaxed);
    initialised_.store(true, std::memory_order_release);
    tLastError = kOk;
    return true;
}

std::unique_ptr<SdlAudioOutput::Device> SdlAudioOutput::openDevice(std::string& error) {
    auto device = std::make_unique<Device>();
    device->owner = this;
    device->number = devicesOpened_.load(std::memory_order_relaxed) + 1;
    SDL_AudioSpec desired{};
    desired.freq = rate_;
    desired.format = AUDIO_F32SYS;
    desired.channels = static_cast<Uint8>(options_.channels);
    desired.samples = kDevicePeriodFrames;
    desired.callback = &SdlAudioOutput::deviceCallback;
    desired.userdata = device.get();
    SDL_AudioSpec obtained{};
    // The disk driver sleeps a whole number of milliseconds after every period (a period's
    // length by default), which puts a floor under each period and lets a busy machine fall
    // behind for good. Without a delay of the user's choosing it sleeps one millisecond, and
    // the callback paces it (below). Not none: the callback runs under SDL's device lock, and a
    // mixing thread of real-time priority that took the lock again at once would keep a
    // thread closing the device (which takes that lock) waiting for good on a busy machine.
    const char* driverName = SDL_GetCurrentAudioDriver();
    if (driverName != nullptr && std::string_view(driverName) == "disk" &&
        std::getenv("SDL_DISKAUDIODELAY") == nullptr) {
        setenv("SDL_DISKAUDIODELAY", "1", 0);
    }
    // Opened paused: the callback does not run until the caller starts it, so the gains are in
    // place before the first period and an old device can be closed before a new one plays.
    device->id =
        SDL_OpenAudioDevice(nullptr, 0, &desired, &obtained, SDL_AUDIO_ALLOW_CHANNELS_CHANGE);
    if (device->id == 0) {
        error = SDL_GetError();
        return nullptr;
    }
    if (obtained.channels < 1 || obtained.channels > 8) {
        SDL_CloseAudioDevice(device->id);
        error = "unsupported channel count " + std::to_string(obtained.channels);
        return nullptr;
    }
    device->folds = SpeakerFolds::forSpeakers(obtained.channels);
    device->rate = obtained.freq;
    device->selfPaced = driverName != nullptr && (std::string_view(driverName) == "disk" ||
                                                  std::string_view(driverName) == "dummy");
    return device;
}

bool SdlAudioOutput::openFirstDevice() {
    std::string error;
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) == 0) {
        subsystemUp_ = true;
        device_ = openDevice(error);
        if (device_) {
            fallback_.store(false, std::memory_order_relaxed);
            return true;
        }
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        subsystemUp_ = false;
    } else {
        error = SDL_GetError();
    }
    // The dummy driver consumes in real time and plays nothing: the program runs on without
    // sound. The override is undone at once so that a later initialisation tries the real
    // output again.
    SDL_SetHintWithPriority(SDL_HINT_AUDIODRIVER, "dummy", SDL_HINT_OVERRIDE);
    const bool up = SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
    SDL_ResetHint(SDL_HINT_AUDIODRIVER);
    std::string fallbackError;
    if (up) {
        subsystemUp_ = true;
        device_ = openDevice(fallbackError);
        if (!device_) {
            SDL_QuitSubSystem(SDL_INIT_AUDIO);
            subsystemUp_ = false;
        }
    } else {
        fallbackError = SDL_GetError();
    }
    if (!device_) {
        warnOnScreen("No sound device could be opened (" + error + "), nor a silent output (" +
                     fallbackError + ")");
        return false;
    }
    warnOnScreen("No sound device could be opened (" + error + "); sound goes to a silent output");
    fallback_.store(true, std::memory_order_relaxed);
    return true;
}

void SdlAudioOutput::closeDevice() {
    if (device_) {
        SDL_CloseAudioDevice(device_->id); // joins the device's thread
        device_.reset();
    }
    if (subsystemUp_) {
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        subsystemUp_ = false;
    }
}

void SdlAudioOutput::simulateDeviceLoss(int failingReopens) {
    {
        std::lock_guard lock(watchMutex_);
        lossSimulated_ = true;
        failingReopens_ = failingReopens;
    }
    watchWake_.notify_all();
}

void SdlAudioOutput::simulateStall() {
    stalledDevice_.store(devicesOpened_.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

bool SdlAudioOutput::replaceDevice(bool mayOpen) {
    std::string error;
    std::unique_ptr<Device> fresh = mayOpen ? openDevice(error) : nullptr;
    if (!fresh && device_) {
        // A driver that serves one device at a time (and a new device that failed for another
        // reason) gets a second try with the lost device closed.
        SDL_CloseAudioDevice(device_->id);
        device_.reset();
        fresh = mayOpen ? openDevice(error) : nullptr;
    }
    if (!fresh) {
        if (!detached_.load(std::memory_order_relaxed)) {
            detachedSince_ = now();
            detachedFrames_ = 0;
            detached_.store(true, std::memory_order_relaxed);
        }
        return false;
    }
    // The old consumer stops before the new one starts: closing a device joins its thread,
    // and the watchdog consumes no more once it has a device.
    if (device_) {
        SDL_CloseAudioDevice(device_->id);
    }
    device_ = std::move(fresh);
    detached_.store(false, std::memory_order_relaxed);
    const int channels = device_->folds.speakers();
    mixChannels_.store(channels, std::memory_order_relaxed);
    devicesOpened_.fetch_add(1, std::memory_order_relaxed);
    SDL_PauseAudioDevice(device_->id, 0);
    return true;
}

void SdlAudioOutput::consumeDetached() {
    const int speakers = ownFolds_.speakers();
    if (!sink_) {
        sink_ = std::make_unique<float[]>(static_cast<std::size_t>(kChunkFrames) * speakers);
    }
    const auto elapsed = now() - detachedSince_;
    const std::int64_t due =
        std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count() * rate_ / 1000000;
    while (detachedFrames_ < due) {
        const int frames =
            static_cast<int>(std::min<std::int64_t>(due - detachedFrames_, kChunkFrames));
        // The frames are due already: they count as played at once.
        mixInto(ownFolds_, sink_.get(), frames, {}, true);
        detachedFrames_ += frames;
    }
}

void SdlAudioOutput::reportDiscards(std::chrono::steady_clock::time_point when) {
    if (when - lastDiscardReport_ < kDiscardReportPeriod) {
        return;
    }
    std::string streams;
    const int count = streamCount_.load(std::memory_order_acquire);
    for (int i = 0; i < count; ++i) {
        const Stream& stream = *streams_[i];
        const std::uint64_t discarded = stream.discarded.load(std::memory_order_relaxed);
        if (discarded == reportedDiscards_[i]) {
            continue;
        }
        const std::uint64_t frames = (discarded - reportedDiscards_[i]) / stream.frameBytes;
        reportedDiscards_[i] = discarded;
        streams += formatString("%sstream %d: %.1f ms", streams.empty() ? "" : ", ", i + 1,
                                static_cast<double>(frames) * 1000.0 / rate_);
    }
    if (!streams.empty()) {
        logText("Sound output discarded the oldest queued sound to hold at most " +
                std::to_string(kQueueBoundMs) + " ms (" + streams + ")\n");
        lastDiscardReport_ = when;
    }
}

void SdlAudioOutput::watch() {
    // What has been said: the loss (until a device has worked for a retry period again), and
    // that the devices opened since fail as soon as they are opened. Each is said once.
    bool lossSaid = false;
    bool failingSaid = false;
    // When the watchdog last opened a device or tried to (none yet: the first loss of the
    // device initialize opened is met at once). Every attempt after it waits a retry period.
    std::optional<std::chrono::steady_clock::time_point> lastAttempt;
    auto nextTry = now();
    // Progress of the device being watched: its number, its period count, and when the count
    // last moved.
    int watched = 0;
    std::uint64_t lastPeriods = 0;
    auto lastProgress = now();
    // The device whose mixing thread was raised to real-time priority.
    int raised = 0;
    const auto sayReopened = [this] {
        logText("Sound output reopened with " + std::to_string(device_->folds.speakers()) +
                " channels\n");
    };
    std::unique_lock lock(watchMutex_);
    for (;;) {
        const bool wasDetached = detached_.load(std::memory_order_relaxed);
        watchWake_.wait_for(lock, wasDetached ? kDetachedPeriod : kWatchPeriod,
                            [this] { return watchStop_ || lossSimulated_; });
        if (watchStop_) {
            return;
        }
        const auto t = now();
        bool lost = lossSimulated_ || (wasDetached && t >= nextTry);
        lossSimulated_ = false;
        // A simulated failure stands for a reopening that does not work.
        bool mayOpen = true;
        if (lost && failingReopens_ > 0) {
            --failingReopens_;
            mayOpen = false;
        }
        lock.unlock();
        const char* why = "The sound device went away; reopening the default output";
        if (!wasDetached && device_->number != raised) {
            if (const pid_t thread = device_->thread.load(std::memory_order_acquire); thread != 0) {
                raiseSoundThreadToRealtime("sound mixing", thread, kSoundMixingPriority);
                raised = device_->number;
            }
        }
        if (!lost && !wasDetached) {
            const std::uint64_t periods = device_->periods.load(std::memory_order_relaxed);
            if (device_->number != watched || periods != lastPeriods) {
                watched = device_->number;
                lastPeriods = periods;
                lastProgress = t;
            }
            // The device is started once and never paused, so any other status means it is
            // gone; one that says it plays but has called for nothing for a while has stalled.
            if (SDL_GetAudioDeviceStatus(device_->id) != SDL_AUDIO_PLAYING) {
                lost = true;
            } else if (t - lastProgress >= kStallTimeout) {
                lost = true;
                why = "The sound device stopped consuming; reopening the default output";
            } else if (lossSaid && t - *lastAttempt >= kRetryPeriod) {
                // A device that has worked for a retry period ends the trouble; after devices
                // that failed at once, this one is the first to be said.
                if (failingSaid) {
                    sayReopened();
                }
                lossSaid = false;
                failingSaid = false;
            }
        }
        if (lost) {
            // A device that fails within a retry period of its opening (a driver that opens
            // and then fails at once, a sound server that refuses every stream) is not opened
            // again before that period is over: the streams are consumed without it until then.
            const bool early = !wasDetached && lastAttempt && t - *lastAttempt < kRetryPeriod;
            if (!lossSaid) {
                warnOnScreen(why);
                lossSaid = true;
            } else if (early && !failingSaid) {
                warnOnScreen("The sound device fails as soon as it is opened; it is tried again "
                             "once a second");
                failingSaid = true;
            }
            if (early) {
                replaceDevice(false);
                nextTry = *lastAttempt + kRetryPeriod;
            } else {
                lastAttempt = t;
                if (replaceDevice(mayOpen)) {
                    if (!failingSaid) {
                        sayReopened();
                    }
                } else {
                    nextTry = t + kRetryPeriod;
                }
            }
        }
        if (detached_.load(std::memory_order_relaxed)) {
            consumeDetached();
        }
        reportDiscards(t);
        if (trace_.active()) {
            trace_.flush();
        }
        lock.lock();
    }
}

void SdlAudioOutput::stopWatchdog() {
    if (!watchdog_.joinable()) {
        return;
    }
    {
        std::lock_guard lock(watchMutex_);
        watchStop_ = true;
    }
    watchWake_.notify_all();
    watchdog_.join();
}

void SdlAudioOutput::release() {
    std::lock_guard lock(setupMutex_);
    initialised_.store(false, std::memory_order_release);
    stopWatchdog();
    closeDevice();
    const int count = streamCount_.load(std::memory_order_relaxed);
    streamCount_.store(0, std::memory_order_release);
    for (int i = 0; i < count; ++i) {
        streams_[i].reset();
    }
    mixChannels_.store(0, std::memory_order_relaxed);
    trace_.close();
}

StreamHandle SdlAudioOutput::createStream(int rate, int channels, SampleType type) {
    std::lock_guard lock(setupMutex_);
    if (!initialised_.load(std::memory_order_relaxed)) {
        fail(kErrorInit);
        return 0;
    }
    if (rate != rate_ || (channels != 2 && channels != 4 && channels != 6) ||
        (type != SampleType::int16 && type != SampleType::float32)) {
        fail(kErrorIllParam);
        return 0;
    }
    const int index = streamCount_.load(std::memory_order_relaxed);
    if (index >= kMaxStreams) {
        fail(kErrorMem);
        return 0;
    }
    try {
        const auto boundFrames = static_cast<std::uint64_t>(rate_) * kQueueBoundMs / 1000;
        streams_[index] = std::make_unique<Stream>(channels, type, boundFrames);
    } catch (const std::bad_alloc&) {
        fail(kErrorMem);
        return 0;
    }
    streamCount_.store(index + 1, std::memory_order_release);
    tLastError = kOk;
    return (generation_.load(std::memory_order_relaxed) << 8) |
           static_cast<StreamHandle>(index + 1);
}

SdlAudioOutput::Stream* SdlAudioOutput::find(StreamHandle handle) {
    if (!initialised_.load(std::memory_order_acquire)) {
        fail(kErrorInit);
        return nullptr;
    }
    const int index = static_cast<int>(handle & 0xFF) - 1;
    if ((handle >> 8) != generation_.load(std::memory_order_relaxed) || index < 0 ||
        index >= streamCount_.load(std::memory_order_acquire)) {
        fail(kErrorHandle);
        return nullptr;
    }
    return streams_[index].get();
}

bool SdlAudioOutput::play(StreamHandle handle, bool restart) {
    Stream* stream = find(handle);
    if (stream == nullptr) {
        return false;
    }
    std::lock_guard lock(stream->producers);
    if (restart) {
        const std::uint64_t written = stream->written.load(std::memory_order_relaxed);
        stream->restartedAt.store(written, std::memory_order_relaxed);
        stream->discardTo.store(written, std::memory_order_seq_cst);
    }
    stream->playing.store(true, std::memory_order_release);
    tLastError = kOk;
    return true;
}

std::int64_t SdlAudioOutput::levelOf(Stream& stream) const {
    // Both ends of the queue are loaded before `written`, which never trails them.
    const std::uint64_t consumed = stream.consumed.load(std::memory_order_acquire);
    const std::uint64_t skip = stream.discardTo.load(std::memory_order_acquire);
    std::uint64_t played = consumed;
    // Of what the device is playing, only what the time since its period began has played; a
    // period just taken lies in the device's buffer. Two tries at a consistent view of the
    // period; a reading that meets the mixer publishing twice counts what it consumed.
    for (int attempt = 0; timedLevels_ && attempt < 2; ++attempt) {
        const std::uint32_t sequence = stream.periodSequence.load(std::memory_order_acquire);
        if ((sequence & 1) != 0) {
            continue;
        }
        const std::int64_t start = stream.periodStart.load(std::memory_order_relaxed);
        const std::uint64_t from = stream.periodFrom.load(std::memory_order_relaxed);
        const std::uint64_t to = stream.periodTo.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (stream.periodSequence.load(std::memory_order_relaxed) != sequence) {
            continue;
        }
        if (start == kPlayedAtOnce) {
            played = std::min(played, to);
        } else {
            // At most a minute of elapsed time counts, which keeps the product in range.
            const std::int64_t elapsed =
                std::clamp<std::int64_t>(nanosecondsOf(now()) - start, 0, 60'000'000'000);
            const auto frames = static_cast<std::uint64_t>(elapsed * rate_ / 1'000'000'000);
            played = std::min(played, from + std::min(to - from, frames * stream.frameBytes));
        }
        break;
    }
    const std::uint64_t written = stream.written.load(std::memory_order_acquire);
    const std::uint64_t queueStart = std::max(played, skip);
    return written > queueStart ? static_cast<std::int64_t>(written - queueStart) : 0;
}

std::int64_t SdlAudioOutput::bufferedBytes(StreamHandle handle) {
    Stream* stream = find(handle);
    if (stream == nullptr) {
        return -1;
    }
    tLastError = kOk;
    return levelOf(*stream);
}

std::uint64_t SdlAudioOutput::discardedBytes(StreamHandle handle) {
    Stream* stream = find(handle);
    return stream == nullptr ? 0 : stream->discarded.load(std::memory_order_relaxed);
}

std::int64_t SdlAudioOutput::push(StreamHandle handle, const void* data, std::uint32_t length) {
    Stream* stream = find(handle);
    if (stream == nullptr) {
        return -1;
    }
    if (length % stream->frameBytes != 0 || (data == nullptr && length != 0)) {
        fail(kErrorIllParam);
        return -1;
    }
    std::lock_guard lock(stream->producers);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::uint64_t size = length;
    std::uint64_t dropped = 0;
    if (size > stream->bound) {
        // Of a push longer than the bound only its newest part can be held.
        dropped += size - stream->bound;
        bytes += size - stream->bound;
        size = stream->bound;
    }
    const std::uint64_t written = stream->written.load(std::memory_order_relaxed);
    std::uint64_t skip = stream->discardTo.load(std::memory_order_relaxed);
    const std::uint64_t queueStart =
        std::max(stream->consumed.load(std::memory_order_acquire), skip);
    if (written + size - queueStart > stream->bound) {
        // Beyond the bound the oldest queued sound goes. The mixer counts it when it skips
        // it, since it may be reading some of it right now.
        skip = written + size - stream->bound;
        stream->discardTo.store(skip, std::memory_order_seq_cst);
    }
    // The slots of the positions [written, written + size) held the positions one capacity
    // earlier; all of them must lie before anything the mixer may still read. While it is not
    // reading, it reads from max(consumed, discardTo) next; while it reads, from its claim.
    const std::uint64_t claim = stream->readFloor.load(std::memory_order_seq_cst);
    const std::uint64_t floor =
        claim == kNotReading ? std::max(skip, stream->consumed.load(std::memory_order_acquire))
                             : claim;
    if (written + size > floor + stream->capacity) {
        // The mixer reads frames this push would overwrite, which takes one read spanning more
        // than a whole push: the newest part that fits is kept.
        const std::uint64_t room =
            floor + stream->capacity > written ? floor + stream->capacity - written : 0;
        dropped += size - room;
        bytes += size - room;
        size = room;
    }
    if (size != 0) {
        const std::uint64_t offset = written % stream->capacity;
        const std::uint64_t first = std::min<std::uint64_t>(size, stream->capacity - offset);
        std::memcpy(stream->ring.get() + offset, bytes, first);
        std::memcpy(stream->ring.get(), bytes + first, size - first);
    }
    stream->written.store(written + size, std::memory_order_release);
    if (dropped != 0) {
        stream->discarded.fetch_add(dropped, std::memory_order_relaxed);
    }
    tLastError = kOk;
    const std::int64_t level = levelOf(*stream);
    if (trace_.active()) {
        const auto* all = static_cast<const std::uint8_t*>(data);
        const bool silent = std::all_of(all, all + length, [](std::uint8_t b) { return b == 0; });
        trace_.record(silent ? SoundTrace::Kind::silence : SoundTrace::Kind::sound,
                      static_cast<int>(handle & 0xFF), length, level, written + size);
    }
    return level;
}

int SdlAudioOutput::lastError() const {
    return tLastError;
}

void SdlAudioOutput::setStreamVolume(int volume) {
    volume_.store(std::clamp(volume, 0, 10000), std::memory_order_relaxed);
}

void SDLCALL SdlAudioOutput::deviceCallback(void* user, Uint8* data, int length) {
    auto* device = static_cast<Device*>(user);
    SdlAudioOutput& owner = *device->owner;
    const int frames = length / static_cast<int>(sizeof(float) * device->folds.speakers());
    if (!device->threadNoted) {
        device->threadNoted = true;
        device->thread.store(currentThreadId(), std::memory_order_release);
    }
    if (device->selfPaced) {
        // Each period is consumed no earlier than its time: absolute deadlines, so the rate is
        // exact on average whatever SDL's own sleep between periods.
        using namespace std::chrono;
        if (device->framesPlayed == 0) {
            device->firstPeriod = steady_clock::now();
        } else {
            const auto rate = static_cast<std::uint64_t>(device->rate);
            const std::uint64_t seconds = device->framesPlayed / rate;
            const std::uint64_t rest = device->framesPlayed % rate;
            std::this_thread::sleep_until(device->firstPeriod + std::chrono::seconds(seconds) +
                                          nanoseconds(rest * 1000000000ull / rate));
        }
        device->framesPlayed += static_cast<std::uint64_t>(frames);
    }
    if (owner.stalledDevice_.load(std::memory_order_relaxed) == device->number) {
        // A stalled device: it plays silence and takes nothing.
        std::memset(data, 0, static_cast<std::size_t>(length));
        return;
    }
    owner.mixInto(device->folds, reinterpret_cast<float*>(data), frames, owner.now(), false);
    device->periods.fetch_add(1, std::memory_order_relaxed);
    if (owner.trace_.active()) {
        owner.trace_.record(SoundTrace::Kind::period, 0, static_cast<std::uint32_t>(frames), 0);
    }
}

void SdlAudioOutput::mix(float* out, int frames) {
    mixInto(ownFolds_, out, frames, now(), false);
}

void SdlAudioOutput::drain(Stream& stream, int frames, float* accumulator,
                           const SpeakerFolds::Taps& taps, int speakers) {
    const std::uint64_t consumed = stream.consumed.load(std::memory_order_relaxed);
    // The claim first, then the discard point (see readFloor).
    stream.readFloor.store(consumed, std::memory_order_seq_cst);
    const std::uint64_t skip = stream.discardTo.load(std::memory_order_seq_cst);
    const std::uint64_t start = std::max(consumed, skip);
    if (start != consumed) {
        stream.readFloor.store(start, std::memory_order_seq_cst);
    }
    // discardTo before written: a discard's end never lies beyond the `written` seen after it.
    const std::uint64_t end = stream.written.load(std::memory_order_acquire);
    if (stream.mixFrom == kUnset) {
        stream.mixFrom = start;
    }
    const int take =
        static_cast<int>(std::min<std::uint64_t>(frames, (end - start) / stream.frameBytes));
    if (take > 0) {
        // Capacity and positions are whole frames, so a frame never straddles the ring's end.
        const std::uint64_t offset = start % stream.capacity;
        const int firstFrames = static_cast<int>(
            std::min<std::uint64_t>(take, (stream.capacity - offset) / stream.frameBytes));
        const std::uint8_t* ring = stream.ring.get();
        auto add = [&](const std::uint8_t* source, int count, float* out) {
            if (stream.type == SampleType::int16) {
                addFramesOf<std::int16_t>(stream.channels, source, count, out, taps, speakers);
            } else {
                addFramesOf<float>(stream.channels, source, count, out, taps, speakers);
            }
        };
        add(ring + offset, firstFrames, accumulator);
        if (take > firstFrames) {
            add(ring, take - firstFrames, accumulator + firstFrames * speakers);
        }
        if (trace_.active() && stream.type == SampleType::int16) {
            findOnset(stream, ring + offset, firstFrames, 0, start);
            findOnset(stream, ring, take - firstFrames, firstFrames, start);
        }
    } else if (trace_.active()) {
        // A stream that runs dry is quiet.
        stream.quietFrames = std::min<std::uint32_t>(
            stream.quietFrames + static_cast<std::uint32_t>(frames), SoundTrace::kOnsetQuietFrames);
    }
    if (start != consumed) {
        // Skipped: what a restart emptied, and beyond it what pushes discarded for the bound.
        const std::uint64_t restarted = stream.restartedAt.load(std::memory_order_relaxed);
        const std::uint64_t overflowFrom = std::max(consumed, restarted);
        if (start > overflowFrom) {
            stream.discarded.fetch_add(start - overflowFrom, std::memory_order_relaxed);
        }
    }
    // What a discard skipped is handed back to the producer together with what was read.
    if (take > 0 || start != consumed) {
        stream.consumed.store(start + static_cast<std::uint64_t>(take) * stream.frameBytes,
                              std::memory_order_release);
    }
    stream.readFloor.store(kNotReading, std::memory_order_release);
}

void SdlAudioOutput::findOnset(Stream& stream, const std::uint8_t* frames, int count,
                               int firstFrame, std::uint64_t chunkPosition) {
    const int channels = stream.channels;
    for (int f = 0; f < count; ++f) {
        bool loud = false;
        for (int c = 0; c < channels; ++c) {
            std::int16_t sample = 0;
            std::memcpy(&sample, frames + (static_cast<std::size_t>(f) * channels + c) * 2, 2);
            loud = loud || std::abs(int{sample}) >= SoundTrace::kOnsetLevel;
        }
        if (!loud) {
            stream.quietFrames = std::min(stream.quietFrames + 1, SoundTrace::kOnsetQuietFrames);
            continue;
        }
        if (stream.quietFrames >= SoundTrace::kOnsetQuietFrames && stream.onsetFrame < 0) {
            stream.onsetFrame = chunkStart_ + firstFrame + f;
            stream.onsetPosition =
                chunkPosition + static_cast<std::uint64_t>(firstFrame + f) * stream.frameBytes;
        }
        stream.quietFrames = 0;
    }
}

void SdlAudioOutput::mixInto(const SpeakerFolds& folds, float* out, int frames,
                             std::chrono::steady_clock::time_point start, bool playedAtOnce) {
    const float volume = static_cast<float>(volume_.load(std::memory_order_relaxed)) / 10000.0f;
    const int speakers = folds.speakers();
    const int count = streamCount_.load(std::memory_order_acquire);
    for (int i = 0; i < count; ++i) {
        streams_[i]->mixFrom = kUnset;
    }
    const int periodFrames = frames;
    chunkStart_ = 0;
    while (frames > 0) {
        const int n = std::min(frames, kChunkFrames);
        std::fill_n(accumulator_, n * speakers, 0.0f);
        for (int i = 0; i < count; ++i) {
            Stream& stream = *streams_[i];
            if (stream.playing.load(std::memory_order_acquire)) {
                drain(stream, n, accumulator_, folds.tapsOf(stream.channels), speakers);
            }
        }
        chunkStart_ += n;
        for (int j = 0; j < n * speakers; ++j) {
            *out++ = std::clamp(accumulator_[j] * volume, -1.0f, 1.0f);
        }
        frames -= n;
    }
    if (trace_.active() && rate_ > 0) {
        // The device plays a period it is handed after the one it is playing (see levelOf):
        // that period is its latency.
        const auto latencyUs =
            static_cast<std::uint32_t>(std::int64_t{periodFrames} * 1'000'000 / rate_);
        for (int i = 0; i < count; ++i) {
            Stream& stream = *streams_[i];
            if (stream.onsetFrame >= 0) {
                trace_.recordAt(start + std::chrono::nanoseconds(std::int64_t{stream.onsetFrame} *
                                                                 1'000'000'000 / rate_),
                                SoundTrace::Kind::onset, i + 1, latencyUs, 0, stream.onsetPosition);
                stream.onsetFrame = -1;
            }
        }
    }
    // For the level reading: what this period took goes into the device's buffer, and what
    // the period before took plays from now on, for the time it lasts (see levelOf).
    const std::int64_t startNs = playedAtOnce ? kPlayedAtOnce : nanosecondsOf(start);
    for (int i = 0; i < count; ++i) {
        Stream& stream = *streams_[i];
        const std::uint64_t to = stream.consumed.load(std::memory_order_relaxed);
        const std::uint64_t from = stream.mixFrom == kUnset ? to : stream.mixFrom;
        // A consumer that catches up with time that has passed has played what it took.
        const std::uint64_t playingFrom = playedAtOnce ? from : stream.takenFrom;
        const std::uint64_t playingTo = playedAtOnce ? to : stream.takenTo;
        stream.takenFrom = playedAtOnce ? to : from;
        stream.takenTo = to;
        const std::uint32_t sequence = stream.periodSequence.load(std::memory_order_relaxed);
        stream.periodSequence.store(sequence + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        stream.periodStart.store(startNs, std::memory_order_relaxed);
        stream.periodFrom.store(playingFrom, std::memory_order_relaxed);
        stream.periodTo.store(playingTo, std::memory_order_relaxed);
        stream.periodSequence.store(sequence + 2, std::memory_order_release);
    }
}

} // namespace lumo::audio_out
