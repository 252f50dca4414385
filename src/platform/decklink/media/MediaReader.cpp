// Input and reader: the reader threads. The video input's reader reads packets (and the sound
// interleaved with them) and queues them for the decoder thread through the packet queue below;
// a separate audio input's thread reads, decodes and converts its sound into the sound queue.
// Both open a source again when it has gone (live) or starts over (loop). The packet queue's
// pop and the stop-aware sleep are called by the decoder thread too.
#include "base/RTAssert.h"
#include "base/stuff.h"
#include "platform/decklink/media/MediaAudioConverter.h"
#include "platform/decklink/media/MediaCodec.h"
#include "platform/decklink/media/MediaDevice.h"

#include <algorithm>
#include <functional>
#include <utility>

namespace lumo::decklink {

// ---- Packet queue ---------------------------------------------------------------------------

void MediaInput::pushItem(Item item) {
    std::unique_lock lock(queueMutex_);
    const bool isPacket =
        item.kind == Item::Kind::VideoPacket || item.kind == Item::Kind::AudioPacket;
    if (isPacket) {
        if (live_) {
            if (queuedPackets_ >= kLivePackets) {
                // The decoder cannot keep up: what waits is old; start again at a key frame.
                const std::size_t dropped = queuedPackets_;
                std::erase_if(items_, [](const Item& queued) {
                    return queued.kind == Item::Kind::VideoPacket ||
                           queued.kind == Item::Kind::AudioPacket;
                });
                queuedPackets_ = 0;
                awaitKeyFrame_ = true;
                logText(formatString("Media source \"%s\": decoding falls behind, %zu packets "
                                     "dropped.\n",
                                     spec_.video.text.c_str(), dropped));
            }
            if (awaitKeyFrame_ && item.kind == Item::Kind::VideoPacket) {
                if ((item.packet->flags & AV_PKT_FLAG_KEY) == 0) {
                    return;
                }
                awaitKeyFrame_ = false;
            }
        } else {
            queueChanged_.wait(lock,
                               [this] { return stopping() || queuedPackets_ < kPacedPackets; });
            if (stopping()) {
                return;
            }
        }
        ++queuedPackets_;
    }
    items_.push_back(std::move(item));
    lock.unlock();
    queueChanged_.notify_all();
}

std::optional<MediaInput::Item> MediaInput::popItem(std::int64_t deadlineNs) {
    std::unique_lock lock(queueMutex_);
    const auto ready = [this] { return stopping() || !items_.empty(); };
    if (deadlineNs == INT64_MAX) {
        queueChanged_.wait(lock, ready);
    } else {
        const std::int64_t wait = std::max<std::int64_t>(0, deadlineNs - steadyNowNs());
        queueChanged_.wait_for(lock, std::chrono::nanoseconds(wait), ready);
    }
    if (stopping() || items_.empty()) {
        return std::nullopt;
    }
    Item item = std::move(items_.front());
    items_.pop_front();
    if (item.kind == Item::Kind::VideoPacket || item.kind == Item::Kind::AudioPacket) {
        --queuedPackets_;
    }
    lock.unlock();
    queueChanged_.notify_all();
    return item;
}

bool MediaInput::sleepUntil(std::int64_t deadlineNs) {
    std::unique_lock lock(queueMutex_);
    const std::int64_t wait = std::max<std::int64_t>(0, deadlineNs - steadyNowNs());
    // queueChanged_ also wakes for packets; the predicate sends those back to sleep.
    return queueChanged_.wait_for(lock, std::chrono::nanoseconds(wait),
                                  [this] { return stopping(); });
}
// ---- Readers -------------------------------------------------------------------------------

std::unique_ptr<MediaSource> MediaInput::reopen(const MediaInputSpec& input, bool wantVideo,
                                                bool wantAudio, MediaInterrupt& interrupt) {
    while (!stopping()) {
        interrupt.deadlineNs.store(steadyNowNs() + kOpenTimeoutNs, std::memory_order_relaxed);
        MediaSource::Opened opened = MediaSource::open(input, wantVideo, wantAudio, interrupt);
        if (opened.source) {
            return std::move(opened.source);
        }
        if (sleepUntil(steadyNowNs() + kRetryNs)) {
            break;
        }
    }
    return nullptr;
}

namespace {

// What reading one input does with its packets; the same loop serves the video input (which
// queues them for the decoder) and a separate audio input (which decodes them itself).
struct ReadRole {
    const MediaInputSpec& input;
    bool live;
    bool loop;
    bool wantVideo;
    bool wantAudio;
    MediaInterrupt& interrupt;
    std::function<bool()> stopping;
    std::function<std::unique_ptr<MediaSource>()> reopen;
    std::function<bool(std::int64_t)> sleepUntil;
    std::function<void(MediaSource&, bool again)> opened;
    std::function<void(MediaSource&, PacketPtr, std::int64_t arrivalNs)> packet;
    std::function<void()> looped;
    std::function<void(bool broken)> ended;
};

void runReader(ReadRole& role, std::unique_ptr<MediaSource> source) {
    bool again = false;
    for (;;) {
        if (!source) {
            if (role.live) {
                source = role.reopen();
            } else {
                MediaSource::Opened opened =
                    MediaSource::open(role.input, role.wantVideo, role.wantAudio, role.interrupt);
                if (!opened.source && !role.stopping()) {
                    warning(formatString("Media source \"%s\" cannot be opened again (%s); the "
                                         "last picture stays.",
                                         role.input.text.c_str(), opened.error.c_str()));
                    role.ended(false);
                }
                source = std::move(opened.source);
            }
            if (!source) {
                return;
            }
            if (again) {
                logText(formatString("Media source \"%s\" is back.\n", role.input.text.c_str()));
            }
        }
        role.opened(*source, again);
        PacketPtr packet(av_packet_alloc());
        for (;;) {
            if (role.stopping()) {
                return;
            }
            role.interrupt.deadlineNs.store(role.live ? steadyNowNs() + MediaInput::kStallNs
                                                      : INT64_MAX,
                                            std::memory_order_relaxed);
            int result = source->read(packet.get());
            if (result == AVERROR(EAGAIN)) {
                // A device with nothing ready yet.
                if (!role.interrupt.timedOut()) {
                    if (role.sleepUntil(steadyNowNs() + kNsPerSecond / 1000)) {
                        return;
                    }
                    continue;
                }
                result = AVERROR(ETIMEDOUT);
            }
            if (result < 0) {
                if (role.stopping()) {
                    return;
                }
                if (!role.live && result == AVERROR_EOF) {
                    if (role.loop && source->rewind()) {
                        role.looped();
                        continue;
                    }
                    role.ended(false);
                    return;
                }
                const std::string reason = role.interrupt.expired.load(std::memory_order_relaxed) ||
                                                   result == AVERROR(ETIMEDOUT)
                                               ? std::string(MediaInput::kStallText)
                                               : ffmpegErrorText(result);
                if (!role.live) {
                    warning(formatString("Media source \"%s\" stopped (%s); the last picture "
                                         "stays.",
                                         role.input.text.c_str(), reason.c_str()));
                    role.ended(false);
                    return;
                }
                warning(formatString("Media source \"%s\" stopped (%s); the last picture stays "
                                     "until it returns.",
                                     role.input.text.c_str(), reason.c_str()));
                role.ended(true);
                source.reset();
                again = true;
                break;
            }
            const std::int64_t arrival = steadyNowNs();
            PacketPtr next(av_packet_alloc());
            role.packet(*source, std::move(packet), arrival);
            packet = std::move(next);
        }
    }
}

} // namespace

void MediaInput::readVideo(std::unique_ptr<MediaSource> source) {
    ReadRole role{spec_.video,
                  live_,
                  spec_.loop,
                  true,
                  !spec_.audio,
                  videoInterrupt_,
                  [this] { return stopping(); },
                  [this] { return reopen(spec_.video, true, !spec_.audio, videoInterrupt_); },
                  [this](std::int64_t deadline) { return sleepUntil(deadline); },
                  {},
                  {},
                  {},
                  {}};
    int videoIndex = -1;
    int audioIndex = -1;
    role.opened = [&](MediaSource& opened, bool) {
        Item item;
        item.kind = Item::Kind::Opened;
        AVStream* video = opened.videoStream();
        videoIndex = video->index;
        item.video.reset(avcodec_parameters_alloc());
        avcodec_parameters_copy(item.video.get(), video->codecpar);
        item.videoTimeBase = video->time_base;
        item.frameRate = opened.frameRate();
        if (AVStream* audio = opened.audioStream(); audio != nullptr && audioOn_) {
            audioIndex = audio->index;
            item.audio.reset(avcodec_parameters_alloc());
            avcodec_parameters_copy(item.audio.get(), audio->codecpar);
            item.audioTimeBase = audio->time_base;
        } else {
            audioIndex = -1;
        }
        item.startNs = opened.startNs();
        pushItem(std::move(item));
    };
    role.packet = [&](MediaSource&, PacketPtr packet, std::int64_t arrivalNs) {
        Item item;
        if (packet->stream_index == videoIndex) {
            item.kind = Item::Kind::VideoPacket;
            packetsRead_.fetch_add(1, std::memory_order_relaxed);
        } else if (packet->stream_index == audioIndex) {
            item.kind = Item::Kind::AudioPacket;
        } else {
            return;
        }
        item.packet = std::move(packet);
        item.arrivalNs = arrivalNs;
        pushItem(std::move(item));
    };
    role.looped = [this] {
        Item item;
        item.kind = Item::Kind::Loop;
        pushItem(std::move(item));
    };
    role.ended = [this](bool) {
        Item item;
        item.kind = Item::Kind::End;
        pushItem(std::move(item));
    };
    runReader(role, std::move(source));
}

void MediaInput::readAudio(std::unique_ptr<MediaSource> source) {
    const bool live =
        spec_.live.value_or(source ? source->looksLive() : looksLiveBeforeOpening(*spec_.audio));
    ReadRole role{*spec_.audio,
                  live,
                  spec_.loop,
                  false,
                  true,
                  audioInterrupt_,
                  [this] { return stopping(); },
                  [this] { return reopen(*spec_.audio, false, true, audioInterrupt_); },
                  [this](std::int64_t deadline) { return sleepUntil(deadline); },
                  {},
                  {},
                  {},
                  {}};
    CodecContextPtr decoder;
    MediaAudioConverter converter;
    FramePtr frame(av_frame_alloc());
    int audioIndex = -1;
    AVRational timeBase{0, 1};
    SourceClock clock;
    const auto drain = [&] {
        receiveSound(*decoder, *frame, converter, timeBase, clock, true,
                     [&](std::int64_t position, const std::int16_t* samples, std::size_t frames) {
                         pushAudio(position, samples, frames, !live);
                     });
    };
    role.opened = [&](MediaSource& opened, bool) {
        AVStream* audio = opened.audioStream();
        audioIndex = audio->index;
        timeBase = audio->time_base;
        std::string error;
        decoder = openDecoder(*audio->codecpar, timeBase, live, error);
        if (!decoder) {
            warning(formatString("Media source \"%s\": %s; no sound.", spec_.audio->text.c_str(),
                                 error.c_str()));
        }
        clock.sourceStartNs = opened.startNs();
        clock.startPaced();
        clock.offsetKnown = !live; // a live source's offset comes from its packets
    };
    role.packet = [&](MediaSource&, PacketPtr packet, std::int64_t arrivalNs) {
        if (packet->stream_index != audioIndex || !decoder) {
            return;
        }
        if (live) {
            clock.observe(*packet, timeBase, arrivalNs - startNs_);
        }
        if (avcodec_send_packet(decoder.get(), packet.get()) >= 0) {
            drain();
        }
    };
    role.looped = [&] {
        drainDecoder(decoder.get(), drain);
        clock.looped();
    };
    role.ended = [&](bool broken) {
        if (!broken) {
            logText(formatString("Media source \"%s\" ended; no more sound from it.\n",
                                 spec_.audio->text.c_str()));
        }
    };
    runReader(role, std::move(source));
}
} // namespace lumo::decklink
