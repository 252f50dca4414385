// Hands whole frames from the capture thread to the main thread without a lock and without
// ever showing a torn frame: three buffers, one owned by the writer, one by the reader and one
// in the middle, exchanged atomically. The writer never waits and never touches the buffer the
// reader is uploading; the reader always gets the newest complete frame, and a frame
// overtaken by a newer one before the reader looks is never handed over.
#pragma once

#include "capture/FrameLayout.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace lumo {

class FrameHandOver {
public:
    // Allocates the three buffers once; nothing is allocated afterwards.
    explicit FrameHandOver(std::size_t frameBytes);

    FrameHandOver(const FrameHandOver&) = delete;
    FrameHandOver& operator=(const FrameHandOver&) = delete;

    std::size_t frameBytes() const { return bytes_; }

    // Writer (capture thread): the buffer to fill next; it stays the writer's until publish.
    std::uint8_t* writeBuffer() { return buffers_[back_].data(); }
    // Writer: makes the filled buffer the newest frame, numbered `frameNumber`, which arrived
    // at `arrivalNanoseconds` on the steady clock (0 when the writer did not look). Returns the
    // number of the frame it overtook (published, never taken: it will not be handed over), or
    // 0 when the reader had taken the one before. `layout` travels with the frame.
    std::uint64_t publish(std::uint64_t frameNumber, std::int64_t arrivalNanoseconds = 0,
                          const FrameLayout& layout = {});

    // Reader (main thread): the newest frame published since the last take, or null when
    // none was. The frame stays valid and unchanged until the next call.
    const std::uint8_t* takeNewest();
    // Reader: the number given to publish for the frame last taken (0 before the first).
    // Frame numbers start at 1, so that 0 can mean none.
    std::uint64_t takenFrameNumber() const { return numbers_[front_]; }
    // Reader: the arrival time given to publish for the frame last taken (0 before the first).
    std::int64_t takenArrival() const { return arrivals_[front_]; }
    // Reader: the layout given to publish for the frame last taken (UYVY before the first).
    const FrameLayout& takenLayout() const { return layouts_[front_]; }

private:
    static constexpr std::uint32_t kFresh = 4; // set in `middle` when it holds an untaken frame
    static constexpr std::uint32_t kIndexMask = 3;

    const std::size_t bytes_;
    // Buffer i and the number, arrival time and layout of the frame in it belong to whoever holds
    // index i: the writer (back), the reader (front) or nobody while it sits in `middle`. Ownership
    // moves only through the exchanges on `middle` (acquire-release), which order the writer's
    // filling before the reader's reading and the reader's reading before the writer's next
    // filling.
    std::array<std::vector<std::uint8_t>, 3> buffers_;
    std::array<std::uint64_t, 3> numbers_{};
    std::array<std::int64_t, 3> arrivals_{};
    std::array<FrameLayout, 3> layouts_{};
    std::uint32_t back_ = 0;  // writer only
    std::uint32_t front_ = 1; // reader only
    std::atomic<std::uint32_t> middle_{2};
};

} // namespace lumo
