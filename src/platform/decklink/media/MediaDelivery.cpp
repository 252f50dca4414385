// Delivery: the driver queue between the decoder thread, which queues filled slots, and the
// delivery thread, which hands the oldest to the capture callback outside any lock.
#include "platform/decklink/media/MediaDevice.h"

namespace lumo::decklink {

void MediaInput::queueSlot(Slot* slot) {
    ring_.queue(
        slot,
        [this](Slot& queued) {
            queued.frame->frameIndex = produced_.fetch_add(1, std::memory_order_relaxed);
        },
        [] {});
}

void MediaInput::deliverFrames() {
    ring_.deliverUntilStopped(
        [this] { return stopping(); },
        [this](Slot& slot) {
            if (IDeckLinkInputCallback* target = callback_.load(std::memory_order_acquire)) {
                target->VideoInputFrameArrived(&*slot.frame,
                                               audioOn_ && slot.hasAudio ? &*slot.packet : nullptr);
                delivered_.fetch_add(1, std::memory_order_relaxed);
            }
        });
}

} // namespace lumo::decklink
