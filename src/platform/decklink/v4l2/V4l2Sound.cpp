/*
 * Captures 48 kHz stereo sound from an ALSA device on its own thread and hands it to one consumer
 * through a single-producer, single-consumer queue. open() configures and starts the stream before
 * the thread exists, so a caller gets either a running capture or a reason. run() then waits,
 * reads and pushes until it is told to stop or the stream cannot be revived, while take() empties
 * the queue from the other side. Samples move in left and right pairs throughout, so the channels
 * keep their places.
 */
#include "platform/decklink/v4l2/V4l2Sound.h"

#include "base/ThreadPriority.h"

#include <algorithm>
#include <alsa/asoundlib.h>
#include <array>

namespace lumo::decklink {

std::unique_ptr<V4l2Sound> V4l2Sound::open(const std::string& device, std::string& error) {
    snd_pcm_t* pcm = nullptr;
    int result = snd_pcm_open(&pcm, device.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
    if (result < 0) {
        error = snd_strerror(result);
        return nullptr;
    }
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    unsigned rate = 48000;
    snd_pcm_uframes_t period = kPeriodFrames;
    snd_pcm_uframes_t buffer = kBufferFrames;
    int direction = 0;
    // Each call narrows the configuration left by the one before, and the chain stops at the first
    // refusal with its code in result. The "near" calls may settle on another value than asked,
    // hence the check of the rate below.
    if ((result = snd_pcm_hw_params_any(pcm, hw)) < 0 ||
        (result = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0 ||
        (result = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE)) < 0 ||
        (result = snd_pcm_hw_params_set_channels(pcm, hw, 2)) < 0 ||
        (result = snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, &direction)) < 0 ||
        (result = snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, &direction)) < 0 ||
        (result = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer)) < 0 ||
        (result = snd_pcm_hw_params(pcm, hw)) < 0) {
        error = snd_strerror(result);
        snd_pcm_close(pcm);
        return nullptr;
    }
    if (rate != 48000) {
        error = "the device does not capture at 48 kHz";
        snd_pcm_close(pcm);
        return nullptr;
    }
    // run() waits for sound before its first read, so the stream has to be started here.
    if ((result = snd_pcm_prepare(pcm)) < 0 || (result = snd_pcm_start(pcm)) < 0) {
        error = snd_strerror(result);
        snd_pcm_close(pcm);
        return nullptr;
    }
    std::unique_ptr<V4l2Sound> sound(new V4l2Sound(pcm));
    // Started only once the object is complete; the raw pointer stays valid because the destructor
    // joins the thread.
    sound->thread_ = std::thread([raw = sound.get()] { raw->run(); });
    return sound;
}

V4l2Sound::V4l2Sound(snd_pcm_t* pcm)
    : pcm_(pcm) {}

V4l2Sound::~V4l2Sound() {
    // The thread uses pcm_ until it ends, so it is joined before the device is closed; its wait of
    // 50 ms bounds the delay.
    stop_.store(true, std::memory_order_release);
    if (thread_.joinable()) {
        thread_.join();
    }
    snd_pcm_close(pcm_);
}

void V4l2Sound::run() {
    raiseSoundThreadToRealtime("card sound", kCaptureDeliveryPriority);
    std::array<std::int16_t, 2 * kPeriodFrames> period{};
    while (!stop_.load(std::memory_order_acquire)) {
        // At most 50 ms between looks at the stop flag.
        const int ready = snd_pcm_wait(pcm_, 50);
        if (ready == 0) {
            continue;
        }
        // An error from the wait takes the same path as one from the read, so one recovery serves
        // both.
        snd_pcm_sframes_t frames =
            ready < 0 ? ready : snd_pcm_readi(pcm_, period.data(), kPeriodFrames);
        if (frames == -EAGAIN) {
            continue;
        }
        if (frames == -EPIPE) {
            overruns_.fetch_add(1, std::memory_order_relaxed);
        }
        if (frames < 0) {
            const int recovered = snd_pcm_recover(pcm_, static_cast<int>(frames), 1);
            // Starting fails on a stream that still runs, as after an interrupted call, so only a
            // state other than running ends the thread.
            if (recovered < 0 || snd_pcm_start(pcm_) < 0) {
                if (snd_pcm_state(pcm_) != SND_PCM_STATE_RUNNING) {
                    failure_ = snd_strerror(static_cast<int>(frames));
                    failed_.store(true, std::memory_order_release);
                    return;
                }
            }
            continue;
        }
        const std::size_t samples = static_cast<std::size_t>(frames) * 2;
        // A queue full of a quarter second nobody took (no callback came) keeps what it holds
        // and this period goes: only the consumer may take from the queue, and take() then
        // keeps the newest of it.
        queue_.push(period.data(), std::min(samples, queue_.write_available() & ~std::size_t{1}));
    }
}

std::size_t V4l2Sound::take(std::int16_t* out, std::size_t maxFrames) {
    std::size_t available = queue_.read_available() & ~std::size_t{1};
    // With maxFrames 800 and 2000 samples waiting, the oldest 400 are dropped and 1600 are moved,
    // giving 800 frames.
    if (available > 2 * maxFrames) {
        // More arrived than one callback carries (the picture stalled): the newest is kept.
        std::size_t drop = available - 2 * maxFrames;
        std::array<std::int16_t, 512> sink{};
        while (drop > 0) {
            drop -= queue_.pop(sink.data(), std::min(drop, sink.size()));
        }
        available = 2 * maxFrames;
    }
    return queue_.pop(out, available) / 2;
}

} // namespace lumo::decklink
