// Delivery: the driver queue between the decoder thread, which queues filled slots, and the
// delivery thread, which hands the oldest to the capture callback outside any lock. For a live
// source the delivery thread also keeps the mode's clock for the sound: at every tick a callback
// of its own carries the sound due by then, so the sound reaches the renderer evenly however the
// pictures come (a stream's pictures arrive with the jitter of the network and of decoding).
#include "base/FrameTrace.h"
#include "base/RTAssert.h"
#include "base/stuff.h"
#include "platform/decklink/media/MediaDevice.h"

#include <algorithm>
#include <cstdint>

namespace lumo::decklink {

void MediaInput::queueSlot(Slot* slot) {
    ring_.queue(
        slot,
        [this](Slot& queued) {
            queued.frame->frameIndex = produced_.fetch_add(1, std::memory_order_relaxed);
            queued.queuedNs = trace::enabled() ? steadyNowNs() : 0;
        },
        [] {});
}

void MediaInput::deliverFrames() {
    const auto deliver = [this](Slot& slot) {
        if (slot.queuedNs != 0 && trace::enabled()) {
            // The device's own stages: the source's packet to the frame queued, and queued to
            // this callback.
            const auto clip = [](std::int64_t ns) {
                return static_cast<std::uint64_t>(std::clamp<std::int64_t>(ns, 0, UINT32_MAX));
            };
            const std::int64_t now = steadyNowNs();
            trace::record(trace::Event::Source, slot.frame->frameIndex,
                          clip(slot.queuedNs - slot.frame->arrivalNs) << 32 |
                              clip(now - slot.queuedNs));
        }
        if (IDeckLinkInputCallback* target = callback_.load(std::memory_order_acquire)) {
            target->VideoInputFrameArrived(&*slot.frame,
                                           audioOn_ && slot.hasAudio ? &*slot.packet : nullptr);
            delivered_.fetch_add(1, std::memory_order_relaxed);
        }
    };
    if (!live_ || !audioOn_) {
        ring_.deliverUntilStopped([this] { return stopping(); }, deliver);
        return;
    }
    // Tick k of the mode's clock at the end of frame k's period.
    struct SoundTicks {
        MediaInput& input;
        std::uint64_t k = 0;
        std::int64_t nextNs() const {
            return input.startNs_ +
                   static_cast<std::int64_t>(frameStartNanoseconds(*input.videoFormat_, k + 1));
        }
        void run() {
            const std::int64_t due = nextNs();
            input.deliverLiveSound(due - input.startNs_);
            // A delivery thread held up for several periods goes on from now, not in a burst.
            const std::int64_t now = steadyNowNs();
            do {
                ++k;
            } while (nextNs() <= now);
        }
    } ticks{*this};
    ring_.deliverUntilStopped([this] { return stopping(); }, deliver, ticks);
}

void MediaInput::deliverLiveSound(std::int64_t tickNs) {
    const std::size_t capacity = liveSoundSamples_.size() / 2;
    const std::size_t cadence = maxAudioSampleFramesPerFrame(*videoFormat_);
    std::size_t frames = 0;
    bool settled = false;
    std::int64_t latestNs = 0;
    {
        std::lock_guard lock(audioMutex_);
        LiveSoundTimer& timer = liveSound_;
        if (!timer.started()) {
            // No sound yet (or none at all): silence of the period, as a card delivers.
            frames = audioSampleFramesInFrame(*videoFormat_, 0);
            std::fill(liveSoundSamples_.begin(), liveSoundSamples_.begin() + 2 * frames, 0);
        } else {
            if (timer.starts() != liveSoundStarts_) {
                // The first read since the sound started carries a period, as the silence
                // before it did: no packet falls short.
                liveSoundStarts_ = timer.starts();
                timer.alignTo(tickNs, audioSampleFramesInFrame(*videoFormat_, 0));
            }
            settled = timer.settle(tickNs);
            // More due than a packet holds: no tick came for a while. What is that old goes,
            // as a card drops the sound of frames nobody took; the callback carries a period.
            const std::int64_t due = timer.due(tickNs);
            if (due > static_cast<std::int64_t>(capacity)) {
                timer.setCursor(timer.cursor() + due - static_cast<std::int64_t>(cadence));
            }
            frames = static_cast<std::size_t>(
                std::min<std::int64_t>(timer.due(tickNs), static_cast<std::int64_t>(capacity)));
            if (frames > 0) {
                std::int64_t cursor = timer.cursor();
                audio_->readLive(cursor, frames, liveSoundSamples_.data());
                timer.setCursor(cursor);
            }
            latestNs = timer.latestNs();
        }
    }
    // Nobody waits for room here: only a paced source's reader does, and its sound is read by
    // the frames, not by these ticks.
    if (settled) {
        soundTimingMeasured(latestNs);
    }
    if (frames == 0) {
        return;
    }
    liveSoundPacket_->sampleFrames = static_cast<long>(frames);
    if (IDeckLinkInputCallback* target = callback_.load(std::memory_order_acquire)) {
        // No frame waits behind a callback of sound alone: the latency rule is for pictures.
        deliveringSoundOnly_ = true;
        target->VideoInputFrameArrived(nullptr, &*liveSoundPacket_);
        deliveringSoundOnly_ = false;
    }
}

void MediaInput::soundTimingMeasured(std::int64_t latestNs) {
    // Sound from a separate input has a clock of its own, and nothing to say here.
    const std::int64_t videoOffset = videoOffsetNs_.load(std::memory_order_relaxed);
    if (spec_.audio || videoOffset == INT64_MIN) {
        return;
    }
    // How far the most delayed sound reaches the queue behind the least delayed picture of the
    // same time: the source's interleave, which the sound waits out.
    const std::int64_t lagNs = latestNs - videoOffset;
    const bool behind = lagNs > 0;
    const long long ms = (behind ? lagNs : -lagNs) / 1000000;
    logText(formatString("Media source \"%s\": sound of this source arrives up to %lld ms %s its "
                         "picture%s.\n",
                         spec_.video.text.c_str(), ms, behind ? "behind" : "ahead of",
                         behind ? "; it plays that much later" : " and waits for it"));
    describeDelivery(formatString("live, sound %lld ms %s", ms, behind ? "behind" : "ahead"));
}

void MediaInput::realignLiveSound() {
    {
        std::lock_guard lock(audioMutex_);
        audio_->clear();
        liveSound_.reset();
    }
    audioRoom_.notify_all();
}

void MediaInput::describeSource(std::string what, std::optional<std::string> delivery) {
    std::string line;
    {
        std::lock_guard lock(describeMutex_);
        sourceWhat_ = std::move(what);
        if (delivery) {
            sourceDelivery_ = std::move(*delivery);
        } else if (sourceDelivery_.empty()) {
            sourceDelivery_ = "live";
        }
        line = sourceWhat_ + "; " + sourceDelivery_;
    }
    status_.update([&](SourceStatus& status) { status.description = line; });
}

void MediaInput::describeDelivery(std::string delivery) {
    std::string line;
    {
        std::lock_guard lock(describeMutex_);
        sourceDelivery_ = std::move(delivery);
        if (sourceWhat_.empty()) {
            return;
        }
        line = sourceWhat_ + "; " + sourceDelivery_;
    }
    status_.update([&](SourceStatus& status) { status.description = line; });
}

} // namespace lumo::decklink
