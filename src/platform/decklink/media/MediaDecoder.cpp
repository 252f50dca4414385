// Decoding and conversion: the decoder thread. It takes the reader's packets, decodes them,
// converts each picture into a free slot of the pool and its sound into the sound queue, and
// queues the slot for delivery: on the mode's clock for a paced source (choosing the picture
// due at each tick, reading the card's cadence of sound), as it is decoded for a live one.
#include "base/RTAssert.h"
#include "base/stuff.h"
#include "platform/decklink/media/MediaAudioConverter.h"
#include "platform/decklink/media/MediaCodec.h"
#include "platform/decklink/media/MediaDevice.h"
#include "platform/decklink/media/MediaVideoConverter.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <array>
#include <deque>
#include <utility>

namespace lumo::decklink {

// The decoder thread's state: nothing here is touched by another thread.
class MediaInput::Decoder {
public:
    explicit Decoder(MediaInput& input)
        : input_(input)
        , format_(*input.videoFormat_)
        , periodNs_(static_cast<std::int64_t>(frameStartNanoseconds(format_, 1)))
        , converter_(format_.width, format_.height)
        , frame_(av_frame_alloc()) {}

    void run() {
        if (input_.live_) {
            while (std::optional<Item> item = input_.popItem(INT64_MAX)) {
                handle(*item);
            }
        } else {
            runPaced();
        }
    }

private:
    struct Decoded {
        FramePtr frame;
        std::int64_t positionNs = 0; // device time
        std::int64_t endNs = 0;
        std::int64_t arrivalNs = 0;
    };

    void runPaced() {
        // The mode's clock starts when the first frame is ready, so that opening the decoders
        // does not come out as a burst of late frames.
        std::optional<std::int64_t> clockStartNs;
        for (std::uint64_t k = 0;; ++k) {
            const auto tickNs = static_cast<std::int64_t>(frameStartNanoseconds(format_, k));
            const std::int64_t target = tickNs + periodNs_ / 2;
            const auto audioEnd =
                static_cast<std::int64_t>(audioSampleFramesBefore(format_, k + 1));
            while (!decidable(target, audioEnd)) {
                std::optional<Item> item = input_.popItem(INT64_MAX);
                if (!item) {
                    return;
                }
                handle(*item);
            }
            choose(target);
            if (!held_.frame || (videoEnded_ && lookahead_.empty() && target >= held_.endNs)) {
                if (held_.frame) {
                    warning(formatString("Media source \"%s\" ended; the last picture stays.",
                                         input_.spec_.video.text.c_str()));
                }
                while (input_.popItem(INT64_MAX)) {
                }
                return;
            }
            if (!clockStartNs) {
                clockStartNs = steadyNowNs();
            }
            const std::int64_t due =
                *clockStartNs + static_cast<std::int64_t>(frameStartNanoseconds(format_, k + 1));
            const std::int64_t lateNs = steadyNowNs() - due;
            if (lateNs > static_cast<std::int64_t>(input_.queueCapacity_) * periodNs_) {
                // Far behind (a busy machine): the frames whose time has passed are dropped,
                // as a card drops them, instead of coming out in a burst.
                k += static_cast<std::uint64_t>(lateNs / periodNs_);
                continue;
            }
            if (input_.sleepUntil(due)) {
                return;
            }
            const auto audioStart = static_cast<std::int64_t>(audioSampleFramesBefore(format_, k));
            produce(*held_.frame, held_.arrivalNs, [&](std::int16_t* out) {
                const auto count = static_cast<std::size_t>(audioEnd - audioStart);
                {
                    std::lock_guard lock(input_.audioMutex_);
                    input_.audio_->readExact(audioStart, count, out);
                }
                input_.audioRoom_.notify_all();
                return count;
            });
        }
    }

    // Whether tick k can be decided: the picture after its middle is known (or none will
    // come), and its sound has been decoded when it comes from this input.
    bool decidable(std::int64_t target, std::int64_t audioEnd) {
        if (lookahead_.size() >= kLookahead) {
            return true;
        }
        const bool videoKnown =
            videoEnded_ || (!lookahead_.empty() && lookahead_.back().positionNs > target);
        if (!videoKnown) {
            return false;
        }
        if (!audio_ || audioEnded_ || !input_.audioOn_) {
            return true;
        }
        std::lock_guard lock(input_.audioMutex_);
        return input_.audio_->tail() >= audioEnd;
    }

