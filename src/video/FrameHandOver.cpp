#include "video/FrameHandOver.h"

namespace lumo {

FrameHandOver::FrameHandOver(std::size_t frameBytes)
    : bytes_(frameBytes) {
    for (auto& buffer : buffers_) {
        buffer.assign(frameBytes, 0);
    }
}

void FrameHandOver::publish(std::uint64_t frameNumber) {
    numbers_[back_] = frameNumber;
    back_ = middle_.exchange(back_ | kFresh, std::memory_order_acq_rel) & kIndexMask;
}

const std::uint8_t* FrameHandOver::takeNewest() {
    if ((middle_.load(std::memory_order_relaxed) & kFresh) == 0) {
        return nullptr;
    }
    front_ = middle_.exchange(front_, std::memory_order_acq_rel) & kIndexMask;
    return buffers_[front_].data();
}

} // namespace lumo
