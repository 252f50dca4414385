/*
 * Each side trades the buffer index it holds for the one in `middle_`, so the three indices stay
 * distinct and no pixels are copied.
 */
#include "video/FrameHandOver.h"

namespace lumo {

FrameHandOver::FrameHandOver(std::size_t frameBytes)
    : bytes_(frameBytes) {
    for (auto& buffer : buffers_) {
        buffer.assign(frameBytes, 0);
    }
}

std::uint64_t FrameHandOver::publish(std::uint64_t frameNumber, std::int64_t arrivalNanoseconds,
                                     const FrameLayout& layout) {
    numbers_[back_] = frameNumber;
    arrivals_[back_] = arrivalNanoseconds;
    layouts_[back_] = layout;
    // The first publish puts in 0 | 4 and gets 2 back without kFresh, so it returns 0.
    const std::uint32_t previous = middle_.exchange(back_ | kFresh, std::memory_order_acq_rel);
    back_ = previous & kIndexMask;
    // The buffer came back untaken: the writer owns it, and its number, again.
    return (previous & kFresh) != 0 ? numbers_[back_] : 0;
}

const std::uint8_t* FrameHandOver::takeNewest() {
    // Relaxed is enough: only the reader clears kFresh, and the exchange below does the acquiring.
    if ((middle_.load(std::memory_order_relaxed) & kFresh) == 0) {
        return nullptr;
    }
    front_ = middle_.exchange(front_, std::memory_order_acq_rel) & kIndexMask;
    return buffers_[front_].data();
}

} // namespace lumo
