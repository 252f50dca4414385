// The media device's set-up: the device and its input as the capture source sees them, the
// set-up calls that open the source and choose the mode, and the start and stop of the stream
// threads (MediaReader.cpp, MediaDecoder.cpp, MediaDelivery.cpp). Controlling thread.
#include "platform/decklink/media/MediaDevice.h"

#include "base/RTAssert.h"
#include "base/stuff.h"
#include "platform/decklink/media/MediaVideoConverter.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cmath>
#include <pthread.h>
#include <time.h>
#include <utility>

namespace lumo::decklink {
namespace {

std::atomic<std::size_t> liveObjects{0};

bool sameRate(AVRational rate, const SignalFormat& format) {
    if (rate.num <= 0 || rate.den <= 0) {
        return false;
    }
    const double source = av_q2d(rate);
    const double mode = static_cast<double>(format.rateNumerator) / format.rateDenominator;
    return std::abs(source - mode) < mode * 1e-4;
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
    interrupt.deadlineNs.store(steadyNowNs() + MediaInput::kOpenTimeoutNs,
                               std::memory_order_relaxed);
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
// ---- Input -----------------------------------------------------------------------------------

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
} // namespace lumo::decklink