    // The latest picture whose time has come by target; the earliest while none is held.
    void choose(std::int64_t target) {
        while (!lookahead_.empty() && (lookahead_.front().positionNs <= target || !held_.frame)) {
            held_ = std::move(lookahead_.front());
            lookahead_.pop_front();
        }
    }

    template <typename FillAudio>
    void produce(const AVFrame& picture, std::int64_t arrivalNs, FillAudio&& fillAudio) {
        Slot* slot = input_.ring_.takeFree();
        if (slot == nullptr) {
            return;
        }
        if (!converter_.convert(picture, slot->video.data())) {
            if (!conversionWarned_) {
                conversionWarned_ = true;
                const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(picture.format));
                warning(formatString("Media source \"%s\": pictures in %s cannot be converted.",
                                     input_.spec_.video.text.c_str(),
                                     name != nullptr ? name : "?"));
            }
            input_.ring_.giveBack(slot);
            return;
        }
        slot->frame->arrivalNs = arrivalNs;
        slot->hasAudio = false;
        if (input_.audioOn_) {
            const std::size_t frames = fillAudio(slot->audio.data());
            slot->packet->sampleFrames = static_cast<long>(frames);
            slot->hasAudio = frames > 0;
        }
        input_.queueSlot(slot);
    }

    void handle(Item& item) {
        switch (item.kind) {
        case Item::Kind::Opened:
            open(item);
            break;
        case Item::Kind::VideoPacket:
            videoPacket(item);
            break;
        case Item::Kind::AudioPacket:
            audioPacket(item);
            break;
        case Item::Kind::Loop:
            drain();
            clock_.looped();
            break;
        case Item::Kind::End:
            if (input_.live_) {
                // Frames of a broken stream are stale; the next Opened starts afresh.
                video_.reset();
                audio_.reset();
            } else {
                drain();
                videoEnded_ = true;
                audioEnded_ = true;
            }
            break;
        }
    }

    void open(Item& item) {
        std::string error;
        video_ = openDecoder(*item.video, item.videoTimeBase, input_.live_, error);
        if (!video_) {
            warning(formatString("Media source \"%s\": %s; no picture.",
                                 input_.spec_.video.text.c_str(), error.c_str()));
        }
        videoTimeBase_ = item.videoTimeBase;
        frameRate_ = item.frameRate;
        audio_.reset();
        if (item.audio) {
            audio_ = openDecoder(*item.audio, item.audioTimeBase, input_.live_, error);
            if (!audio_) {
                warning(formatString("Media source \"%s\": %s; no sound.",
                                     input_.spec_.video.text.c_str(), error.c_str()));
            }
            audioTimeBase_ = item.audioTimeBase;
        }
        hasAudioSource_ = audio_ != nullptr || input_.spec_.audio.has_value();
        clock_.sourceStartNs = item.startNs;
        if (input_.live_) {
            clock_.offsetKnown = false;
            cursorSet_ = false;
        } else if (!pacedOriginSet_) {
            pacedOriginSet_ = true;
            clock_.startPaced();
        }
    }

    void observeClock(const AVPacket& packet, AVRational timeBase, std::int64_t arrivalNs) {
        if (input_.live_) {
            clock_.observe(packet, timeBase, arrivalNs - input_.startNs_);
        }
    }

    void videoPacket(Item& item) {
        if (!video_) {
            return;
        }
        observeClock(*item.packet, videoTimeBase_, item.arrivalNs);
        arrivals_[arrivalIndex_ % arrivals_.size()] = {item.packet->pts, item.arrivalNs};
        ++arrivalIndex_;
        if (avcodec_send_packet(video_.get(), item.packet.get()) >= 0) {
            receiveVideo();
        }
    }

    void audioPacket(Item& item) {
        if (!audio_) {
            return;
        }
        observeClock(*item.packet, audioTimeBase_, item.arrivalNs);
        if (avcodec_send_packet(audio_.get(), item.packet.get()) >= 0) {
            receiveAudio();
        }
    }

    // Decoders give up what they hold (at the end of a pass of a file).
    void drain() {
        drainDecoder(video_.get(), [this] { receiveVideo(); });
        drainDecoder(audio_.get(), [this] { receiveAudio(); });
    }

    std::int64_t arrivalOf(std::int64_t pts) const {
        for (const auto& [stamp, arrival] : arrivals_) {
            if (stamp == pts) {
                return arrival;
            }
        }
        return steadyNowNs();
    }

