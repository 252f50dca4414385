#include "platform/audio_out/SdlAudioOutput.h"

#include "base/RTAssert.h"

#include <SDL2/SDL.h>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <thread>
#include <type_traits>

namespace lumo::audio_out {

namespace {

// The error of the last call on this thread that sets one, shared by every output.
thread_local int tLastError = kOk;

// 256 frames (5.3 ms at 48 kHz): the device takes data in small steps, so the level the
// renderer sees before each packet wavers by little more than a kilobyte and stays inside its
// 20 ms window even when packets arrive a few milliseconds late.
constexpr int kDevicePeriodFrames = 256;
constexpr auto kWatchPeriod = std::chrono::seconds(1);
// How often the watchdog consumes the streams while no device is open (half a device period).
constexpr auto kDetachedPeriod = std::chrono::milliseconds(5);
// -3 dB: the level at which a missing speaker's channel is folded into its neighbours.
constexpr float kFold = 0.70710678f;

// Bus channels: front left, front right, centre, LFE, rear left, rear right.
enum Bus { kFL, kFR, kC, kLFE, kRL, kRR };

// A stream's channels on the bus, in the stream's own channel order.
constexpr int kStereoBus[] = {kFL, kFR};
constexpr int kQuadBus[] = {kFL, kFR, kRL, kRR};
constexpr int kSurroundBus[] = {kFL, kFR, kC, kLFE, kRL, kRR};

std::uint32_t sampleBytes(SampleType type) {
    return type == SampleType::int16 ? 2 : 4;
}

template <typename T, int C>
void addFrames(const std::uint8_t* source, int frames, float* bus, const int* busChannel) {
    constexpr float scale = std::is_same_v<T, std::int16_t> ? 1.0f / 32768.0f : 1.0f;
    for (int f = 0; f < frames; ++f) {
        T samples[C];
        std::memcpy(samples, source + static_cast<std::size_t>(f) * sizeof samples, sizeof samples);
        float* frame = bus + f * 6;
        for (int c = 0; c < C; ++c) {
            frame[busChannel[c]] += static_cast<float>(samples[c]) * scale;
        }
    }
}

template <typename T>
void addFramesOf(int channels, const std::uint8_t* source, int frames, float* bus) {
    switch (channels) {
    case 2:
        addFrames<T, 2>(source, frames, bus, kStereoBus);
        break;
    case 4:
        addFrames<T, 4>(source, frames, bus, kQuadBus);
        break;
    default:
        addFrames<T, 6>(source, frames, bus, kSurroundBus);
        break;
    }
}

bool fail(int code) {
    tLastError = code;
    return false;
}

} // namespace

struct SdlAudioOutput::Stream {
    Stream(int channelCount, SampleType sampleType, std::uint64_t capacityFrames)
        : channels(channelCount)
        , type(sampleType)
        , frameBytes(static_cast<std::uint32_t>(channelCount) * sampleBytes(sampleType))
        , capacity(capacityFrames * frameBytes)
        , ring(std::make_unique_for_overwrite<std::uint8_t[]>(capacity)) {}

    const int channels;
    const SampleType type;
    const std::uint32_t frameBytes;
    const std::uint64_t capacity; // bytes, whole frames
    const std::unique_ptr<std::uint8_t[]> ring;

