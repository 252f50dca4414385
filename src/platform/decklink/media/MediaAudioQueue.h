// Sound queue and clock (written by the thread that decodes the sound, read by the decoder
// thread, under the input's sound lock). The sound of a media source on its way to the frames'
// audio packets: 48 kHz 16-bit stereo sample frames, each at a position on the device's timeline
// (sample frames since the streams started), held contiguously from head() to tail() in a ring of
// fixed size.
//
// Positions come from the source's timestamps, which jitter by a few samples; within the
// tolerance (one frame's worth of sound) a chunk is taken as continuing the last one and its
// samples pass untouched, so that a bitstream carried in the PCM stays intact. Beyond it the
// queue follows the timestamps: a gap is filled with silence, an overlap is dropped, and the
// readers re-align. So the sound never drifts from the picture by more than the tolerance.
//
// Not thread-safe: one owner, or a lock around every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lumo::decklink {

class MediaAudioQueue {
public:
    MediaAudioQueue(std::size_t capacityFrames, std::int64_t toleranceFrames);

    // Adds count sample frames (interleaved left, right) that start at position. When the queue
    // is full the oldest frames are dropped.
    void push(std::int64_t position, const std::int16_t* samples, std::size_t count);

    // Paced reading: count sample frames from position on into out, silence where the queue
    // has none. A queue whose head lies within the tolerance of position is read from its head.
    // Everything before the end of what was read is gone afterwards. Returns the position read
    // from (the head's, when it lay within the tolerance).
    std::int64_t readExact(std::int64_t position, std::size_t count, std::int16_t* out);

    // Live reading on the clock: exactly count sample frames from cursor on into out, silence
    // where the queue has none (sound that has not come, or never will). Frames before the cursor
    // are late and dropped; a head a sample or two off the cursor (the rounding of timestamps)
    // is read from (the cursor moves to it), so that sound that continues passes untouched. The
    // reads follow the clock, not the queue: a head further off is silence or late. The cursor
    // ends after what was read.
    void readLive(std::int64_t& cursor, std::size_t count, std::int16_t* out);
    static constexpr std::int64_t kLiveSnapFrames = 2;

    void clear();
    std::size_t size() const { return size_; }
    std::int64_t head() const { return head_; }
    std::int64_t tail() const { return head_ + static_cast<std::int64_t>(size_); }
    // Frames lost to a full queue, to overlaps, to lateness and to catching up; frames of silence
    // added.
    std::uint64_t droppedFrames() const { return dropped_; }
    std::uint64_t silenceFrames() const { return silence_; }

private:
    // The reads: from the head instead of position when it lies within snap frames of it.
    std::int64_t readFrom(std::int64_t position, std::size_t count, std::int16_t* out,
                          std::int64_t snap);
    void append(const std::int16_t* samples, std::size_t count); // null: silence
    void dropFront(std::size_t count);
    void copyFront(std::size_t count, std::int16_t* out) const;

    std::vector<std::int16_t> ring_;
    const std::size_t capacity_;
    const std::int64_t tolerance_;
    std::size_t start_ = 0; // ring index of the head frame
    std::size_t size_ = 0;
    std::int64_t head_ = 0;
    bool started_ = false; // a position has been seen
    std::uint64_t dropped_ = 0;
    std::uint64_t silence_ = 0;
};

} // namespace lumo::decklink
