// Decoding and conversion: the decoder thread. It takes the reader's packets, decodes them,
// converts each picture into a free slot of the pool and its sound into the sound queue, and
// queues the slot for delivery: on the mode's clock for a paced source (choosing the picture
// due at each tick, reading the card's cadence of sound), as it is decoded for a live one.
#include "base/RTAssert.h"
#include "base/stuff.h"
#include "platform/decklink/PixelLayout.h"
#include "platform/decklink/media/MediaAudioConverter.h"
#include "platform/decklink/media/MediaCodec.h"
#include "platform/decklink/media/MediaDeinterlacer.h"
#include "platform/decklink/media/MediaDevice.h"
#include "platform/decklink/media/MediaSignal.h"
#include "platform/decklink/media/MediaVideoConverter.h"

extern "C" {
#include <libavutil/pixdesc.h>
#include <libavutil/rational.h>
}

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <deque>
#include <utility>

namespace lumo::decklink {
namespace {

// UYVY black at limited range.
constexpr std::uint8_t kBlackLuma = 16;
constexpr std::uint8_t kNeutralChroma = 128;

} // namespace

// The decoder thread's state: nothing here is touched by another thread.
class MediaInput::Decoder {
public:
    explicit Decoder(MediaInput& input)
        : input_(input)
        , format_(*input.videoFormat_)
        , periodNs_(static_cast<std::int64_t>(frameStartNanoseconds(format_, 1)))
        , converter_(format_.width, format_.height)
        , frame_(av_frame_alloc())
        , field_(av_frame_alloc())
        , signal_(kNoPictureNs) {}

