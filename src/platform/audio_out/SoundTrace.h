// A record of what the sound output did, for measurements on a real run: every push (sound or
// silence) and every device period, with its time. Recording is lock-free and allocates nothing,
// so that it may run on the threads that carry sound; the events go to the file from other
// threads (flush) and at the end of the process.
//
// File: a first line "# steady-clock <microseconds>", the monotonic clock's reading at open
// (CLOCK_MONOTONIC, the clock of the frame trace and of the measurement tools), then one event a
// line, "<microseconds since open> <kind> <stream> <amount> <level> <position>", where kind is
// "sound", "silence", "period" or "onset", stream the stream's index (0 for a period), amount the
// bytes pushed or the frames of the period, and level the stream's level after a push (0 for a
// period), and position a byte position in the stream counted from its creation: the end of a
// push, the first loud sample of an onset (0 for a period). An onset is a loud sound after a quiet
// one on a 16-bit stream (onsetAfterQuiet): its time is when the period that holds its first loud
// sample was handed to the device, plus that sample's place in the period; amount is the device's
// latency in microseconds (what it plays before a period it was handed), which the time does not
// include, and level is 0.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace lumo::audio_out {

class SoundTrace {
public:
    enum class Kind : std::uint8_t { sound, silence, period, onset };

    // A sample of a 16-bit stream at least this loud (-8.7 dBFS) is loud,
    static constexpr int kOnsetLevel = 12000;
    // and an onset when the stream's samples before it were quieter for this many sample frames
    // (half a second at 48 kHz).
    static constexpr std::uint32_t kOnsetQuietFrames = 24000;

    SoundTrace() = default;
    // Closes the file (after writing what is recorded).
    ~SoundTrace();
    SoundTrace(const SoundTrace&) = delete;
    SoundTrace& operator=(const SoundTrace&) = delete;

    // Starts a trace into the file at path (truncated), with room for kCapacity events; a
    // trace already open is closed first. False, after a warning line, when the file cannot be
    // opened. Not concurrent with record.
    bool open(const std::string& path);
    // Writes what is recorded and closes the file. Not concurrent with record.
    void close();

    // Any thread, lock-free: whether events are being recorded.
    bool active() const { return active_.load(std::memory_order_acquire); }
    // Any thread, lock-free: one event (dropped once the room is used up or when not active).
    void record(Kind kind, int stream, std::uint32_t amount, std::int64_t level,
                std::uint64_t position = 0);
    // The same, at a time of the caller's (the steady clock).
    void recordAt(std::chrono::steady_clock::time_point time, Kind kind, int stream,
                  std::uint32_t amount, std::int64_t level, std::uint64_t position);
    // Any thread but those that carry sound (it writes to the file): writes the events recorded
    // so far, in the order their slots were claimed.
    void flush();

    static constexpr std::size_t kCapacity = std::size_t{1} << 17;

private:
    struct Slot {
        // Set (release) by the thread that claimed the slot once the fields are written.
        std::atomic<bool> ready{false};
        std::int64_t nanoseconds = 0;
        std::int64_t level = 0;
        std::uint64_t position = 0;
        std::uint32_t amount = 0;
        std::uint8_t stream = 0;
        Kind kind = Kind::sound;
    };

    // Written by open and close, when no recording runs; read by record (acquire on active_).
    std::unique_ptr<Slot[]> slots_;
    std::chrono::steady_clock::time_point start_;
    std::atomic<bool> active_{false};
    // Claimed by record (relaxed: each claimer owns its slot, published through its flag).
    std::atomic<std::size_t> used_{0};
    // Under fileMutex_.
    std::mutex fileMutex_;
    std::FILE* file_ = nullptr;
    std::size_t flushed_ = 0;
};

} // namespace lumo::audio_out
