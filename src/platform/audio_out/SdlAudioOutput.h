// The sound output over SDL2 audio: one device, opened once, whose callback mixes every playing
// push stream into the device's layout.
//
// Layout. The device is asked for six channels of 32-bit float (front left, front right,
// centre, LFE, rear left, rear right) and is allowed to grant another channel count; the mixer
// then serves what it got. Every stream is first summed onto a six-channel bus (stereo onto the
// front pair, four channels onto the front and rear pairs, six channels one to one), the volume
// is applied, and the bus is routed to the device's speakers: one to one on 5.1 (and on the
// first six channels of 7.1); on fewer speakers the missing ones are folded in at -3 dB
// (centre and LFE into both front channels, each rear channel into the front channel of its
// side; mono takes half of that stereo pair). The result is clipped to -1..1.
//
// Streams. Each stream is a single-producer, single-consumer ring of whole sample frames holding
// at most one second at the device rate, allocated when the stream is created. A push copies
// into the ring and publishes the new end; the mixer consumes from the other end and publishes
// what it has read. Producers of one stream (push, play) are serialised by a mutex of that
// stream which the mixer never takes, so a push never waits for the device. A stream with
// nothing queued adds silence and plays again as soon as data comes.
//
// Device trouble. When no device can be opened at initialisation, SDL's dummy output (which
// consumes in real time and plays nothing) takes its place after one warning line, so the
// program runs on without sound. A watchdog thread checks once a second whether the device is
// still there. When it has gone away (a headset unplugged), the watchdog opens the default
// output anew and hands the streams over: on drivers that allow a second device, the lost one
// stays open (its callback may go on consuming) until the new one is ready; otherwise it is
// closed first. Whenever no device is open, the watchdog itself consumes the streams in real
// time, so they never stall and the capture side sees the same levels as with sound, and it
// tries again once a second. Only one of these consumers runs at a time: a device's thread is
// joined before the next consumer starts.
//
// Trace. When LUMO_SOUND_TRACE names a file at initialisation, every push and every device
// period is recorded (SoundTrace.h); the watchdog writes the record to the file once a second,
// and release() and the end of the process write the rest.
#pragma once

#include "platform/audio_out/AudioOutput.h"
#include "platform/audio_out/SoundTrace.h"

#include <SDL2/SDL_audio.h>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace lumo::audio_out {

class SdlAudioOutput final : public AudioOutput {
public:
    struct Options {
        // Channels of the mixed output, 1 to 8, in SDL's orders: asked of the device, which may
        // grant another count, or the layout mix() produces when no device is opened.
        int channels = 6;
        // False: no device is opened and nothing consumes the streams but mix(). For tests and
        // measurements of the mixer.
        bool openDevice = true;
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
    // kErrorNotAvail when the queue would pass one second; a restart's discarded data keeps its
    // room until the mixer has skipped it (at the next device period).
    std::int64_t push(StreamHandle stream, const void* data, std::uint32_t length) override;
    // The code of the last call on the calling thread that sets one (kOk after a success).
    int lastError() const override;
    // Clamped to 0..10000; applied as the linear gain volume / 10000.
    void setStreamVolume(int volume) override;
    // Safe to call twice. Must not overlap any other call on this output.
    void release() override;

    // Mixes `frames` frames of every playing stream into `out` (frames x mixChannels() floats),
    // consuming them. The device's callback calls this; call it directly only on an output
    // that opens no device, since each stream has a single consumer.
    void mix(float* out, int frames);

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

    static constexpr int kMaxStreams = 32;

private:
    static constexpr int kBusChannels = 6;
    static constexpr int kChunkFrames = 256;

    // Gains from the six bus channels to each output channel.
    struct Layout {
        int channels = 0;
        float gains[8][kBusChannels] = {};
    };
    static Layout layoutFor(int channels);

    struct Stream;
    // An open SDL device and the layout its callback mixes into; outlives the SDL device.
    struct Device {
        SdlAudioOutput* owner = nullptr;
        SDL_AudioDeviceID id = 0;
        Layout layout;
        // SDL's virtual drivers (disk, dummy) pace themselves by sleeping a whole number of
        // milliseconds per period, which runs several percent fast; such a device is paced by
        // its callback instead, against the monotonic clock. The rest is the callback's own.
        bool selfPaced = false;
        int rate = 0;
        std::uint64_t framesPlayed = 0;
        std::chrono::steady_clock::time_point firstPeriod;
    };

    static void SDLCALL deviceCallback(void* user, Uint8* data, int length);
    void mixInto(const Layout& layout, float* out, int frames);
    void drain(Stream& stream, int frames);
    // Opens the default output (paused), with the SDL audio subsystem already up.
    std::unique_ptr<Device> openDevice(std::string& error);
    // Brings up the subsystem and the first device, falling back to the dummy output.
    bool openFirstDevice();
    void closeDevice();
    void watch();
    // Opens a device in place of the lost one (closing the lost one first when the driver
    // allows only one device). False, with no device open, when none could be opened.
    bool replaceDevice(bool mayOpen);
    // Consumes the streams for the real time passed since the watchdog was detached.
    void consumeDetached();
    void stopWatchdog();
    Stream* find(StreamHandle handle);

    const Options options_;

    // Lifecycle calls (initialize, createStream, release) are serialised by this mutex.
    std::mutex setupMutex_;
    // Written under setupMutex_ by initialize/release; read by every call (acquire).
    std::atomic<bool> initialised_{false};
    // Written by initialize under setupMutex_; read by createStream under it.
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

    // The mixer's bus; touched only by the single consumer (the device callback or mix()).
    float bus_[kChunkFrames * kBusChannels] = {};

    // The open device. Set by initialize before the watchdog starts, replaced only by the
    // watchdog while it runs, and closed by release after joining it.
    std::unique_ptr<Device> device_;
    bool subsystemUp_ = false; // same owners as device_
    // The layout mix() uses when no device is opened (fixed at construction).
    const Layout ownLayout_;
    // Written by whoever opens a device; read by anyone (relaxed: reports only).
    std::atomic<int> mixChannels_{0};
    std::atomic<bool> fallback_{false};
    std::atomic<int> devicesOpened_{0};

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

    // Opened by initialize and closed by release; recorded into by any thread.
    SoundTrace trace_;
};

} // namespace lumo::audio_out
