#include "video/FrameHandOver.h"

namespace lumo {

FrameHandOver::FrameHandOver(std::size_t frameBytes)
    : bytes(frameBytes) {
    for (auto& buffer : buffers) {
        buffer.assign(frameBytes, 0);
    }
}

void FrameHandOver::publish(std::uint64_t frameNumber) {
    numbers[back] = frameNumber;
    back = middle.exchange(back | kFresh, std::memory_order_acq_rel) & kIndexMask;
}

const std::uint8_t* FrameHandOver::takeNewest() {
    if ((middle.load(std::memory_order_relaxed) & kFresh) == 0) {
        return nullptr;
    }
    front = middle.exchange(front, std::memory_order_acq_rel) & kIndexMask;
    return buffers[front].data();
}

} // namespace lumo
