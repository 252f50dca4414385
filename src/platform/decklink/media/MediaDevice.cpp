#include "platform/decklink/media/MediaDevice.h"

#include "base/RTAssert.h"
#include "base/ThreadPriority.h"
#include "base/stuff.h"
#include "platform/decklink/media/MediaAudioConverter.h"
#include "platform/decklink/media/MediaVideoConverter.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <pthread.h>
#include <time.h>
#include <utility>

namespace lumo::decklink {
namespace {

constexpr std::int64_t kNsPerSecond = 1000000000;
constexpr int kSampleRate = 48000;
// Opening a source, at start-up and whenever a live one is opened again.
constexpr std::int64_t kOpenTimeoutNs = 5 * kNsPerSecond;
// A live source that delivers nothing for this long has stopped.
constexpr std::int64_t kStallNs = kNsPerSecond;
constexpr const char* kStallText = "nothing arrived for 1 s";
// Between two attempts to open a live source that has gone.
constexpr std::int64_t kRetryNs = kNsPerSecond / 2;
// Packets between reader and decoder: a file's reader waits at this many, a live one drops.
constexpr std::size_t kPacedPackets = 64;
constexpr std::size_t kLivePackets = 128;
// Decoded pictures a paced decoder holds ahead of the mode's clock, at most.
constexpr std::size_t kLookahead = 16;
// Sound the queue holds: two seconds, more than any interleaving of a file needs.
constexpr std::size_t kAudioQueueFrames = 2 * kSampleRate;

std::atomic<std::size_t> liveObjects{0};

std::int64_t toNs(std::int64_t timestamp, AVRational timeBase) {
    return av_rescale_q(timestamp, timeBase, AVRational{1, static_cast<int>(kNsPerSecond)});
}

std::int64_t nsToSamples(std::int64_t ns) {
    return av_rescale(ns, kSampleRate, kNsPerSecond);
}

bool sameRate(AVRational rate, const SignalFormat& format) {
    if (rate.num <= 0 || rate.den <= 0) {
        return false;
    }
    const double source = av_q2d(rate);
    const double mode = static_cast<double>(format.rateNumerator) / format.rateDenominator;
    return std::abs(source - mode) < mode * 1e-4;
}

CodecContextPtr openDecoder(const AVCodecParameters& parameters, AVRational timeBase, bool live,
                            std::string& error) {
    const AVCodec* codec = avcodec_find_decoder(parameters.codec_id);
    if (codec == nullptr) {
        error = std::string("no decoder for ") + avcodec_get_name(parameters.codec_id);
        return nullptr;
    }
    CodecContextPtr context(avcodec_alloc_context3(codec));
    if (!context || avcodec_parameters_to_context(context.get(), &parameters) < 0) {
        error = ffmpegErrorText(AVERROR(ENOMEM));
        return nullptr;
    }
    context->pkt_timebase = timeBase;
    if (live) {
        // Frame threads hold frames back; slices do not.
        context->flags |= AV_CODEC_FLAG_LOW_DELAY;
        context->thread_type = FF_THREAD_SLICE;
    }
#if defined(__SANITIZE_THREAD__)
    // FFmpeg's worker threads hand frames over through atomics in a library ThreadSanitizer
    // does not see into; decoding on the decoder thread alone keeps the report about ours.
    context->thread_count = 1;
#else
    context->thread_count = parameters.codec_type == AVMEDIA_TYPE_VIDEO ? 0 : 1;
#endif
    const int result = avcodec_open2(context.get(), codec, nullptr);
    if (result < 0) {
        error = ffmpegErrorText(result);
        return nullptr;
    }
    return context;
}

// Where the time of a source lies on the device's, kept by the one thread that decodes it (the
// decoder, or the audio thread for a separate audio input): device time = source time + offset.
// A paced source's offset is set when it opens and moves on by one pass at each loop; a live
// source's follows its least delayed packet.
struct SourceClock {
    std::int64_t sourceStartNs = 0;
    std::int64_t offsetNs = 0; // device time = source time + offset
    bool offsetKnown = false;
    std::int64_t passEndNs = 0; // paced: the end of what this pass has delivered, source time

    // Paced: the source's start is the device's time 0.
    void startPaced() {
        offsetNs = -sourceStartNs;
        offsetKnown = true;
        passEndNs = sourceStartNs;
    }

