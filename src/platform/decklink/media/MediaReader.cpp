// Input and reader: the reader threads. The video input's reader reads packets (and the sound
// interleaved with them) and queues them for the decoder thread through the packet queue below;
// a separate audio input's thread reads, decodes and converts its sound into the sound queue.
// Both open a source again when it has gone (live) or starts over (loop). The packet queue's
// pop and the stop-aware sleep are called by the decoder thread too.
#include "base/RTAssert.h"
#include "base/StopRequest.h"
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

namespace {

// What reading one input does with its packets; the same loop serves the video input (which
// queues them for the decoder) and a separate audio input (which decodes them itself).
struct ReadRole {
    const MediaInputSpec& input;
    bool live;
    bool retry; // a source that cannot be opened is tried again (else it has ended)
    bool loop;
    bool wantVideo;
    bool wantAudio;
    MediaInterrupt& interrupt;
    std::function<bool()> stopping;
    std::function<bool(std::int64_t)> sleepUntil;
    // A source opened (again: it had been open before).
    std::function<void(MediaSource&, bool again)> opened;
    // An attempt to open the source failed, for this reason.
    std::function<void(const std::string& reason)> openFailed;
    std::function<void(MediaSource&, PacketPtr, std::int64_t arrivalNs)> packet;
    std::function<void()> looped;
    // The source stopped: broken (a live source, to be opened again) or ended for good; why.
    std::function<void(bool broken, const std::string& reason)> ended;
    // After a packet: the source must be opened again at once, as if new (what it sends has
    // changed under the streams it was opened with).
    std::function<bool()> wantsReopen = [] { return false; };
};

// Why a read failed, for the user.
std::string readFailure(int result, const MediaInterrupt& interrupt) {
    if (interrupt.expired.load(std::memory_order_relaxed) || result == AVERROR(ETIMEDOUT)) {
        return MediaInput::kStallText;
    }
    return result == AVERROR_EOF ? std::string(MediaInput::kStreamEndedText)
                                 : ffmpegErrorText(result);
}

// Reads one input until the streams stop. A source that is not open (not there at start-up, or
// gone) is opened again, but never sooner than kRetryNs after the last attempt began: a source
// that fails at once, or opens and ends at once, is tried at most twice a second. lastOpenNs is
// when the last attempt began (the set-up's, for a source handed over open or absent).
void runReader(ReadRole& role, std::unique_ptr<MediaSource> source, std::int64_t lastOpenNs) {
    bool again = false;
    for (;;) {
        if (!source) {
            if (role.sleepUntil(lastOpenNs + MediaInput::kRetryNs)) {
                return;
            }
            lastOpenNs = steadyNowNs();
            role.interrupt.deadlineNs.store(lastOpenNs + MediaInput::kOpenTimeoutNs,
                                            std::memory_order_relaxed);
            MediaSource::Opened opened =
                MediaSource::open(role.input, role.wantVideo, role.wantAudio, role.interrupt);
            role.interrupt.deadlineNs.store(INT64_MAX, std::memory_order_relaxed);
            if (role.stopping()) {
                return;
            }
            if (!opened.source) {
                if (!role.retry) {
                    warning(formatString("Media source \"%s\" cannot be opened again (%s); the "
                                         "last picture stays.",
                                         role.input.text.c_str(), opened.error.c_str()));
                    role.ended(false, opened.error);
                    return;
                }
                role.openFailed(opened.error);
                continue;
            }
            source = std::move(opened.source);
        }
        role.opened(*source, again);
        again = true;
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
                // The streams stop, or the process ends: nothing to say.
                if (role.stopping() || processStopRequested()) {
                    return;
                }
                if (!role.live && result == AVERROR_EOF) {
                    if (role.loop && source->rewind()) {
                        role.looped();
                        continue;
                    }
                    role.ended(false, {});
                    return;
                }
                const std::string reason = readFailure(result, role.interrupt);
                if (!role.live) {
                    warning(formatString("Media source \"%s\" stopped (%s); the last picture "
                                         "stays.",
                                         role.input.text.c_str(), reason.c_str()));
                    role.ended(false, reason);
                    return;
                }
                role.ended(true, reason);
                source.reset();
                break;
            }
            const std::int64_t arrival = steadyNowNs();
            PacketPtr next(av_packet_alloc());
            role.packet(*source, std::move(packet), arrival);
            packet = std::move(next);
            if (role.wantsReopen()) {
                source.reset();
                lastOpenNs = INT64_MIN / 2; // at once
                break;
            }
        }
    }
}

} // namespace

