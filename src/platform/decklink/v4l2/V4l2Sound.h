// A capture card's own sound: an ALSA capture device, read by a thread of its own in short
// periods into a lock-free queue, which the V4L2 device's capture thread empties into each
// callback's packet (the sound that arrived since the callback before, as a card's driver hands
// it over with its frame).
//
// 48 kHz, 16-bit, 2 channels, through ALSA's plug layer where the device has another format.
// The period is 240 sample frames (5 ms): a USB card delivers its sound in 1 ms packets, so a
// shorter period only adds wake-ups, and a longer one adds its length to the sound's delay. The
// ALSA buffer holds 8 periods (40 ms), so that a sound thread held up on a busy machine loses
// nothing; what waits there is read at the next wake and adds no delay of its own.
#pragma once

#include <atomic>
#include <boost/lockfree/spsc_queue.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

typedef struct _snd_pcm snd_pcm_t;

namespace lumo::decklink {

class V4l2Sound {
public:
    static constexpr unsigned kPeriodFrames = 240;
    static constexpr unsigned kBufferFrames = 8 * kPeriodFrames;
    // The most the queue holds: a quarter of a second. What is older when more arrives goes:
    // the sound stays as current as the picture.
    static constexpr std::size_t kQueueFrames = 12000;

    // Opens the device and starts its thread; nothing with the reason (ALSA's) when it cannot.
    static std::unique_ptr<V4l2Sound> open(const std::string& device, std::string& error);
    ~V4l2Sound();
    V4l2Sound(const V4l2Sound&) = delete;
    V4l2Sound& operator=(const V4l2Sound&) = delete;

    // Capture thread: moves what has arrived into out (interleaved stereo), at most maxFrames
    // sample frames, the newest when more has arrived (the older are let go); returns the
    // sample frames moved. Lock-free.
    std::size_t take(std::int16_t* out, std::size_t maxFrames);
    // Whether the device failed while running (unplugged); then failure() says why. Any thread.
    bool failed() const { return failed_.load(std::memory_order_acquire); }
    const std::string& failure() const { return failure_; }
    // Overruns ALSA reported (the sound thread did not keep up). Any thread.
    std::uint64_t overruns() const { return overruns_.load(std::memory_order_relaxed); }

private:
    explicit V4l2Sound(snd_pcm_t* pcm);
    void run();

    snd_pcm_t* const pcm_;
    boost::lockfree::spsc_queue<std::int16_t> queue_{2 * kQueueFrames};
    std::atomic<bool> stop_{false};
    // Written by the sound thread before failed_ is published (release).
    std::string failure_;
    std::atomic<bool> failed_{false};
    std::atomic<std::uint64_t> overruns_{0};
    std::thread thread_;
};

} // namespace lumo::decklink