    // Live: a packet that arrived sinceStartNs after the device's time 0.
    void observe(const AVPacket& packet, AVRational timeBase, std::int64_t sinceStartNs) {
        const std::int64_t ts = packet.pts != AV_NOPTS_VALUE ? packet.pts : packet.dts;
        if (ts == AV_NOPTS_VALUE) {
            return;
        }
        // The least delayed packet says best where the source's clock lies.
        const std::int64_t candidate = sinceStartNs - toNs(ts, timeBase);
        offsetNs = offsetKnown ? std::min(offsetNs, candidate) : candidate;
        offsetKnown = true;
    }

    // What has been decoded reaches up to sourceEndNs (source time).
    void reached(std::int64_t sourceEndNs) { passEndNs = std::max(passEndNs, sourceEndNs); }

    // A file starts again: its next pass follows the end of this one.
    void looped() {
        offsetNs += passEndNs - sourceStartNs;
        passEndNs = sourceStartNs;
    }
};

// Converts every sound frame the decoder has ready; when wanted and its place on the device's
// time is known, hands it to push(position in sample frames, samples, frames).
template <typename Push>
void receiveSound(AVCodecContext& decoder, AVFrame& frame, MediaAudioConverter& converter,
                  AVRational timeBase, SourceClock& clock, bool wanted, Push&& push) {
    while (avcodec_receive_frame(&decoder, &frame) >= 0) {
        const std::int64_t ts = frame.best_effort_timestamp;
        const MediaAudioConverter::Output out = converter.convert(frame);
        if (out.frames > 0 && ts != AV_NOPTS_VALUE && clock.offsetKnown && wanted) {
            const std::int64_t sourceNs = toNs(ts, timeBase);
            clock.reached(sourceNs + av_rescale(frame.nb_samples, kNsPerSecond, frame.sample_rate));
            push(nsToSamples(sourceNs + clock.offsetNs) - out.delayFrames, out.samples, out.frames);
        }
        av_frame_unref(&frame);
    }
}

// At the end of a pass: the decoder gives up what it holds to receive(), and starts afresh.
template <typename Receive>
void drainDecoder(AVCodecContext* decoder, Receive&& receive) {
    if (decoder != nullptr) {
        avcodec_send_packet(decoder, nullptr);
        receive();
        avcodec_flush_buffers(decoder);
    }
}

std::string describe(const MediaSource& source, bool live) {
    std::string text;
    if (const AVStream* video = source.videoStream()) {
        const AVCodecParameters& p = *video->codecpar;
        const char* pixels = av_get_pix_fmt_name(static_cast<AVPixelFormat>(p.format));
        const AVRational rate = source.frameRate();
        text +=
            formatString("%s %dx%d %s %.3f fps", avcodec_get_name(p.codec_id), p.width, p.height,
                         pixels != nullptr ? pixels : "?", rate.den > 0 ? av_q2d(rate) : 0.0);
    }
    if (const AVStream* audio = source.audioStream()) {
        const AVCodecParameters& p = *audio->codecpar;
        text += formatString("%ssound %s %d Hz %d channels", text.empty() ? "" : "; ",
                             avcodec_get_name(p.codec_id), p.sample_rate, p.ch_layout.nb_channels);
    }
    if (source.videoStream() != nullptr) {
        text += live ? "; delivered as it arrives" : "; paced on the mode's clock";
    }
    return text;
}

// Opens a source for the set-up calls, within the open timeout. Says why when it cannot be
// opened (a warning, so that after the start-up's report standard error repeats the reason) and
// when it ignores options. When only its sound is wanted, a source without sound counts as not
// opened.
std::unique_ptr<MediaSource> openForSetUp(const MediaInputSpec& input, bool wantVideo,
                                          bool wantAudio, MediaInterrupt& interrupt) {
    interrupt.deadlineNs.store(steadyNowNs() + kOpenTimeoutNs, std::memory_order_relaxed);
    MediaSource::Opened opened = MediaSource::open(input, wantVideo, wantAudio, interrupt);
    interrupt.deadlineNs.store(INT64_MAX, std::memory_order_relaxed);
    if (!wantVideo && opened.source && opened.source->audioStream() == nullptr) {
        opened = {nullptr, "no audio stream"};
    }
    if (!opened.source) {
        warning(formatString("Media source \"%s\" cannot be opened: %s.", input.text.c_str(),
                             opened.error.c_str()));
        return nullptr;
    }
    if (!opened.source->unusedOptions().empty()) {
        warning(formatString("Media source \"%s\" does not take the option(s) %s; ignored.",
                             input.text.c_str(), opened.source->unusedOptions().c_str()));
    }
    return std::move(opened.source);
}

} // namespace

std::size_t liveMediaObjects() {
    return liveObjects.load(std::memory_order_relaxed);
}

// ---- Device ---------------------------------------------------------------------------------

MediaDevice* MediaDevice::create(const DeviceOptions& options) {
    return new MediaDevice(options);
}

MediaDevice::MediaDevice(const DeviceOptions& options)
    : options_(options)
    , input_(MediaInput::create(options)) {
    liveObjects.fetch_add(1, std::memory_order_relaxed);
}

MediaDevice::~MediaDevice() {
    input_->Release();
    liveObjects.fetch_sub(1, std::memory_order_relaxed);
}

HRESULT MediaDevice::QueryInterface(REFIID iid, void** object) {
    if (options_.callLog) {
        options_.callLog->record(queryCallName(iid));
    }
    return queryDevice(this, iid, object, [this](void** input) -> HRESULT {
        input_->AddRef();
        *input = static_cast<IDeckLinkInput*>(input_);
        return S_OK;
    });
}

ULONG MediaDevice::AddRef() {
    return references_.fetch_add(1, std::memory_order_relaxed) + 1;
}

ULONG MediaDevice::Release() {
    if (options_.callLog) {
        options_.callLog->record("Release(device)");
    }
    const ULONG left = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) {
        delete this;
    }
    return left;
}