    void run() {
        if (input_.live_) {
            runLive();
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

    // ---- Live ----------------------------------------------------------------------------

    // Frames as they are decoded; while there is no signal, black frames on the mode's clock.
    void runLive() {
        signal_.start(steadyNowNs(), input_.absentReason_);
        if (!signal_.hasSignal()) {
            nextBlackNs_ = steadyNowNs();
            updateSignalStatus();
        }
        for (;;) {
            std::int64_t deadline = signal_.deadlineNs();
            if (!signal_.hasSignal()) {
                deadline = std::min(deadline, nextBlackNs_);
            }
            std::optional<Item> item = input_.popItem(deadline);
            if (input_.stopping()) {
                return;
            }
            if (item) {
                handle(*item);
            }
            const std::int64_t now = steadyNowNs();
            said(signal_.tick(now));
            if (!signal_.hasSignal()) {
                produceBlackFramesUntil(now);
            }
        }
    }

    // What a change of the signal says, on screen and in the log.
    void said(MediaSignal::Change change) {
        const char* source = input_.spec_.video.text.c_str();
        switch (change) {
        case MediaSignal::Change::None:
            return;
        case MediaSignal::Change::Lost:
            input_.report(formatString("Media source \"%s\" stopped (%s); no signal until it "
                                       "returns.",
                                       source, signal_.reason().c_str()));
            nextBlackNs_ = steadyNowNs();
            break;
        case MediaSignal::Change::NeverCame:
            input_.report(formatString("Media source \"%s\" sends no picture (%s); no signal "
                                       "until it does.",
                                       source, signal_.reason().c_str()));
            nextBlackNs_ = steadyNowNs();
            break;
        case MediaSignal::Change::Back:
            input_.note(formatString("Media source \"%s\" is back.", source));
            break;
        case MediaSignal::Change::Arrived:
            input_.note(formatString("Media source \"%s\" is there now.", source));
            break;
        case MediaSignal::Change::ReasonChanged:
            break;
        }
        updateSignalStatus();
    }

    void updateSignalStatus() {
        const std::string text = signal_.hasSignal() ? std::string()
                                                     : formatString("No signal: %s (%s)",
                                                                    input_.spec_.video.text.c_str(),
                                                                    signal_.reason().c_str());
        input_.status_.update([&](SourceStatus& status) { status.noSignal = text; });
    }

    // Black frames, flagged as having no input, for every tick of the mode's clock up to now; a
    // clock far behind (a busy machine) skips ahead rather than bursting.
    void produceBlackFramesUntil(std::int64_t nowNs) {
        if (nowNs - nextBlackNs_ > static_cast<std::int64_t>(input_.queueCapacity_) * periodNs_) {
            nextBlackNs_ = nowNs;
        }
        while (nextBlackNs_ <= nowNs) {
            nextBlackNs_ += periodNs_;
            Slot* slot = input_.ring_.takeFree();
            if (slot == nullptr) {
                continue;
            }
            if (slot->borrowed) {
                av_frame_unref(slot->borrowed.get());
            }
            slot->frame->borrowedBytes = nullptr;
            slot->frame->borrowedPlanes = nullptr;
            if (!slot->black) {
                fillBlack(slot->video);
                slot->black = true;
            }
            slot->frame->flags = bmdFrameHasNoInputSource;
            slot->frame->arrivalNs = steadyNowNs();
            slot->hasAudio = false; // a live source's sound has callbacks of its own
            input_.queueSlot(slot);
        }
    }

    static void fillBlack(std::vector<std::uint8_t>& uyvy) {
        for (std::size_t i = 0; i + 1 < uyvy.size(); i += 2) {
            uyvy[i] = kNeutralChroma;
            uyvy[i + 1] = kBlackLuma;
        }
    }

    void runPaced() {
        if (input_.absentReason_ && !waitForPacedSource()) {
            return;
        }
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

    // A paced source not there at start-up: black frames on the mode's clock until it comes.
    // False when the streams stop first.
    bool waitForPacedSource() {
        std::string reason = *input_.absentReason_;
        const auto show = [&] {
            input_.status_.update([&](SourceStatus& status) {
                status.noSignal = formatString("No signal: %s (%s)",
                                               input_.spec_.video.text.c_str(), reason.c_str());
            });
        };
        show();
        nextBlackNs_ = steadyNowNs();
        for (;;) {
            std::optional<Item> item = input_.popItem(nextBlackNs_);
            if (input_.stopping()) {
                return false;
            }
            if (item && item->kind == Item::Kind::Opened) {
                handle(*item);
                input_.status_.update([](SourceStatus& status) { status.noSignal.clear(); });
                input_.note(formatString("Media source \"%s\" is there now.",
                                         input_.spec_.video.text.c_str()));
                return true;
            }
            if (item && item->kind == Item::Kind::Failed && item->reason != reason) {
                reason = item->reason;
                show();
            }
            produceBlackFramesUntil(steadyNowNs());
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

    // ---- Both ------------------------------------------------------------------------------

    template <typename FillAudio>
    void produce(const AVFrame& picture, std::int64_t arrivalNs, FillAudio&& fillAudio) {
        Slot* slot = input_.ring_.takeFree();
        if (slot == nullptr) {
            return;
        }
        if (borrow(picture, *slot)) {
            // Already in the capture format: the frame shows the decoded picture itself.
        } else if (!converter_.convert(picture, slot->video.data())) {
            if (!conversionWarned_) {
                conversionWarned_ = true;
                const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(picture.format));
                input_.report(formatString("Media source \"%s\": pictures in %s cannot be "
                                           "converted.",
                                           input_.spec_.video.text.c_str(),
                                           name != nullptr ? name : "?"));
            }
            input_.ring_.giveBack(slot);
            return;
        } else {
            slot->black = false;
        }
        slot->frame->flags = bmdFrameFlagDefault;
        slot->frame->arrivalNs = arrivalNs;
        slot->hasAudio = false;
        if (input_.audioOn_) {
            const std::size_t frames = fillAudio(slot->audio.data());
            slot->packet->sampleFrames = static_cast<long>(frames);
            slot->hasAudio = frames > 0;
        }
        input_.queueSlot(slot);
    }

    // A picture that already is UYVY at the mode's size, its rows one after the other, is
    // shown where it lies: the slot holds a reference to it instead of copying it. So is one at
    // the mode's size in another layout the GPU converts (4:2:0 or 4:2:2 planar, NV12, P010,
    // YUYV, UYVY with gaps between its rows), described plane by plane with the colours it
    // states. Otherwise the slot lets go of what it held and shows its own bytes.
    bool borrow(const AVFrame& picture, Slot& slot) {
        if (slot.borrowed) {
            av_frame_unref(slot.borrowed.get());
        }
        slot.frame->borrowedBytes = nullptr;
        slot.frame->borrowedPlanes = nullptr;
        const bool asIs =
            MediaVideoConverter::isCaptureFormat(picture.format, picture.width, picture.height,
                                                 format_.width, format_.height) &&
            picture.data[0] != nullptr && picture.linesize[0] == format_.width * 2;
        const BMDPixelFormat layout = asIs ? 0 : gpuLayout(picture);
        if (!asIs && layout == 0) {
            return false;
        }
        if (!slot.borrowed) {
            slot.borrowed.reset(av_frame_alloc());
        }
        if (!slot.borrowed || av_frame_ref(slot.borrowed.get(), &picture) < 0) {
            return false;
        }
        if (asIs) {
            slot.frame->borrowedBytes = slot.borrowed->data[0];
            return true;
        }
        slot.planes = FramePlanes{};
        slot.planes.format = layout;
        slot.planes.colour = frameColour(picture);
        for (int p = 0; p < planeCount(layout); ++p) {
            slot.planes.planes[p] = slot.borrowed->data[p];
            slot.planes.rowBytes[p] = slot.borrowed->linesize[p];
        }
        slot.frame->borrowedPlanes = &slot.planes;
        return true;
    }

    // The layout the GPU takes a decoded picture in, 0 when it does not (another size than the
    // mode's, another pixel format, rows running upwards).
    BMDPixelFormat gpuLayout(const AVFrame& picture) const {
        if (picture.width != format_.width || picture.height != format_.height ||
            format_.width % 2 != 0 || format_.height % 2 != 0) {
            return 0;
        }
        BMDPixelFormat layout = 0;
        switch (picture.format) {
        case AV_PIX_FMT_YUV420P:
        case AV_PIX_FMT_YUVJ420P:
            layout = bmdFormatI420;
            break;
        case AV_PIX_FMT_YUV422P:
        case AV_PIX_FMT_YUVJ422P:
            layout = bmdFormatI422;
            break;
        case AV_PIX_FMT_NV12:
            layout = bmdFormatNV12;
            break;
        case AV_PIX_FMT_P010LE:
            layout = bmdFormatP010;
            break;
        case AV_PIX_FMT_YUYV422:
            layout = bmdFormat8BitYUYV;
            break;
        case AV_PIX_FMT_UYVY422:
            layout = bmdFormat8BitYUV;
            break;
        default:
            return 0;
        }
        for (int p = 0; p < planeCount(layout); ++p) {
            if (picture.data[p] == nullptr ||
                picture.linesize[p] < static_cast<int>(planeRowBytes(layout, format_.width, p))) {
                return 0;
            }
        }
        return layout;
    }

    // The colours a decoded picture states: its matrix (unstated: BT.709 from 720 lines,
    // BT.601 below, as the CPU conversion takes it), its range (full for JPEG's pixel formats)
    // and its transfer (PQ, HLG, else SDR).
    static FrameColour frameColour(const AVFrame& picture) {
        FrameColour colour;
        switch (picture.colorspace) {
        case AVCOL_SPC_BT709:
            colour.matrix = ColourMatrix::bt709;
            break;
        case AVCOL_SPC_BT470BG:
        case AVCOL_SPC_SMPTE170M:
            colour.matrix = ColourMatrix::bt601;
            break;
        case AVCOL_SPC_BT2020_NCL:
        case AVCOL_SPC_BT2020_CL:
            colour.matrix = ColourMatrix::bt2020;
            break;
        default:
            colour.matrix = picture.height >= 720 ? ColourMatrix::bt709 : ColourMatrix::bt601;
            break;
        }
        colour.fullRange = picture.color_range == AVCOL_RANGE_JPEG ||
                           picture.format == AV_PIX_FMT_YUVJ420P ||
                           picture.format == AV_PIX_FMT_YUVJ422P;
        if (picture.color_trc == AVCOL_TRC_SMPTE2084) {
            colour.transfer = ColourTransfer::pq;
        } else if (picture.color_trc == AVCOL_TRC_ARIB_STD_B67) {
            colour.transfer = ColourTransfer::hlg;
        }
        return colour;
    }

    void handle(Item& item) {
        switch (item.kind) {
        case Item::Kind::Opened:
            open(item);
            break;
        case Item::Kind::Failed:
            said(signal_.failed(item.reason, false));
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
                // The decoders stay: a source that returns with the same streams is decoded
                // from its first packet on, with what they know (parameter sets, references).
                said(signal_.failed(item.reason, item.streamEnded));
            } else {
                drain();
                videoEnded_ = true;
                audioEnded_ = true;
            }
            break;
        }
    }

    // Opens a decoder for the stream, or keeps the one there is when a live source returns with
    // the same stream. False when there is none.
    bool openStream(CodecContextPtr& decoder, CodecParametersPtr& opened,
                    CodecParametersPtr& parameters, AVRational timeBase, const char* without) {
        if (decoder && input_.live_ && continuesStream(opened.get(), *parameters)) {
            return true;
        }
        std::string error;
        decoder = openDecoder(*parameters, timeBase, input_.live_, error);
        opened = std::move(parameters);
        if (!decoder) {
            input_.report(formatString("Media source \"%s\": %s; %s.",
                                       input_.spec_.video.text.c_str(), error.c_str(), without));
            return false;
        }
        return true;
    }

    void open(Item& item) {
        openStream(video_, videoParameters_, item.video, item.videoTimeBase, "no picture");
        videoTimeBase_ = item.videoTimeBase;
        frameRate_ = item.frameRate;
        sampleAspect_ = item.sampleAspect;
        if (item.audio && item.soundDecodedByReader) {
            // A live source's sound is decoded by the reader; its parameters are for the log.
            audio_.reset();
            audioParameters_ = std::move(item.audio);
        } else if (item.audio) {
            openStream(audio_, audioParameters_, item.audio, item.audioTimeBase, "no sound");
            audioTimeBase_ = item.audioTimeBase;
        } else {
            audio_.reset();
            audioParameters_.reset();
        }
        clock_.sourceStartNs = item.startNs;
        describe_ = Describe::FirstPicture;
        if (input_.live_) {
            // A new opening has timestamps of its own.
            clock_.offsetKnown = false;
            input_.videoOffsetNs_.store(INT64_MIN, std::memory_order_relaxed);
        } else if (!pacedOriginSet_) {
            pacedOriginSet_ = true;
            clock_.startPaced();
        }
    }

    void videoPacket(Item& item) {
        if (!video_) {
            return;
        }
        // The picture's packets say where the source's clock lies; its sound is placed by the
        // same clock, so that sound late behind its picture is measured as late.
        if (input_.live_) {
            clock_.observe(*item.packet, videoTimeBase_, item.arrivalNs - input_.startNs_);
            input_.videoOffsetNs_.store(clock_.offsetNs, std::memory_order_relaxed);
        }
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
            const MediaDeinterlacer::FieldOrder order = fieldOrderOf(*frame_);
            // One picture per field where the mode shows at least that many a second (its
            // period no longer than a field's), else one per frame.
            // The stated rate says it exactly, where a container's timestamps round (to the
            // millisecond in Matroska).
            const std::int64_t fieldNs =
                (frameRate_.num > 0 ? av_rescale(kNsPerSecond, frameRate_.den, frameRate_.num)
                                    : durationNs) /
                2;
            const bool fieldRate = order != MediaDeinterlacer::FieldOrder::Progressive &&
                                   periodNs_ <= fieldNs + fieldNs / 100;
            describeSource(*frame_, ts, durationNs, order, fieldRate);
            if (order == MediaDeinterlacer::FieldOrder::Progressive) {
                picture(*frame_, videoTimeBase_, ts, durationNs, arrival);
            } else {
                deinterlace(order, fieldRate, durationNs, arrival);
            }
            av_frame_unref(frame_.get());
        }
    }

    // How the frame's lines lie in time: as the user says, or as the frame says.
    MediaDeinterlacer::FieldOrder fieldOrderOf(const AVFrame& frame) const {
        using Order = MediaDeinterlacer::FieldOrder;
        switch (input_.spec_.scan) {
        case MediaScan::Progressive:
            return Order::Progressive;
        case MediaScan::TopFieldFirst:
            return Order::TopFirst;
        case MediaScan::BottomFieldFirst:
            return Order::BottomFirst;
        case MediaScan::Auto:
            break;
        }
        if (frame.interlaced_frame == 0) {
            return Order::Progressive;
        }
        return frame.top_field_first != 0 ? Order::TopFirst : Order::BottomFirst;
    }

    // An interlaced frame's pictures, deinterlaced before they are converted: two a frame at
    // field rate, each half the frame's duration, or one. A frame the filter refuses is shown
    // as it is (said once).
    void deinterlace(MediaDeinterlacer::FieldOrder order, bool fieldRate, std::int64_t durationNs,
                     std::int64_t arrival) {
        const std::int64_t duration =
            frame_->pkt_duration > 0
                ? frame_->pkt_duration
                : std::max<std::int64_t>(
                      1, av_rescale_q(durationNs, AVRational{1, static_cast<int>(kNsPerSecond)},
                                      videoTimeBase_));
        std::string error;
        if (!deinterlacer_.push(*frame_, order,
                                fieldRate ? MediaDeinterlacer::Rate::Fields
                                          : MediaDeinterlacer::Rate::Frames,
                                videoTimeBase_, duration, error)) {
            if (!deinterlaceWarned_) {
                deinterlaceWarned_ = true;
                input_.report(formatString("Media source \"%s\": its pictures cannot be "
                                           "deinterlaced (%s); they are shown as they are.",
                                           input_.spec_.video.text.c_str(), error.c_str()));
            }
            picture(*frame_, videoTimeBase_, frame_->best_effort_timestamp, durationNs, arrival);
            return;
        }
        const AVRational fieldBase = MediaDeinterlacer::outputTimeBase(videoTimeBase_);
        while (deinterlacer_.pull(*field_)) {
            picture(*field_, fieldBase, field_->pts, fieldRate ? durationNs / 2 : durationNs,
                    arrival);
            av_frame_unref(field_.get());
        }
    }

    // One picture to show (a decoded frame, or a deinterlaced field): at once for a live
    // source, into the lookahead for a paced one. ts is in timeBase.
    void picture(const AVFrame& shown, AVRational timeBase, std::int64_t ts,
                 std::int64_t durationNs, std::int64_t arrival) {
        std::int64_t positionNs = arrival - input_.startNs_;
        if (ts != AV_NOPTS_VALUE && clock_.offsetKnown) {
            const std::int64_t sourceNs = toNs(ts, timeBase);
            positionNs = sourceNs + clock_.offsetNs;
            clock_.reached(sourceNs + durationNs);
        }
        if (input_.live_) {
            said(signal_.picture(steadyNowNs()));
            produceLive(shown, arrival);
            return;
        }
        Decoded decoded;
        decoded.frame.reset(av_frame_clone(&shown));
        if (!decoded.frame) {
            return;
        }
        decoded.positionNs = positionNs;
        decoded.endNs = positionNs + durationNs;
        decoded.arrivalNs = arrival;
        lookahead_.push_back(std::move(decoded));
    }

    // A live source's picture goes as it is decoded; its sound has callbacks of its own, on the
    // mode's clock (MediaDelivery.cpp).
    void produceLive(const AVFrame& picture, std::int64_t arrivalNs) {
        produce(picture, arrivalNs, [](std::int16_t*) -> std::size_t { return 0; });
    }

    void receiveAudio() {
        // The decoder itself reads the sound queue: it never waits for room in it.
        receiveSound(
            *audio_, *frame_, audioConverter_, audioTimeBase_, clock_, input_.live_,
            input_.audioOn_,
            [this](std::int64_t position, const std::int16_t* samples, std::size_t frames) {
                input_.pushAudio(position, samples, frames, false);
            });
    }

    // ---- What the source is ------------------------------------------------------------------

    enum class Describe { FirstPicture, SecondPicture, Done };

    // Once per opening, when what it is can be told from its pictures (the second gives the
    // rate, unless the stream states it): one log line, and the source's status.
    void describeSource(const AVFrame& picture, std::int64_t ts, std::int64_t durationNs,
                        MediaDeinterlacer::FieldOrder order, bool fieldRate);

    MediaInput& input_;
    const SignalFormat format_;
    const std::int64_t periodNs_;
    MediaVideoConverter converter_;
    MediaAudioConverter audioConverter_;
    FramePtr frame_;
    FramePtr field_; // a deinterlaced picture
    MediaDeinterlacer deinterlacer_;
    bool deinterlaceWarned_ = false;
    CodecContextPtr video_;
    CodecContextPtr audio_;
    CodecParametersPtr videoParameters_; // what each decoder was opened for
    CodecParametersPtr audioParameters_;
    AVRational videoTimeBase_{0, 1};
    AVRational audioTimeBase_{0, 1};
    AVRational frameRate_{0, 1};
    AVRational sampleAspect_{0, 1};
    SourceClock clock_;
    bool pacedOriginSet_ = false;
    // Paced: decoded pictures ahead of the clock and the one on screen.
    std::deque<Decoded> lookahead_;
    Decoded held_;
    bool videoEnded_ = false;
    bool audioEnded_ = false;
    // Live: the signal, and the next tick of the black frames while there is none.
    MediaSignal signal_;
    std::int64_t nextBlackNs_ = 0;
    bool conversionWarned_ = false;
    Describe describe_ = Describe::FirstPicture;
    std::int64_t firstPictureTs_ = AV_NOPTS_VALUE;
    std::array<std::pair<std::int64_t, std::int64_t>, 64> arrivals_{}; // pts, arrival
    std::size_t arrivalIndex_ = 0;
};

namespace {

// A display aspect the source states, for its line (", 4:3"); nothing when it states none.
std::string aspectText(double aspect) {
    if (aspect <= 0.0) {
        return {};
    }
    for (const auto& [width, height] : {std::pair{4, 3}, {16, 9}, {5, 4}, {3, 2}, {21, 9}}) {
        if (std::abs(aspect - static_cast<double>(width) / height) < 0.01) {
            return formatString(", %d:%d", width, height);
        }
    }
    return formatString(", %.2f:1", aspect);
}

// The rates sources are made at; a measured rate this close to one is that one.
constexpr AVRational kKnownRates[] = {
    {24000, 1001}, {24, 1}, {25, 1},  {30000, 1001},  {30, 1},  {48, 1}, {50, 1},
    {60000, 1001}, {60, 1}, {100, 1}, {120000, 1001}, {120, 1}, {144, 1}};

AVRational rateOfPeriod(std::int64_t periodNs) {
    if (periodNs <= 0) {
        return {0, 1};
    }
    const double hertz = static_cast<double>(kNsPerSecond) / static_cast<double>(periodNs);
    for (const AVRational known : kKnownRates) {
        if (std::abs(hertz - av_q2d(known)) < av_q2d(known) * 5e-3) {
            return known;
        }
    }
    return av_d2q(hertz, 1000000);
}

// The display mode whose rate is the source's and whose size is nearest to it (the same
// height first), or 0.
BMDDisplayMode bestModeFor(int width, int height, AVRational rate) {
    return rate.num > 0 && rate.den > 0 ? bestSignalMode(width, height, av_q2d(rate)) : 0;
}

} // namespace

void MediaInput::Decoder::describeSource(const AVFrame& picture, std::int64_t ts,
                                         std::int64_t durationNs,
                                         MediaDeinterlacer::FieldOrder order, bool fieldRate) {
    if (describe_ == Describe::Done) {
        return;
    }
    // The rate: the pictures' own spacing (what they really come at), from the second picture;
    // a stream whose rate is not known yet, or a single picture, goes by what it states.
    AVRational rate = frameRate_;
    if (describe_ == Describe::FirstPicture) {
        firstPictureTs_ = ts;
        const bool stated = frameRate_.num > 0 && frameRate_.den > 0;
        if (!stated || ts == AV_NOPTS_VALUE) {
            describe_ = Describe::SecondPicture;
            if (durationNs > 0 && picture.pkt_duration > 0) {
                rate = rateOfPeriod(durationNs);
            } else {
                return;
            }
        }
    } else if (ts != AV_NOPTS_VALUE && firstPictureTs_ != AV_NOPTS_VALUE && ts > firstPictureTs_) {
        rate = rateOfPeriod(toNs(ts - firstPictureTs_, videoTimeBase_));
    }
    describe_ = Describe::Done;

    const char* codec = videoParameters_ ? avcodec_get_name(videoParameters_->codec_id) : "?";
    const char* pixels = av_get_pix_fmt_name(static_cast<AVPixelFormat>(picture.format));
    using Order = MediaDeinterlacer::FieldOrder;
    const bool interlaced = order != Order::Progressive;
    const std::string scan =
        !interlaced
            ? std::string("progressive")
            : formatString("interlaced, %s field first; deinterlaced by %s, %s",
                           order == Order::TopFirst ? "top" : "bottom",
                           MediaDeinterlacer::method(order, fieldRate
                                                                ? MediaDeinterlacer::Rate::Fields
                                                                : MediaDeinterlacer::Rate::Frames)
                               .c_str(),
                           fieldRate ? "one picture a field" : "one picture a frame");
    std::string sound;
    if (audioParameters_ && (audio_ || input_.live_)) {
        sound = formatString(
            "; sound %s %d Hz %d channels", avcodec_get_name(audioParameters_->codec_id),
            audioParameters_->sample_rate, audioParameters_->ch_layout.nb_channels);
    }
    const double hertz = rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 0.0;
    logText(formatString("Media source \"%s\": %s %dx%d %s %.3f fps %s%s; %s.\n",
                         input_.spec_.video.text.c_str(), codec, picture.width, picture.height,
                         pixels != nullptr ? pixels : "?", hertz, scan.c_str(), sound.c_str(),
                         input_.live_ ? "delivered as it arrives" : "paced on the mode's clock"));

    AVRational aspect =
        picture.sample_aspect_ratio.num > 0 ? picture.sample_aspect_ratio : sampleAspect_;
    const double displayAspect = aspect.num > 0 && aspect.den > 0 && picture.height > 0
                                     ? static_cast<double>(picture.width) * aspect.num /
                                           (static_cast<double>(picture.height) * aspect.den)
                                     : 0.0;
    input_.describeSource(formatString("%s %dx%d %s Hz %s%s", codec, picture.width, picture.height,
                                       rateText(hertz).c_str(),
                                       interlaced ? "interlaced" : "progressive",
                                       aspectText(displayAspect).c_str()),
                          input_.live_ ? std::optional<std::string>() : "paced");
    // What is delivered: the field rate when each field is a picture.
    const AVRational delivered = fieldRate ? av_mul_q(rate, AVRational{2, 1}) : rate;
    input_.status_.update([&](SourceStatus& status) {
        status.rateNumerator = delivered.num > 0 ? static_cast<std::uint32_t>(delivered.num) : 0;
        status.rateDenominator = delivered.num > 0 ? static_cast<std::uint32_t>(delivered.den) : 1;
        status.interlaced = interlaced;
        status.oneFieldAFrame = fieldRate;
        status.live = input_.live_;
        status.bestMode = bestModeFor(picture.width, picture.height, delivered);
        status.displayAspect = displayAspect;
    });
}

void MediaInput::decode() {
    Decoder decoder(*this);
    decoder.run();
}

// ---- Sound queue ------------------------------------------------------------------------------

void MediaInput::pushAudio(std::int64_t position, const std::int16_t* samples, std::size_t frames,
                           bool paced, std::int64_t feedHeldUpNs) {
    LiveSoundTimer::Arrival arrival = LiveSoundTimer::Arrival::Kept;
    std::int64_t latestNs = 0;
    std::int64_t gapNs = 0;
    {
        std::unique_lock lock(audioMutex_);
        if (paced) {
            // A file's sound waits for the picture rather than being dropped.
            audioRoom_.wait(
                lock, [&] { return stopping() || audio_->size() + frames <= kAudioQueueFrames; });
            if (stopping()) {
                return;
            }
        }
        if (live_) {
            const std::int64_t now = steadyNowNs() - startNs_;
            const std::int64_t durationNs = samplesToNs(static_cast<std::int64_t>(frames));
            arrival = liveSound_.arrived(samplesToNs(position), now, durationNs, feedHeldUpNs);
            if (arrival == LiveSoundTimer::Arrival::Jumped) {
                // Far off what its sound did so far: its timestamps jumped. What is queued no
                // longer lines up; this sound starts afresh.
                audio_->clear();
                liveSound_.reset();
                liveSound_.arrived(samplesToNs(position), now, durationNs);
            }
            latestNs = liveSound_.latestNs();
            if (arrival == LiveSoundTimer::Arrival::Late ||
                arrival == LiveSoundTimer::Arrival::StillLate ||
                arrival == LiveSoundTimer::Arrival::Grew) {
                gapNs = liveSound_.gapNs();
                if (gapNs > lateSoundGapNs_.load(std::memory_order_relaxed)) {
                    lateSoundGapNs_.store(gapNs, std::memory_order_relaxed);
                }
            }
        }
        audio_->push(position, samples, frames);
    }
    const char* source = (spec_.audio ? *spec_.audio : spec_.video).text.c_str();
    if (arrival == LiveSoundTimer::Arrival::Jumped) {
        note(formatString("Media source \"%s\": the timestamps of its sound jumped; sound "
                          "re-aligned.",
                          source));
    } else if (arrival == LiveSoundTimer::Arrival::Late) {
        // Once a hold-up at most, and then not again within the window (which grows the delay).
        note(formatString("Media source \"%s\": a piece of its sound came %lld ms too late to "
                          "play whole; its start is lost.",
                          source, static_cast<long long>(gapNs / 1000000)));
    } else if (arrival == LiveSoundTimer::Arrival::Grew ||
               arrival == LiveSoundTimer::Arrival::Shrank) {
        // Said as the lag behind the picture where there is one, else as the sound's own delay.
        const std::int64_t videoOffset = videoOffsetNs_.load(std::memory_order_relaxed);
        const std::int64_t lagNs =
            spec_.audio || videoOffset == INT64_MIN ? latestNs : latestNs - videoOffset;
        note(formatString("Media source \"%s\": its sound now arrives up to %lld ms %s; it "
                          "plays that much later.",
                          source, static_cast<long long>(lagNs / 1000000),
                          spec_.audio ? "late" : "behind its picture"));
    }
}

} // namespace lumo::decklink