    // Serialises the producers (push, play); the mixer never takes it.
    std::mutex producers;
    // Byte positions counted from the stream's creation; the ring offset is position modulo
    // capacity. `written` is raised by push (release) after the bytes are in the ring;
    // `consumed` is raised by the mixer (release) after it has read them; `discardTo` is set
    // by play with restart (release) to the end of what was queued then, and everything before
    // it is skipped. The queue is [max(consumed, discardTo), written).
    std::atomic<std::uint64_t> written{0};
    std::atomic<std::uint64_t> consumed{0};
    std::atomic<std::uint64_t> discardTo{0};
    // Set by play (release); read by the mixer (acquire).
    std::atomic<bool> playing{false};
};

SdlAudioOutput::SdlAudioOutput()
    : SdlAudioOutput(Options{}) {}

SdlAudioOutput::SdlAudioOutput(Options options)
    : options_{std::clamp(options.channels, 1, 8), options.openDevice}
    , ownLayout_(layoutFor(options_.channels)) {}

SdlAudioOutput::~SdlAudioOutput() {
    release();
}

SdlAudioOutput::Layout SdlAudioOutput::layoutFor(int channels) {
    Layout layout;
    layout.channels = channels;
    auto& g = layout.gains;
    switch (channels) {
    case 1: // mono: half of the folded stereo pair
        g[0][kFL] = g[0][kFR] = g[0][kRL] = g[0][kRR] = 0.5f;
        g[0][kC] = g[0][kLFE] = kFold;
        break;
    case 2: // FL FR
        g[0][kFL] = g[1][kFR] = 1.0f;
        g[0][kC] = g[1][kC] = g[0][kLFE] = g[1][kLFE] = kFold;
        g[0][kRL] = g[1][kRR] = kFold;
        break;
    case 3: // FL FR LFE
        g[0][kFL] = g[1][kFR] = g[2][kLFE] = 1.0f;
        g[0][kC] = g[1][kC] = kFold;
        g[0][kRL] = g[1][kRR] = kFold;
        break;
    case 4: // FL FR BL BR
        g[0][kFL] = g[1][kFR] = g[2][kRL] = g[3][kRR] = 1.0f;
        g[0][kC] = g[1][kC] = g[0][kLFE] = g[1][kLFE] = kFold;
        break;
    case 5: // FL FR LFE BL BR
        g[0][kFL] = g[1][kFR] = g[2][kLFE] = g[3][kRL] = g[4][kRR] = 1.0f;
        g[0][kC] = g[1][kC] = kFold;
        break;
    case 7: // FL FR FC LFE BC SL SR
        g[0][kFL] = g[1][kFR] = g[2][kC] = g[3][kLFE] = g[5][kRL] = g[6][kRR] = 1.0f;
        break;
    default: // 6: FL FR FC LFE BL BR; 8: the same, then SL SR (silent)
        for (int c = 0; c < kBusChannels; ++c) {
            g[c][c] = 1.0f;
        }
        break;
    }
    return layout;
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
    if (const char* path = std::getenv("LUMO_SOUND_TRACE"); path != nullptr && *path != '\0') {
        trace_.open(path);
    }
    if (options_.openDevice) {
        if (!openFirstDevice()) {
            return fail(kErrorDevice);
        }
        devicesOpened_.fetch_add(1, std::memory_order_relaxed);
        mixChannels_.store(device_->layout.channels, std::memory_order_relaxed);
        SDL_PauseAudioDevice(device_->id, 0);
        {
            std::lock_guard watchLock(watchMutex_);
            watchStop_ = false;
            lossSimulated_ = false;
            failingReopens_ = 0;
        }
        detached_.store(false, std::memory_order_relaxed);
        watchdog_ = std::thread([this] { watch(); });
    } else {
        mixChannels_.store(ownLayout_.channels, std::memory_order_relaxed);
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
    SDL_AudioSpec desired{};
    desired.freq = rate_;
    desired.format = AUDIO_F32SYS;
    desired.channels = static_cast<Uint8>(options_.channels);
    desired.samples = kDevicePeriodFrames;
    desired.callback = &SdlAudioOutput::deviceCallback;
    desired.userdata = device.get();
    SDL_AudioSpec obtained{};
    // The disk driver sleeps a whole number of milliseconds after every period, which puts a
    // floor under each period and lets a busy machine fall behind for good. Without a delay
    // of the user's choosing it sleeps not at all, and the callback paces it (below).
    const char* driverName = SDL_GetCurrentAudioDriver();
    if (driverName != nullptr && std::string_view(driverName) == "disk" &&
        std::getenv("SDL_DISKAUDIODELAY") == nullptr) {
        setenv("SDL_DISKAUDIODELAY", "0", 0);
    }
    // Opened paused: the callback does not run until the caller starts it, so the layout is in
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
    device->layout = layoutFor(obtained.channels);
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
        warning("No sound device could be opened (" + error + "), nor a silent output (" +
                fallbackError + ")");
        return false;
    }
    warning("No sound device could be opened (" + error + "); sound goes to a silent output");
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
            detachedSince_ = std::chrono::steady_clock::now();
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
    const int channels = device_->layout.channels;
    mixChannels_.store(channels, std::memory_order_relaxed);
    devicesOpened_.fetch_add(1, std::memory_order_relaxed);
    SDL_PauseAudioDevice(device_->id, 0);
    logText("Sound output reopened with " + std::to_string(channels) + " channels\n");
    return true;
}

void SdlAudioOutput::consumeDetached() {
    if (!sink_) {
        sink_ =
            std::make_unique<float[]>(static_cast<std::size_t>(kChunkFrames) * ownLayout_.channels);
    }
    const auto elapsed = std::chrono::steady_clock::now() - detachedSince_;
    const std::int64_t due =
        std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count() * rate_ / 1000000;
    while (detachedFrames_ < due) {
        const int frames =
            static_cast<int>(std::min<std::int64_t>(due - detachedFrames_, kChunkFrames));
        mixInto(ownLayout_, sink_.get(), frames);
        detachedFrames_ += frames;
    }
}

void SdlAudioOutput::watch() {
    bool reported = false;
    auto nextTry = std::chrono::steady_clock::now();
    std::unique_lock lock(watchMutex_);
    for (;;) {
        const bool wasDetached = detached_.load(std::memory_order_relaxed);
        watchWake_.wait_for(lock, wasDetached ? kDetachedPeriod : kWatchPeriod,
                            [this] { return watchStop_ || lossSimulated_; });
        if (watchStop_) {
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        bool lost = lossSimulated_ || (wasDetached && now >= nextTry);
        lossSimulated_ = false;
        // A simulated failure stands for a reopening that does not work.
        bool mayOpen = true;
        if (lost && failingReopens_ > 0) {
            --failingReopens_;
            mayOpen = false;
        }
        lock.unlock();
        if (!lost && !wasDetached) {
            // The device is started once and never paused, so any other status means it is
            // gone.
            lost = SDL_GetAudioDeviceStatus(device_->id) != SDL_AUDIO_PLAYING;
        }
        if (lost) {
            if (!reported) {
                warning("The sound device went away; reopening the default output");
                reported = true;
            }
            if (replaceDevice(mayOpen)) {
                reported = false;
            } else {
                nextTry = now + kWatchPeriod;
            }
        }
        if (detached_.load(std::memory_order_relaxed)) {
            consumeDetached();
        }
        trace_.flush();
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
        // One second at the device rate.
        streams_[index] = std::make_unique<Stream>(channels, type, rate_);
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
        stream->discardTo.store(stream->written.load(std::memory_order_relaxed),
                                std::memory_order_release);
    }
    stream->playing.store(true, std::memory_order_release);
    tLastError = kOk;
    return true;
}

std::int64_t SdlAudioOutput::bufferedBytes(StreamHandle handle) {
    Stream* stream = find(handle);
    if (stream == nullptr) {
        return -1;
    }
    // Both ends of the queue are loaded before `written`, which never trails them.
    const std::uint64_t consumed = stream->consumed.load(std::memory_order_acquire);
    const std::uint64_t skip = stream->discardTo.load(std::memory_order_acquire);
    const std::uint64_t written = stream->written.load(std::memory_order_acquire);
    tLastError = kOk;
    return static_cast<std::int64_t>(written - std::max(consumed, skip));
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
    const std::uint64_t written = stream->written.load(std::memory_order_relaxed);
    const std::uint64_t consumed = stream->consumed.load(std::memory_order_acquire);
    // The room is what the mixer has really released: bytes a restart discarded may still be
    // under its read until it has skipped them.
    if (written + length - consumed > stream->capacity) {
        fail(kErrorNotAvail);
        return -1;
    }
    const std::uint64_t offset = written % stream->capacity;
    const std::uint64_t first = std::min<std::uint64_t>(length, stream->capacity - offset);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    if (length != 0) {
        std::memcpy(stream->ring.get() + offset, bytes, first);
        std::memcpy(stream->ring.get(), bytes + first, length - first);
    }
    stream->written.store(written + length, std::memory_order_release);
    const std::uint64_t skip = stream->discardTo.load(std::memory_order_relaxed);
    tLastError = kOk;
    const auto level = static_cast<std::int64_t>(written + length - std::max(consumed, skip));
    if (trace_.active()) {
        const bool silent =
            std::all_of(bytes, bytes + length, [](std::uint8_t b) { return b == 0; });
        trace_.record(silent ? SoundTrace::Kind::silence : SoundTrace::Kind::sound,
                      static_cast<int>(handle & 0xFF), length, level);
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
    const int frames = length / static_cast<int>(sizeof(float) * device->layout.channels);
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
    device->owner->mixInto(device->layout, reinterpret_cast<float*>(data), frames);
    device->owner->trace_.record(SoundTrace::Kind::period, 0, static_cast<std::uint32_t>(frames),
                                 0);
}

void SdlAudioOutput::mix(float* out, int frames) {
    mixInto(ownLayout_, out, frames);
}

void SdlAudioOutput::drain(Stream& stream, int frames) {
    // discardTo before written: a restart's end never lies beyond the `written` seen after it.
    const std::uint64_t skip = stream.discardTo.load(std::memory_order_acquire);
    const std::uint64_t consumed = stream.consumed.load(std::memory_order_relaxed);
    const std::uint64_t start = std::max(consumed, skip);
    const std::uint64_t end = stream.written.load(std::memory_order_acquire);
    const int take =
        static_cast<int>(std::min<std::uint64_t>(frames, (end - start) / stream.frameBytes));
    if (take == 0) {
        if (start != consumed) {
            // Hands the room of what a restart discarded back to the producer.
            stream.consumed.store(start, std::memory_order_release);
        }
        return;
    }
    // Capacity and positions are whole frames, so a frame never straddles the ring's end.
    const std::uint64_t offset = start % stream.capacity;
    const int firstFrames = static_cast<int>(
        std::min<std::uint64_t>(take, (stream.capacity - offset) / stream.frameBytes));
    const std::uint8_t* ring = stream.ring.get();
    auto add = [&](const std::uint8_t* source, int count, float* bus) {
        if (stream.type == SampleType::int16) {
            addFramesOf<std::int16_t>(stream.channels, source, count, bus);
        } else {
            addFramesOf<float>(stream.channels, source, count, bus);
        }
    };
    add(ring + offset, firstFrames, bus_);
    if (take > firstFrames) {
        add(ring, take - firstFrames, bus_ + firstFrames * kBusChannels);
    }
    stream.consumed.store(start + static_cast<std::uint64_t>(take) * stream.frameBytes,
                          std::memory_order_release);
}

void SdlAudioOutput::mixInto(const Layout& layout, float* out, int frames) {
    const float volume = static_cast<float>(volume_.load(std::memory_order_relaxed)) / 10000.0f;
    float gains[8][kBusChannels];
    for (int d = 0; d < layout.channels; ++d) {
        for (int b = 0; b < kBusChannels; ++b) {
            gains[d][b] = layout.gains[d][b] * volume;
        }
    }
    const int count = streamCount_.load(std::memory_order_acquire);
    while (frames > 0) {
        const int n = std::min(frames, kChunkFrames);
        std::fill_n(bus_, n * kBusChannels, 0.0f);
        for (int i = 0; i < count; ++i) {
            Stream& stream = *streams_[i];
            if (stream.playing.load(std::memory_order_acquire)) {
                drain(stream, n);
            }
        }
        for (int f = 0; f < n; ++f) {
            const float* in = bus_ + f * kBusChannels;
            for (int d = 0; d < layout.channels; ++d) {
                float sum = 0.0f;
                for (int b = 0; b < kBusChannels; ++b) {
                    sum += gains[d][b] * in[b];
                }
                *out++ = std::clamp(sum, -1.0f, 1.0f);
            }
        }
        frames -= n;
    }
}

} // namespace lumo::audio_out