HRESULT MediaDevice::GetModelName(std::wstring* modelName) {
    if (options_.callLog) {
        options_.callLog->record("GetModelName");
    }
    if (modelName == nullptr) {
        return E_POINTER;
    }
    *modelName = options_.modelName;
    return S_OK;
}

// ---- Input: queues --------------------------------------------------------------------------

struct MediaInput::Slot {
    std::vector<std::uint8_t> video;
    std::vector<std::int16_t> audio;
    std::optional<MediaVideoFrame> frame;
    std::optional<MediaAudioPacket> packet;
    bool hasAudio = false;
};

struct MediaInput::Item {
    enum class Kind { VideoPacket, AudioPacket, Opened, Loop, End };
    Kind kind = Kind::End;
    PacketPtr packet;
    std::int64_t arrivalNs = 0;
    // Opened: what the decoder needs of the streams.
    CodecParametersPtr video;
    CodecParametersPtr audio;
    AVRational videoTimeBase{0, 1};
    AVRational audioTimeBase{0, 1};
    AVRational frameRate{0, 1};
    std::int64_t startNs = 0;
};

MediaInput* MediaInput::create(const DeviceOptions& options) {
    return new MediaInput(options);
}

MediaInput::MediaInput(const DeviceOptions& options)
    : deviceOptions_(options)
    , spec_(*deviceOptions_.media)
    , queueCapacity_(std::max<std::size_t>(1, deviceOptions_.queueCapacity)) {
    routeFFmpegMessagesToLog();
    liveObjects.fetch_add(1, std::memory_order_relaxed);
}

MediaInput::~MediaInput() {
    stopThreads();
    liveObjects.fetch_sub(1, std::memory_order_relaxed);
}

void MediaInput::record(const char* call) {
    if (deviceOptions_.callLog) {
        deviceOptions_.callLog->record(call);
    }
}

HRESULT MediaInput::QueryInterface(REFIID iid, void** object) {
    return queryOwn<IDeckLinkInput>(this, iid, IID_IDeckLinkInput, object);
}

ULONG MediaInput::AddRef() {
    return references_.fetch_add(1, std::memory_order_relaxed) + 1;
}

ULONG MediaInput::Release() {
    record("Release(input)");
    const ULONG left = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) {
        delete this;
    }
    return left;
}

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

void MediaInput::queueSlot(Slot* slot) {
    ring_.queue(
        slot,
        [this](Slot& queued) {
            queued.frame->frameIndex = produced_.fetch_add(1, std::memory_order_relaxed);
        },
        [] {});
}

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

// ---- Input: set-up --------------------------------------------------------------------------