    void receiveVideo() {
        while (avcodec_receive_frame(video_.get(), frame_.get()) >= 0) {
            const std::int64_t ts = frame_->best_effort_timestamp;
            const std::int64_t arrival = arrivalOf(frame_->pts);
            std::int64_t durationNs =
                frame_->pkt_duration > 0
                    ? toNs(frame_->pkt_duration, videoTimeBase_)
                    : (frameRate_.num > 0 ? av_rescale(kNsPerSecond, frameRate_.den, frameRate_.num)
                                          : periodNs_);
            if (durationNs <= 0) {
                durationNs = periodNs_;
            }
            std::int64_t positionNs = arrival - input_.startNs_;
            if (ts != AV_NOPTS_VALUE && clock_.offsetKnown) {
                const std::int64_t sourceNs = toNs(ts, videoTimeBase_);
                positionNs = sourceNs + clock_.offsetNs;
                clock_.reached(sourceNs + durationNs);
            }
            if (input_.live_) {
                produceLive(*frame_, positionNs, durationNs, arrival);
                av_frame_unref(frame_.get());
            } else {
                Decoded decoded;
                decoded.frame.reset(av_frame_clone(frame_.get()));
                av_frame_unref(frame_.get());
                if (!decoded.frame) {
                    continue;
                }
                decoded.positionNs = positionNs;
                decoded.endNs = positionNs + durationNs;
                decoded.arrivalNs = arrival;
                lookahead_.push_back(std::move(decoded));
            }
        }
    }

    void produceLive(const AVFrame& picture, std::int64_t positionNs, std::int64_t durationNs,
                     std::int64_t arrivalNs) {
        const std::int64_t startSample = nsToSamples(positionNs);
        const std::int64_t endSample = nsToSamples(positionNs + durationNs);
        produce(picture, arrivalNs, [&](std::int16_t* out) -> std::size_t {
            const std::size_t capacity = input_.pool_.front()->audio.size() / 2;
            if (!hasAudioSource_) {
                // No sound at all: silence of the frame's duration, as a card delivers.
                const auto frames = static_cast<std::size_t>(std::clamp<std::int64_t>(
                    endSample - startSample, 0, static_cast<std::int64_t>(capacity)));
                std::fill(out, out + frames * 2, std::int16_t{0});
                return frames;
            }
            if (!cursorSet_) {
                cursorSet_ = true;
                cursor_ = startSample;
            }
            std::size_t frames = 0;
            {
                std::lock_guard lock(input_.audioMutex_);
                frames = input_.audio_->readAvailable(cursor_, endSample, capacity, out);
            }
            input_.audioRoom_.notify_all();
            return frames;
        });
    }

    void receiveAudio() {
        // The decoder itself reads the sound queue: it never waits for room in it.
        receiveSound(
            *audio_, *frame_, audioConverter_, audioTimeBase_, clock_, input_.audioOn_,
            [this](std::int64_t position, const std::int16_t* samples, std::size_t frames) {
                input_.pushAudio(position, samples, frames, false);
            });
    }

    MediaInput& input_;
    const SignalFormat format_;
    const std::int64_t periodNs_;
    MediaVideoConverter converter_;
    MediaAudioConverter audioConverter_;
    FramePtr frame_;
    CodecContextPtr video_;
    CodecContextPtr audio_;
    AVRational videoTimeBase_{0, 1};
    AVRational audioTimeBase_{0, 1};
    AVRational frameRate_{0, 1};
    bool hasAudioSource_ = false;
    SourceClock clock_;
    bool pacedOriginSet_ = false;
    // Paced: decoded pictures ahead of the clock and the one on screen.
    std::deque<Decoded> lookahead_;
    Decoded held_;
    bool videoEnded_ = false;
    bool audioEnded_ = false;
    // Live: where the sound delivered so far ends, in sample frames of the device's time.
    std::int64_t cursor_ = 0;
    bool cursorSet_ = false;
    bool conversionWarned_ = false;
    std::array<std::pair<std::int64_t, std::int64_t>, 64> arrivals_{}; // pts, arrival
    std::size_t arrivalIndex_ = 0;
};

void MediaInput::decode() {
    Decoder decoder(*this);
    decoder.run();
}

// ---- Sound queue ------------------------------------------------------------------------------

void MediaInput::pushAudio(std::int64_t position, const std::int16_t* samples, std::size_t frames,
                           bool paced) {
    std::unique_lock lock(audioMutex_);
    if (paced) {
        // A file's sound waits for the picture rather than being dropped.
        audioRoom_.wait(lock,
                        [&] { return stopping() || audio_->size() + frames <= kAudioQueueFrames; });
        if (stopping()) {
            return;
        }
    }
    audio_->push(position, samples, frames);
}

} // namespace lumo::decklink