void MediaInput::readVideo(std::unique_ptr<MediaSource> source, std::int64_t lastOpenNs) {
    ReadRole role{spec_.video,
                  live_,
                  live_ || mayComeLater(spec_.video),
                  spec_.loop,
                  true,
                  !spec_.audio,
                  videoInterrupt_,
                  [this] { return stopping(); },
                  [this](std::int64_t deadline) { return sleepUntil(deadline); },
                  {},
                  {},
                  {},
                  {},
                  {}};
    int videoIndex = -1;
    int audioIndex = -1;
    // A live source's sound is decoded here, as it arrives: it never waits behind the decoding
    // of a picture, so how late it comes is the source's own doing.
    SoundDecoding sound;
    // The longest wait for any packet of the source that ended within the last half second: a
    // source held up as a whole (its pictures as late as its sound), which the sound's timing
    // tells from sound that comes later than its pictures.
    constexpr std::int64_t kHeldUpRecentNs = kNsPerSecond / 2;
    std::int64_t lastPacketNs = INT64_MIN;
    std::int64_t feedWaitNs = 0;
    std::int64_t feedWaitEndNs = INT64_MIN;
    std::int64_t packetArrivalNs = 0; // the packet being handled
    const auto pushSound = [&](std::int64_t position, const std::int16_t* samples,
                               std::size_t frames) {
        const bool recentWait = packetArrivalNs - feedWaitEndNs <= kHeldUpRecentNs;
        pushAudio(position, samples, frames, false, recentWait ? feedWaitNs : 0);
    };
    // A stream's sound of which its decoder keeps making nothing, or that does not look like its
    // codec, has changed under the same stream (a multiplex whose sender switched to another
    // codec keeps the stream and its old codec): opened again, it is probed anew.
    constexpr int kRefusedToReopen = 12;
    int refused = 0;
    bool reopen = false;
    // Whether the sound has come since the opening, when it last came, and how far the pictures
    // have gone on in their own time since. Sound that stops while the pictures go on, or
    // another stream's sound where there is none, is also a change. Counted in the pictures'
    // time, not by the clock: a stream held up as a whole (a sender or a network that stalls,
    // then sends what it kept back at once) has lost no sound. Pictures whose timestamps jumped
    // come from a sender started again: there the clock counts.
    bool soundCame = false;
    std::int64_t lastSoundNs = 0;
    std::int64_t picturesWithoutSoundNs = 0;
    bool picturesJumped = false;            // since the sound last came
    std::int64_t lastPictureNs = INT64_MIN; // the last video packet's time (arrival if unstamped)
    AVRational videoTimeBase{1, 1};

    role.wantsReopen = [&] {
        if (!reopen) {
            return false;
        }
        reopen = false;
        refused = 0;
        soundCame = false;
        note(formatString("Media source \"%s\": its sound changed; it is opened again.",
                          spec_.video.text.c_str()));
        return true;
    };
    role.opened = [&](MediaSource& opened, bool) {
        Item item;
        item.kind = Item::Kind::Opened;
        AVStream* video = opened.videoStream();
        videoIndex = video->index;
        videoTimeBase = video->time_base;
        item.video.reset(avcodec_parameters_alloc());
        avcodec_parameters_copy(item.video.get(), video->codecpar);
        item.videoTimeBase = video->time_base;
        item.frameRate = opened.frameRate();
        item.sampleAspect = av_guess_sample_aspect_ratio(opened.context(), video, nullptr);
        audioIndex = -1;
        soundCame = false;
        picturesWithoutSoundNs = 0;
        picturesJumped = false;
        lastPictureNs = INT64_MIN;
        if (AVStream* audio = opened.audioStream(); audio != nullptr && audioOn_) {
            audioIndex = audio->index;
            item.audio.reset(avcodec_parameters_alloc());
            avcodec_parameters_copy(item.audio.get(), audio->codecpar);
            item.audioTimeBase = audio->time_base;
            if (live_) {
                realignLiveSound();
                std::string error;
                if (!sound.open(*audio->codecpar, audio->time_base, opened.startNs(), true,
                                error)) {
                    report(formatString("Media source \"%s\": %s; no sound.",
                                        spec_.video.text.c_str(), error.c_str()));
                }
                item.soundDecodedByReader = true;
            }
        }
        item.startNs = opened.startNs();
        pushItem(std::move(item));
    };
    role.openFailed = [this](const std::string& reason) {
        Item item;
        item.kind = Item::Kind::Failed;
        item.reason = reason;
        pushItem(std::move(item));
    };
    role.packet = [&](MediaSource& source, PacketPtr packet, std::int64_t arrivalNs) {
        Item item;
        packetArrivalNs = arrivalNs;
        if (lastPacketNs != INT64_MIN) {
            const std::int64_t wait = arrivalNs - lastPacketNs;
            if (wait >= feedWaitNs || arrivalNs - feedWaitEndNs > kHeldUpRecentNs) {
                feedWaitNs = wait;
                feedWaitEndNs = arrivalNs;
            }
        }
        lastPacketNs = arrivalNs;
        // A stream's sound comes every few tenths of a second at the most (a multiplexer's
        // bursts), while its pictures go on.
        constexpr std::int64_t kSoundGoneNs = kNsPerSecond * 4 / 10;
        if (packet->stream_index == videoIndex) {
            const std::int64_t ts = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
            const std::int64_t pictureNs =
                ts != AV_NOPTS_VALUE ? toNs(ts, videoTimeBase) : arrivalNs;
            // A step back, or of more than a second, is a jump of the timestamps, not time
            // that passed.
            if (lastPictureNs != INT64_MIN) {
                if (pictureNs < lastPictureNs || pictureNs - lastPictureNs > kNsPerSecond) {
                    picturesJumped = true;
                } else {
                    picturesWithoutSoundNs += pictureNs - lastPictureNs;
                }
            }
            lastPictureNs = pictureNs;
        }
        const bool soundGone = !soundCame || picturesWithoutSoundNs > kSoundGoneNs ||
                               (picturesJumped && arrivalNs - lastSoundNs > kSoundGoneNs);
        if (packet->stream_index == videoIndex) {
            item.kind = Item::Kind::VideoPacket;
            packetsRead_.fetch_add(1, std::memory_order_relaxed);
            reopen = reopen || (live_ && soundCame && soundGone);
        } else if (packet->stream_index == audioIndex) {
            if (live_) {
                soundCame = true;
                lastSoundNs = arrivalNs;
                picturesWithoutSoundNs = 0;
                picturesJumped = false;
                refused = sound.decode(*packet, pushSound) || !sound.opened() ? 0 : refused + 1;
                reopen = refused >= kRefusedToReopen;
                return;
            }
            item.kind = Item::Kind::AudioPacket;
        } else {
            const AVStream* other = source.context()->streams[packet->stream_index];
            reopen = reopen || (live_ && audioOn_ && soundGone &&
                                other->codecpar->codec_type == AVMEDIA_TYPE_AUDIO);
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
    role.ended = [this](bool broken, const std::string& reason) {
        Item item;
        item.kind = Item::Kind::End;
        item.broken = broken;
        item.reason = reason;
        item.streamEnded = reason == kStreamEndedText;
        pushItem(std::move(item));
    };
    runReader(role, std::move(source), lastOpenNs);
}

void MediaInput::readAudio(std::unique_ptr<MediaSource> source, std::int64_t lastOpenNs) {
    const bool live =
        spec_.live.value_or(source ? source->looksLive() : looksLiveBeforeOpening(*spec_.audio));
    ReadRole role{*spec_.audio,
                  live,
                  live || mayComeLater(*spec_.audio),
                  spec_.loop,
                  false,
                  true,
                  audioInterrupt_,
                  [this] { return stopping(); },
                  [this](std::int64_t deadline) { return sleepUntil(deadline); },
                  {},
                  {},
                  {},
                  {},
                  {}};
    SoundDecoding sound;
    int audioIndex = -1;
    // Only changes of state are said: a source that keeps failing to open is said once.
    bool gone = source == nullptr;
    const auto push = [&](std::int64_t position, const std::int16_t* samples, std::size_t frames) {
        pushAudio(position, samples, frames, !live);
    };
    role.opened = [&](MediaSource& opened, bool) {
        if (gone) {
            gone = false;
            note(formatString("Media source \"%s\" is back.", spec_.audio->text.c_str()));
        }
        AVStream* audio = opened.audioStream();
        audioIndex = audio->index;
        if (live) {
            realignLiveSound();
        }
        std::string error;
        if (!sound.open(*audio->codecpar, audio->time_base, opened.startNs(), live, error)) {
            report(formatString("Media source \"%s\": %s; no sound.", spec_.audio->text.c_str(),
                                error.c_str()));
        }
    };
    role.openFailed = [](const std::string&) {};
    role.packet = [&](MediaSource&, PacketPtr packet, std::int64_t) {
        if (packet->stream_index == audioIndex) {
            sound.decode(*packet, push);
        }
    };
    role.looped = [&] { sound.looped(push); };
    role.ended = [&](bool broken, const std::string& reason) {
        if (!broken) {
            note(formatString("Media source \"%s\" ended; no more sound from it.",
                              spec_.audio->text.c_str()));
        } else if (!gone) {
            gone = true;
            report(formatString("Media source \"%s\" stopped (%s); no sound until it returns.",
                                spec_.audio->text.c_str(), reason.c_str()));
        }
    };
    runReader(role, std::move(source), lastOpenNs);
}

} // namespace lumo::decklink