bool MediaInput::probeVideo() {
    if (probed_) {
        return true;
    }
    if (probeFailed_) {
        return false;
    }
    // The source keeps the interrupt for its lifetime: the input's own.
    std::unique_ptr<MediaSource> opened =
        openForSetUp(spec_.video, true, !spec_.audio, videoInterrupt_);
    if (!opened) {
        probeFailed_ = true;
        return false;
    }
    live_ = spec_.live.value_or(opened->looksLive());
    logText(formatString("Media source \"%s\": %s.\n", spec_.video.text.c_str(),
                         describe(*opened, live_).c_str()));
    probed_ = std::move(opened);
    return true;
}

BMDDisplayModeSupport MediaInput::supportFor(BMDDisplayMode mode, BMDPixelFormat format) {
    const SignalFormat* signal = findSignalFormat(mode);
    if (signal == nullptr || format != bmdFormat8BitYUV || !probeVideo()) {
        return bmdDisplayModeNotSupported;
    }
    const AVCodecParameters& video = *probed_->videoStream()->codecpar;
    const bool native =
        MediaVideoConverter::isCaptureFormat(video.format, video.width, video.height, signal->width,
                                             signal->height) &&
        sameRate(probed_->frameRate(), *signal);
    return native ? bmdDisplayModeSupported : bmdDisplayModeSupportedWithConversion;
}

HRESULT MediaInput::DoesSupportVideoMode(BMDDisplayMode mode, BMDPixelFormat format,
                                         BMDVideoInputFlags, BMDDisplayModeSupport* support,
                                         IDeckLinkDisplayMode** resultDisplayMode) {
    record("DoesSupportVideoMode");
    if (resultDisplayMode != nullptr) {
        *resultDisplayMode = nullptr; // no display-mode object is offered
    }
    if (support == nullptr) {
        return E_POINTER;
    }
    if (streamsRunning_) {
        *support = videoFormat_ && videoFormat_->mode == mode
                       ? bmdDisplayModeSupportedWithConversion
                       : bmdDisplayModeNotSupported;
        return S_OK;
    }
    *support = supportFor(mode, format);
    return S_OK;
}

HRESULT MediaInput::EnableVideoInput(BMDDisplayMode mode, BMDPixelFormat format,
                                     BMDVideoInputFlags) {
    record("EnableVideoInput");
    if (streamsRunning_) {
        return E_ACCESSDENIED;
    }
    if (supportFor(mode, format) == bmdDisplayModeNotSupported) {
        return E_FAIL;
    }
    videoFormat_ = *findSignalFormat(mode);
    return S_OK;
}

HRESULT MediaInput::DisableVideoInput() {
    record("DisableVideoInput");
    if (streamsRunning_) {
        return E_ACCESSDENIED;
    }
    videoFormat_.reset();
    pool_.clear();
    return S_OK;
}

HRESULT MediaInput::EnableAudioInput(BMDAudioSampleRate sampleRate, BMDAudioSampleType sampleType,
                                     std::uint32_t channelCount) {
    record("EnableAudioInput");
    if (streamsRunning_) {
        return E_ACCESSDENIED;
    }
    if (sampleRate != bmdAudioSampleRate48kHz || sampleType != bmdAudioSampleType16bitInteger ||
        channelCount != 2) {
        return E_INVALIDARG;
    }
    if (spec_.audio && !audioProbed_) {
        std::unique_ptr<MediaSource> opened =
            openForSetUp(*spec_.audio, false, true, audioInterrupt_);
        if (!opened) {
            return E_FAIL;
        }
        logText(formatString("Media source \"%s\": %s.\n", spec_.audio->text.c_str(),
                             describe(*opened, false).c_str()));
        audioProbed_ = std::move(opened);
    }
    audioOn_ = true;
    return S_OK;
}

HRESULT MediaInput::DisableAudioInput() {
    record("DisableAudioInput");
    if (streamsRunning_) {
        return E_ACCESSDENIED;
    }
    audioOn_ = false;
    return S_OK;
}

HRESULT MediaInput::SetCallback(IDeckLinkInputCallback* newCallback) {
    record("SetCallback");
    callback_.store(newCallback, std::memory_order_release);
    return S_OK;
}

