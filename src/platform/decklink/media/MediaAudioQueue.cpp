// Sound queue and clock: the positioned sound ring (see the header).
#include "platform/decklink/media/MediaAudioQueue.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace lumo::decklink {

namespace {
// Keeps sound in a ring where the frame at index (start_ + i) % capacity_ has timeline position
// head_ + i, so whatever moves start_ must move head_ by as much. A push compares its position
// with the tail and then joins, trims, pads with silence or restarts. Both reads share one routine
// that drops late frames, copies what is there and fills the rest with silence.
constexpr std::size_t kChannels = 2;
}

// At least one frame, since the ring indices are taken modulo capacity_. ring_ is initialized
// before capacity_ and so works out the size for itself.
MediaAudioQueue::MediaAudioQueue(std::size_t capacityFrames, std::int64_t toleranceFrames)
    : ring_(std::max<std::size_t>(1, capacityFrames) * kChannels)
    , capacity_(std::max<std::size_t>(1, capacityFrames))
    , tolerance_(std::max<std::int64_t>(0, toleranceFrames)) {}

// The dropped and silence counts run on; the next push sets head_ afresh.
void MediaAudioQueue::clear() {
    start_ = 0;
    size_ = 0;
    head_ = 0;
    started_ = false;
}

void MediaAudioQueue::append(const std::int16_t* samples, std::size_t count) {
    if (count > capacity_) {
        // Only the newest capacity_ frames can stay.
        const std::size_t skipped = count - capacity_;
        // Moves head_ to the old tail before the skip is added. With capacity 100, 30 frames held
        // from 0 and 250 coming, head_ goes to 30, then 180, and the tail ends at 280.
        dropFront(size_);
        head_ += static_cast<std::int64_t>(skipped);
        dropped_ += skipped;
        if (samples != nullptr) {
            samples += skipped * kChannels;
        }
        count = capacity_;
    }
    if (size_ + count > capacity_) {
        dropFront(size_ + count - capacity_);
    }
    std::size_t at = (start_ + size_) % capacity_;
    std::size_t left = count;
    // At most two runs: up to the ring's end, then from index 0.
    while (left > 0) {
        const std::size_t run = std::min(left, capacity_ - at);
        if (samples != nullptr) {
            std::memcpy(&ring_[at * kChannels], samples, run * kChannels * sizeof(std::int16_t));
            samples += run * kChannels;
        } else {
            std::memset(&ring_[at * kChannels], 0, run * kChannels * sizeof(std::int16_t));
        }
        left -= run;
        at = (at + run) % capacity_;
    }
    size_ += count;
}

void MediaAudioQueue::dropFront(std::size_t count) {
    count = std::min(count, size_);
    start_ = (start_ + count) % capacity_;
    size_ -= count;
    head_ += static_cast<std::int64_t>(count);
    dropped_ += count;
}

void MediaAudioQueue::copyFront(std::size_t count, std::int16_t* out) const {
    std::size_t at = start_;
    while (count > 0) {
        const std::size_t run = std::min(count, capacity_ - at);
        std::memcpy(out, &ring_[at * kChannels], run * kChannels * sizeof(std::int16_t));
        out += run * kChannels;
        count -= run;
        at = (at + run) % capacity_;
    }
}

void MediaAudioQueue::push(std::int64_t position, const std::int16_t* samples, std::size_t count) {
    if (count == 0) {
        return;
    }
    if (!started_) {
        started_ = true;
        head_ = position;
    }
    // Measured from the tail, not from the last chunk's position, so small offsets that add up are
    // still noticed. With tolerance 1920 and tail 10000, a chunk at 10500 is joined at 10000; one
    // at 12000 gets 2000 frames of silence first.
    const std::int64_t gap = position - tail();
    if (gap < -tolerance_) {
        // Sound for a stretch that is already queued (or read): only what lies past the tail.
        const auto overlap = static_cast<std::size_t>(-gap);
        if (overlap >= count) {
            dropped_ += count;
            return;
        }
        dropped_ += overlap;
        samples += overlap * kChannels;
        count -= overlap;
    } else if (gap > tolerance_) {
        if (static_cast<std::size_t>(gap) >= capacity_) {
            // A gap longer than the queue: start again at the new position.
            dropFront(size_);
            head_ = position;
        } else {
            append(nullptr, static_cast<std::size_t>(gap));
            silence_ += static_cast<std::uint64_t>(gap);
        }
    }
    append(samples, count);
}

std::int64_t MediaAudioQueue::readExact(std::int64_t position, std::size_t count,
                                        std::int16_t* out) {
    return readFrom(position, count, out, tolerance_);
}

std::int64_t MediaAudioQueue::readFrom(std::int64_t position, std::size_t count, std::int16_t* out,
                                       std::int64_t snap) {
    std::int64_t from = position;
    // An empty queue's head_ marks no sound, so it must not pull the read towards it.
    if (size_ > 0 && std::llabs(head_ - position) <= snap) {
        from = head_;
    }
    if (size_ > 0 && head_ < from) {
        dropFront(static_cast<std::size_t>(std::min<std::int64_t>(from - head_, size_)));
    }
    // Silence until the head, then the queue, then silence.
    std::size_t done = 0;
    // A head beyond the whole read makes all of it silence and leaves the queue untouched.
    if (size_ == 0 || head_ > from) {
        const std::int64_t lead = size_ == 0 ? static_cast<std::int64_t>(count)
                                             : std::min<std::int64_t>(head_ - from, count);
        std::memset(out, 0, static_cast<std::size_t>(lead) * kChannels * sizeof(std::int16_t));
        done = static_cast<std::size_t>(lead);
        silence_ += static_cast<std::uint64_t>(lead);
    }
    if (done < count && size_ > 0) {
        const std::size_t run = std::min(count - done, size_);
        copyFront(run, out + done * kChannels);
        // The same step as dropFront, but frames that were read do not count as dropped.
        start_ = (start_ + run) % capacity_;
        size_ -= run;
        head_ += static_cast<std::int64_t>(run);
        done += run;
    }
    if (done < count) {
        std::memset(out + done * kChannels, 0, (count - done) * kChannels * sizeof(std::int16_t));
        silence_ += count - done;
        if (size_ == 0) {
            // The queue ran dry partway: 300 frames from 1000, read for 480, leave head_ at 1480
            // instead of 1300. Sound arriving later for the silent stretch is then measured
            // against the end of the read.
            head_ = from + static_cast<std::int64_t>(count);
        }
    }
    return from;
}

void MediaAudioQueue::readLive(std::int64_t& cursor, std::size_t count, std::int16_t* out) {
    // Advances from where the read really began: a cursor at 1000 with the head at 1002 ends at
    // 1002 + count.
    cursor = readFrom(cursor, count, out, kLiveSnapFrames) + static_cast<std::int64_t>(count);
}

} // namespace lumo::decklink