HRESULT MediaInput::StartStreams() {
    record("StartStreams");
    if (streamsRunning_) {
        return E_ACCESSDENIED;
    }
    if (!videoFormat_) {
        return E_FAIL;
    }
    const SignalFormat& format = *videoFormat_;
    const std::size_t cadence = maxAudioSampleFramesPerFrame(format);
    // A live frame may carry the sound of a longer stretch than one period.
    const std::size_t audioFrames = live_ ? 4 * cadence : cadence;
    const std::size_t slotCount = queueCapacity_ + 2;
    pool_.clear();
    for (std::size_t i = 0; i < slotCount; ++i) {
        auto slot = std::make_unique<Slot>();
        slot->video.resize(static_cast<std::size_t>(format.width) * format.height * 2);
        slot->audio.resize(audioOn_ ? audioFrames * 2 : 0);
        slot->frame.emplace(slot->video.data(), format);
        slot->packet.emplace(slot->audio.data());
        pool_.push_back(std::move(slot));
    }
    ring_.reset(queueCapacity_, pool_);
    items_.clear();
    queuedPackets_ = 0;
    awaitKeyFrame_ = false;
    audio_ =
        std::make_unique<MediaAudioQueue>(kAudioQueueFrames, static_cast<std::int64_t>(cadence));
    produced_.store(0, std::memory_order_relaxed);
    delivered_.store(0, std::memory_order_relaxed);
    packetsRead_.store(0, std::memory_order_relaxed);
    ring_.resetCounters();
    stopping_.store(false, std::memory_order_relaxed);
    videoInterrupt_.stop.store(false, std::memory_order_relaxed);
    audioInterrupt_.stop.store(false, std::memory_order_relaxed);
    streamsRunning_ = true;
    startNs_ = steadyNowNs();

    delivery_ = std::thread([this] { deliverFrames(); });
    decoder_ = std::thread([this] { decode(); });
    reader_ = std::thread(
        [this, source = std::move(probed_)]() mutable { readVideo(std::move(source)); });
    if (audioOn_ && spec_.audio) {
        audioReader_ = std::thread(
            [this, source = std::move(audioProbed_)]() mutable { readAudio(std::move(source)); });
    }
    return S_OK;
}

void MediaInput::requestStop() {
    videoInterrupt_.stop.store(true, std::memory_order_relaxed);
    audioInterrupt_.stop.store(true, std::memory_order_relaxed);
    // Set under each mutex, so that no thread checks the flag and then sleeps through it.
    {
        std::lock_guard queue(queueMutex_);
        std::lock_guard audio(audioMutex_);
        std::lock_guard ring(ring_.mutex());
        stopping_.store(true, std::memory_order_release);
    }
    queueChanged_.notify_all();
    audioRoom_.notify_all();
    ring_.wakeDelivery();
}

void MediaInput::stopThreads() {
    if (!reader_.joinable() && !decoder_.joinable() && !delivery_.joinable() &&
        !audioReader_.joinable()) {
        return;
    }
    requestStop();
    for (std::thread* thread : {&reader_, &audioReader_, &decoder_, &delivery_}) {
        if (thread->joinable()) {
            thread->join();
        }
    }
    ring_.threadsJoined();
    items_.clear();
    queuedPackets_ = 0;
}

HRESULT MediaInput::StopStreams() {
    record("StopStreams");
    if (ring_.onDeliveryThread()) {
        return E_FAIL; // a thread cannot join itself
    }
    stopThreads();
    streamsRunning_ = false;
    return S_OK;
}

HRESULT MediaInput::GetAvailableVideoFrameCount(std::uint32_t* availableFrameCount) {
    if (availableFrameCount == nullptr) {
        return E_POINTER;
    }
    *availableFrameCount = ring_.available();
    return S_OK;
}

std::int64_t MediaInput::readerCpuNanoseconds() const {
    if (!reader_.joinable()) {
        return 0;
    }
    clockid_t clock{};
    timespec time{};
    if (pthread_getcpuclockid(const_cast<std::thread&>(reader_).native_handle(), &clock) != 0 ||
        clock_gettime(clock, &time) != 0) {
        return 0;
    }
    return static_cast<std::int64_t>(time.tv_sec) * kNsPerSecond + time.tv_nsec;
}

// ---- Input: readers -------------------------------------------------------------------------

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
            role.interrupt.deadlineNs.store(role.live ? steadyNowNs() + kStallNs : INT64_MAX,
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
                                               ? std::string(kStallText)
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

// ---- Input: decoder -------------------------------------------------------------------------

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
